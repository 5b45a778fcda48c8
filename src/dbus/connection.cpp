#include "dbus/connection.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dbus/coro.hpp"
#include "util/errno.hpp"

namespace tarnwick::dbus {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
// Messages handled per turn before yielding the executor to other work.
constexpr int kProcessBatch = 64;

Error errnoError(int negErr) {
  return Error(util::errnoText(negErr < 0 ? -negErr : negErr));
}

}  // namespace

// ---------------------------------------------------------------------------
// Message

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    if (m_) sd_bus_message_unref(m_);
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

Message::~Message() {
  if (m_) sd_bus_message_unref(m_);
}

std::string Message::path() const {
  const char* p = m_ ? sd_bus_message_get_path(m_) : nullptr;
  return p ? p : "";
}

std::string Message::name() const {
  if (!m_) return "";
  const char* i = sd_bus_message_get_interface(m_);
  const char* m = sd_bus_message_get_member(m_);
  if (!i || !m) return "";
  return std::string(i) + "." + m;
}

std::string Message::signature() const {
  const char* s = m_ ? sd_bus_message_get_signature(m_, 1) : nullptr;
  return s ? s : "";
}

std::vector<std::string> Message::argTypes() const {
  return splitSignature(signature());
}

Result<std::string> Message::stringArg(std::size_t i) const {
  auto types = argTypes();
  if (i >= types.size()) return Error("no argument " + std::to_string(i));
  if (types[i] != "s") return Error("argument " + std::to_string(i) + " is not a string");
  int r = sd_bus_message_rewind(m_, 1);
  if (r < 0) return errnoError(r);
  for (std::size_t k = 0; k < i; ++k) {
    r = sd_bus_message_skip(m_, types[k].c_str());
    if (r < 0) return errnoError(r);
  }
  const char* s = nullptr;
  r = sd_bus_message_read_basic(m_, 's', &s);
  if (r < 0) return errnoError(r);
  return std::string(s ? s : "");
}

// ---------------------------------------------------------------------------
// Free helpers

namespace {

// Length of the complete type starting at sig[pos], 0 when malformed.
std::size_t completeTypeLength(std::string_view sig, std::size_t pos, int depth = 0) {
  if (pos >= sig.size() || depth > 64) return 0;
  switch (sig[pos]) {
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 's':
    case 'o':
    case 'g':
    case 'h':
    case 'v':
      return 1;
    case 'a': {
      std::size_t inner = completeTypeLength(sig, pos + 1, depth + 1);
      return inner ? inner + 1 : 0;
    }
    case '(':
    case '{': {
      const char close = sig[pos] == '(' ? ')' : '}';
      std::size_t p = pos + 1;
      while (p < sig.size() && sig[p] != close) {
        std::size_t inner = completeTypeLength(sig, p, depth + 1);
        if (!inner) return 0;
        p += inner;
      }
      if (p >= sig.size() || p == pos + 1) return 0;
      return p - pos + 1;
    }
    default:
      return 0;
  }
}

}  // namespace

std::vector<std::string> splitSignature(std::string_view sig) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < sig.size()) {
    std::size_t len = completeTypeLength(sig, pos);
    if (!len) return {};
    out.emplace_back(sig.substr(pos, len));
    pos += len;
  }
  return out;
}

Error replyError(const Message& reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply.get());
  std::string name = e && e->name ? e->name : "";
  auto first = reply.stringArg(0);
  if (first.ok()) return Error(first.value(), name);
  return Error(name, name);
}

// ---------------------------------------------------------------------------
// Pending operations: one awaiting coroutine each, completed exactly once.

namespace {

struct PendingCall;
// Held in an optional: Boost 1.81's move assignment of any_completion_handler
// wraps the source instead of moving it, so handlers are only ever constructed.
using CallHandler = asio::any_completion_handler<void(Result<Message>)>;

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(asio::any_io_executor executor) : ex(executor), desc(executor), timer(executor) {}
  ~Impl() { shutdown(Error("connection closed")); }

  void arm();
  void pump();
  void schedulePump();
  void fail(Error e);
  void shutdown(Error e);
  void checkReady();
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* err);

  asio::any_io_executor ex;
  sd_bus* bus = nullptr;
  asio::posix::stream_descriptor desc;
  asio::steady_timer timer;
  bool readArmed = false;
  bool writeArmed = false;
  bool timerArmed = false;
  std::uint64_t timerAt = UINT64_MAX;
  bool pumpPosted = false;
  bool closed = false;
  bool failed = false;
  bool ready = false;
  Error failure;
  sd_bus_slot* filter = nullptr;
  std::list<std::shared_ptr<PendingCall>> pending;
  std::shared_ptr<PendingCall> readyWaiter;
  std::vector<std::shared_ptr<SignalQueue>> queues;
};

namespace {

struct PendingCall : std::enable_shared_from_this<PendingCall> {
  std::weak_ptr<Connection::Impl> owner;
  asio::any_io_executor ex;
  sd_bus_slot* slot = nullptr;
  std::optional<CallHandler> handler;
  asio::cancellation_slot cancelSlot;

  bool done() const { return !handler; }

  // fromCancel: called from inside the cancellation slot's own handler, which
  // must not be cleared while it runs.
  void complete(Result<Message> r, bool fromCancel = false) {
    if (!handler) return;
    if (slot) {
      sd_bus_slot_unref(slot);
      slot = nullptr;
    }
    if (!fromCancel && cancelSlot.is_connected()) cancelSlot.clear();
    auto self = shared_from_this();
    if (auto impl = owner.lock()) {
      impl->pending.remove(self);
      if (impl->readyWaiter == self) impl->readyWaiter.reset();
    }
    auto h = std::move(*handler);
    handler.reset();
    // Never resume the coroutine from inside sd_bus_process.
    asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  void installCancel() {
    cancelSlot = handler->get_cancellation_slot();
    if (!cancelSlot.is_connected()) return;
    std::weak_ptr<PendingCall> weak = shared_from_this();
    cancelSlot.assign([weak](asio::cancellation_type) {
      if (auto self = weak.lock()) self->complete(Error(kCanceledText), true);
    });
  }

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<PendingCall*>(userdata);
    Message reply = Message::ref(m);
    if (sd_bus_message_is_method_error(m, nullptr))
      self->complete(replyError(reply));
    else
      self->complete(std::move(reply));
    return 0;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Driving the bus from Asio

void Connection::Impl::schedulePump() {
  if (pumpPosted || closed || failed) return;
  pumpPosted = true;
  asio::post(ex, [self = shared_from_this()] {
    self->pumpPosted = false;
    self->pump();
  });
}

void Connection::Impl::arm() {
  if (closed || failed || !bus) return;
  int events = sd_bus_get_events(bus);
  if (events < 0) return fail(errnoError(events));
  if ((events & POLLIN) && !readArmed) {
    readArmed = true;
    desc.async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this()](boost::system::error_code ec) {
                      self->readArmed = false;
                      if (!ec) self->pump();
                    });
  }
  if ((events & POLLOUT) && !writeArmed) {
    writeArmed = true;
    desc.async_wait(asio::posix::stream_descriptor::wait_write,
                    [self = shared_from_this()](boost::system::error_code ec) {
                      self->writeArmed = false;
                      if (!ec) self->pump();
                    });
  }
  std::uint64_t at = UINT64_MAX;
  int r = sd_bus_get_timeout(bus, &at);
  if (r < 0) return fail(errnoError(r));
  if (at == UINT64_MAX) {
    if (timerArmed) {
      timerArmed = false;
      timer.cancel();
    }
    return;
  }
  if (timerArmed && timerAt == at) return;
  // sd-bus gives CLOCK_MONOTONIC microseconds, the clock steady_clock reads.
  timerArmed = true;
  timerAt = at;
  timer.expires_at(Clock::time_point(std::chrono::microseconds(at)));
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    self->timerArmed = false;
    self->pump();
  });
}

void Connection::Impl::pump() {
  if (closed || failed || !bus) return;
  auto keep = shared_from_this();
  int handled = 0;
  for (; handled < kProcessBatch; ++handled) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      fail(errnoError(r));
      return;
    }
    if (closed || failed) return;
    if (r == 0) break;
  }
  checkReady();
  if (handled == kProcessBatch) schedulePump();
  arm();
}

void Connection::Impl::checkReady() {
  if (ready || !bus) return;
  if (sd_bus_is_ready(bus) > 0) {
    ready = true;
    if (readyWaiter) readyWaiter->complete(Message());
  }
}

int Connection::Impl::onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Impl*>(userdata);
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
  // A copy of the list: a push may not change it, but stay safe if it does.
  auto queues = self->queues;
  for (auto& q : queues) q->push(Message::ref(m));
  return 0;
}

void Connection::Impl::fail(Error e) {
  if (failed || closed) return;
  failed = true;
  failure = e;
  boost::system::error_code ec;
  desc.cancel(ec);
  timer.cancel();
  auto waiting = pending;
  for (auto& c : waiting) c->complete(Error(e));
  if (readyWaiter) readyWaiter->complete(Error(e));
  // Signals already received stay readable; the queues just end.
  for (auto& q : queues) q->close();
}

void Connection::Impl::shutdown(Error e) {
  if (closed) return;
  closed = true;
  boost::system::error_code ec;
  desc.cancel(ec);
  // sd-bus owns the descriptor and closes it itself.
  desc.release();
  timer.cancel();
  auto waiting = pending;
  for (auto& c : waiting) c->complete(Error(e));
  if (readyWaiter) readyWaiter->complete(Error(e));
  auto qs = std::move(queues);
  queues.clear();
  for (auto& q : qs) q->close();
  if (filter) {
    sd_bus_slot_unref(filter);
    filter = nullptr;
  }
  if (bus) {
    sd_bus_close(bus);
    sd_bus_unref(bus);
    bus = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  Close();
}

std::string Connection::systemBusAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (env && *env) return env;
  return kDefaultSystemBus;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::OpenSystem() {
  return Open(systemBusAddress());
}

namespace {

asio::awaitable<Result<std::shared_ptr<Connection>>> openImpl(
    std::string address, std::shared_ptr<Connection::Impl> impl, std::shared_ptr<Connection> conn) {
  auto wrapErr = [](Error e) { return Error::wrap("connect system bus", std::move(e)); };
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) co_return wrapErr(errnoError(r));
  impl->bus = bus;
  if ((r = sd_bus_set_address(bus, address.c_str())) < 0) co_return wrapErr(errnoError(r));
  if ((r = sd_bus_set_bus_client(bus, 1)) < 0) co_return wrapErr(errnoError(r));
  if ((r = sd_bus_add_filter(bus, &impl->filter, &Connection::Impl::onMessage, impl.get())) < 0)
    co_return wrapErr(errnoError(r));
  if ((r = sd_bus_start(bus)) < 0) co_return wrapErr(errnoError(r));
  int fd = sd_bus_get_fd(bus);
  if (fd < 0) co_return wrapErr(errnoError(fd));
  boost::system::error_code ec;
  impl->desc.assign(fd, ec);
  if (ec) co_return wrapErr(Error(ec.message()));

  if (co_await cancelRequested()) co_return wrapErr(Error(kCanceledText));
  auto waiter = std::make_shared<PendingCall>();
  waiter->owner = impl;
  waiter->ex = impl->ex;
  impl->readyWaiter = waiter;
  auto res = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Message>)>(
      [&](auto handler) {
        waiter->handler.emplace(std::move(handler));
        waiter->installCancel();
        impl->pump();
      },
      asio::use_awaitable);
  if (!res.ok()) co_return wrapErr(res.error());
  co_return conn;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::Open(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex);
  std::shared_ptr<Connection> conn(new Connection(impl));
  auto r = co_await noThrowOnCancel(openImpl(std::move(address), impl, conn));
  if (!r.ok()) conn->Close();
  co_return r;
}

Result<Message> Connection::newMethodCall(const char* destination, const char* path,
                                          const char* interface, const char* member) {
  if (!impl_ || impl_->closed || !impl_->bus) return Error("connection closed");
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(impl_->bus, &m, destination, path, interface, member);
  if (r < 0) return errnoError(r);
  return Message::adopt(m);
}

asio::awaitable<Result<Message>> Connection::Call(Message call) {
  auto impl = impl_;
  if (!impl || impl->closed) co_return Error("connection closed");
  if (impl->failed) co_return Error(impl->failure);
  if (co_await cancelRequested()) co_return Error(kCanceledText);
  auto pc = std::make_shared<PendingCall>();
  pc->owner = impl;
  pc->ex = impl->ex;
  // UINT64_MAX: no time limit of the library's own (it would default to 25 s).
  int r = sd_bus_call_async(impl->bus, &pc->slot, call.get(), &PendingCall::onReply, pc.get(),
                            UINT64_MAX);
  if (r < 0) co_return errnoError(r);
  impl->pending.push_back(pc);
  // Send may have left bytes to write: watch for that (and anything else).
  impl->arm();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Message>)>(
      [&](auto handler) {
        pc->handler.emplace(std::move(handler));
        if (!pc->slot) {
          // Completed (or failed) before the coroutine suspended.
          pc->complete(Error(impl->failed ? impl->failure : Error("connection closed")));
          return;
        }
        pc->installCancel();
      },
      asio::use_awaitable);
}

Status Connection::Send(Message call) {
  auto impl = impl_;
  if (!impl || impl->closed || impl->failed) return Error("connection closed");
  int r = sd_bus_message_set_expect_reply(call.get(), 0);
  if (r >= 0) r = sd_bus_send(impl->bus, call.get(), nullptr);
  if (r < 0) return errnoError(r);
  impl->arm();
  return {};
}

std::shared_ptr<SignalQueue> Connection::registerQueue(std::size_t capacity) {
  auto q = std::make_shared<SignalQueue>(capacity);
  if (!impl_ || impl_->closed || impl_->failed)
    q->close();
  else
    impl_->queues.push_back(q);
  return q;
}

void Connection::unregisterQueue(const std::shared_ptr<SignalQueue>& q) {
  if (!q) return;
  if (impl_) std::erase(impl_->queues, q);
  q->close();
  q->dropPending();
}

void Connection::Close() {
  if (impl_) impl_->shutdown(Error("connection closed"));
}

bool Connection::isOpen() const {
  return impl_ && !impl_->closed && !impl_->failed;
}

sd_bus* Connection::bus() const {
  return impl_ ? impl_->bus : nullptr;
}

std::size_t Connection::pendingCalls() const {
  return impl_ ? impl_->pending.size() : 0;
}

// ---------------------------------------------------------------------------
// SignalQueue

struct SignalQueue::Waiter : std::enable_shared_from_this<SignalQueue::Waiter> {
  Waiter(asio::any_io_executor e) : ex(e), timer(e) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;
  using Handler = asio::any_completion_handler<void(SignalWait)>;
  std::optional<Handler> handler;
  asio::cancellation_slot cancelSlot;
  SignalQueue* queue = nullptr;

  void complete(SignalWait w, bool fromCancel = false) {
    if (!handler) return;
    auto self = shared_from_this();
    if (queue && queue->waiter_.get() == this) queue->waiter_.reset();
    queue = nullptr;
    timer.cancel();
    if (!fromCancel && cancelSlot.is_connected()) cancelSlot.clear();
    auto h = std::move(*handler);
    handler.reset();
    asio::post(ex, [h = std::move(h), w = std::move(w)]() mutable { std::move(h)(std::move(w)); });
  }
};

SignalQueue::~SignalQueue() {
  if (waiter_) waiter_->complete(SignalWait{WaitEnd::Closed, {}});
}

void SignalQueue::push(Message m) {
  if (closed_) return;
  if (queue_.size() < capacity_ && held_.empty())
    queue_.push_back(std::move(m));
  else
    held_.push_back(std::move(m));
  wakeWaiter();
}

void SignalQueue::close() {
  if (closed_) return;
  closed_ = true;
  wakeWaiter();
}

void SignalQueue::dropPending() {
  queue_.clear();
  held_.clear();
  wakeWaiter();
}

std::optional<Message> SignalQueue::pop() {
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  // Room again: the oldest held-back signal moves up.
  if (!held_.empty()) {
    queue_.push_back(std::move(held_.front()));
    held_.pop_front();
  }
  return m;
}

void SignalQueue::wakeWaiter() {
  if (!waiter_) return;
  if (auto m = pop()) {
    waiter_->complete(SignalWait{WaitEnd::Signal, std::move(*m)});
  } else if (closed_) {
    waiter_->complete(SignalWait{WaitEnd::Closed, {}});
  }
}

asio::awaitable<SignalWait> SignalQueue::Next(Clock::time_point deadline) {
  if (auto m = pop()) co_return SignalWait{WaitEnd::Signal, std::move(*m)};
  if (closed_) co_return SignalWait{WaitEnd::Closed, {}};
  if (co_await cancelRequested()) co_return SignalWait{WaitEnd::Canceled, {}};
  if (deadline <= Clock::now()) co_return SignalWait{WaitEnd::TimedOut, {}};
  if (waiter_) co_return SignalWait{WaitEnd::Closed, {}};  // one consumer at a time
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  w->queue = this;
  waiter_ = w;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SignalWait)>(
      [&](auto handler) {
        w->handler.emplace(std::move(handler));
        w->cancelSlot = w->handler->get_cancellation_slot();
        std::weak_ptr<Waiter> weak = w;
        if (w->cancelSlot.is_connected()) {
          w->cancelSlot.assign([weak](asio::cancellation_type) {
            if (auto self = weak.lock()) self->complete(SignalWait{WaitEnd::Canceled, {}}, true);
          });
        }
        w->timer.expires_at(deadline);
        w->timer.async_wait([weak](boost::system::error_code ec) {
          if (ec) return;
          if (auto self = weak.lock()) self->complete(SignalWait{WaitEnd::TimedOut, {}});
        });
      },
      asio::use_awaitable);
}

}  // namespace tarnwick::dbus
