/*
 * Runs an sd-bus connection on an Asio executor, with no locking, so its state must be touched
 * from that executor alone. open() builds an Impl, starts the bus and pumps it until sd-bus
 * reports ready. From then on arm() watches the descriptor and sd-bus's timeout, and a wakeup
 * leads to pump(), where sd_bus_process() runs the callbacks: replies complete the PendingCall
 * that call() awaits, signals go to the registered queues. fail() ends the work but leaves the bus
 * and descriptor in place; shutdown() is the final teardown and frees them.
 */
#include "dbus/connection.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/cancel.hpp"
#include "async/one_shot.hpp"
#include "util/errno.hpp"

namespace tarnwick::dbus {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
// Messages handled per turn before yielding the executor to other work.
constexpr int kProcessBatch = 64;

// Takes either sign, since sd-bus returns negative errno values: -5 and 5 give the same text.
Error errnoError(int negErr) {
  return Error(util::errnoText(negErr < 0 ? -negErr : negErr));
}

Error canceledError() {
  return Error(async::kCanceledText, Error::Kind::Canceled);
}

Error closedError() {
  return Error("connection closed");
}

Error lateError() {
  return Error("no reply in time", Error::Kind::Unavailable);
}

// At the deadline (if there is one), `late` runs on the executor unless the
// returned timer was cancelled first.
std::optional<asio::steady_timer> onDeadline(const asio::any_io_executor& ex,
                                             Clock::time_point deadline,
                                             std::function<void()> late) {
  std::optional<asio::steady_timer> timer;
  // time_point::max() stands for no deadline, so callers get an empty optional and must test it
  // before cancelling.
  if (deadline == Clock::time_point::max()) return timer;
  timer.emplace(ex, deadline);
  timer->async_wait([late = std::move(late)](boost::system::error_code ec) {
    // A cancelled wait arrives with an error and is skipped. If the timer had expired before the
    // cancel, its handler may already be queued and `late` still runs, which is why callers
    // capture weak pointers.
    if (!ec) late();
  });
  return timer;
}

// The error names that say the caller is not authorized: by polkit (systemd
// asks it) or by the bus's own policy.
bool refusal(std::string_view name) {
  return name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
         name == "org.freedesktop.DBus.Error.AccessDenied";
}

// sd-bus reads an error reply's first argument into the message when it is a
// string; without one the error's name stands for the text.
Error replyError(const sd_bus_error& e) {
  // Building a std::string from a null pointer is undefined, so a missing name becomes "", which
  // is not a refusal.
  std::string name = e.name ? e.name : "";
  const auto kind = refusal(name) ? Error::Kind::Refused : Error::Kind::Failed;
  return Error::fromBus(e.message ? std::string(e.message) : name, std::move(name), kind);
}

}  // namespace

// ---------------------------------------------------------------------------
// Message

Message& Message::operator=(Message&& o) noexcept {
  // Without this check a self-assignment would drop the reference and then lose the pointer.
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
  // No message and no path both give "". The result is a copy, so it may outlive the message.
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
  // The 1 asks for the signature of the whole body, whatever has been read from it so far.
  const char* s = m_ ? sd_bus_message_get_signature(m_, 1) : nullptr;
  return s ? s : "";
}

// Expects the negative value as sd-bus returned it; unlike errnoError() it does not accept both
// signs.
Error appendError(int r) {
  return Error("append arguments: " + util::errnoText(-r));
}

Result<std::string> replyObjectPath(const Message& reply) {
  std::string sig = reply.signature();
  // The match is exact: an empty reply, or one with a further value such as "os", is refused.
  if (sig != "o") return Error("unexpected reply signature \"" + sig + "\", want \"o\"");
  // Back to the start of the body, so the path is found even if the reply was read before.
  int r = sd_bus_message_rewind(reply.get(), 1);
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_read_basic(reply.get(), 'o', &path);
  if (r < 0) return Error("read reply: " + util::errnoText(-r));
  // `path` points into the message, so it is copied out.
  return std::string(path ? path : "");
}

// ---------------------------------------------------------------------------
// Pending operations

namespace {

// One method call awaiting its reply: completed by the reply, or by the
// connection's end, or dropped when the caller is canceled.
struct PendingCall {
  sd_bus_slot* slot = nullptr;
  async::OneShot<Result<Message>> result{canceledError()};

  // sd-bus holds a raw pointer to this object as userdata; releasing the slot here keeps onReply()
  // from being called on a destroyed one.
  ~PendingCall() { drop(); }
  // Forgets the call: a reply that still comes is discarded by sd-bus.
  void drop() {
    if (slot) sd_bus_slot_unref(slot);
    // Makes a second drop() harmless: call() drops explicitly and the destructor does so again.
    slot = nullptr;
  }

  // Runs inside sd_bus_process(), so from pump(). The message is sd-bus's own, hence the extra
  // reference taken for a result that outlives the callback.
  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<PendingCall*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(m))
      self->result.complete(replyError(*e));
    else
      self->result.complete(Message::ref(m));
    return 0;
  }
};

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(asio::any_io_executor executor) : ex(executor), desc(executor), timer(executor) {}
  // Runs before the members are destroyed, so that shutdown() can release the descriptor;
  // otherwise `desc` would close one that sd-bus owns. Does nothing if the connection was closed
  // before.
  ~Impl() { shutdown(closedError()); }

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
  // Each flag is true while a wait is outstanding, so that arm() can be called at any time without
  // stacking up waits.
  bool readArmed = false;
  bool writeArmed = false;
  bool timerArmed = false;
  // The expiry of the current timer wait in sd-bus's microseconds, meaningful while timerArmed is
  // true.
  std::uint64_t timerAt = UINT64_MAX;
  bool pumpPosted = false;
  // Final: a failed connection can still become closed, but a closed one no longer becomes failed.
  bool closed = false;
  bool failed = false;
  bool ready = false;
  Clock::time_point deadline = Clock::time_point::max();
  Slot slot;  // of the system bus's bounded connections, when it holds one
  // The error that made the connection fail, returned by call() from then on.
  Error failure;
  sd_bus_slot* filter = nullptr;
  // Calls sent and not yet finished. Each call() removes its own entry; fail() and shutdown() just
  // complete them.
  std::list<std::shared_ptr<PendingCall>> pending;
  std::shared_ptr<async::OneShot<Status>> readyWaiter;
  std::vector<std::shared_ptr<SignalQueue>> queues;
};

// ---------------------------------------------------------------------------
// Driving the bus from Asio

void Connection::Impl::schedulePump() {
  if (pumpPosted || closed || failed) return;
  pumpPosted = true;
  // Posting instead of looping lets other handlers on the executor run between batches.
  asio::post(ex, [self = shared_from_this()] {
    self->pumpPosted = false;
    self->pump();
  });
}

// Must run after anything that can change what sd-bus waits for: a pump, or a message sent.
void Connection::Impl::arm() {
  if (closed || failed || !bus) return;
  int events = sd_bus_get_events(bus);
  if (events < 0) return fail(errnoError(events));
  if ((events & POLLIN) && !readArmed) {
    readArmed = true;
    desc.async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this()](boost::system::error_code ec) {
                      // Cleared before pump(), whose own arm() can then start the next wait.
                      self->readArmed = false;
                      if (!ec) self->pump();
                    });
  }
  // Watched only on sd-bus's request: a socket with room is writable at once, so a standing wait
  // would wake pump() over and over.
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
  // UINT64_MAX means sd-bus has no timeout pending, so an earlier timer is called off.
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
  // For example, 2500000 is 2.5 s on the clock; a time already past fires at once. Setting a new
  // expiry also cancels the wait for the old one.
  timer.expires_at(Clock::time_point(std::chrono::microseconds(at)));
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // The wait was replaced or called off. timerArmed is left alone, as it may already describe
    // the newer wait.
    if (ec == asio::error::operation_aborted) return;
    self->timerArmed = false;
    self->pump();
  });
}

void Connection::Impl::pump() {
  if (closed || failed || !bus) return;
  // Callbacks run below may let go of the last other owner, so this reference keeps the Impl alive
  // to the end of the function.
  auto keep = shared_from_this();
  int handled = 0;
  for (; handled < kProcessBatch; ++handled) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      fail(errnoError(r));
      return;
    }
    // A callback may have ended the connection during the call, in which case `bus` may be null by
    // now.
    if (closed || failed) return;
    if (r == 0) break;
  }
  checkReady();
  // A full batch of 64 may leave messages that sd-bus has already read from the socket, for which
  // the descriptor would not signal again, so another turn is posted. With 10 handled and then a
  // 0, the loop breaks at 10 and arming is enough.
  if (handled == kProcessBatch) schedulePump();
  arm();
}

void Connection::Impl::checkReady() {
  // Readiness is reported once, so the waiter has to be in place before the first pump.
  if (ready || !bus) return;
  if (sd_bus_is_ready(bus) > 0) {
    ready = true;
    if (readyWaiter) readyWaiter->complete(Status());
  }
}

int Connection::Impl::onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Impl*>(userdata);
  std::uint8_t type = 0;
  // Returning 0 leaves the message to sd-bus's other handlers, so method replies still reach
  // onReply().
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
  // A copy of the list: a push may not change it, but stay safe if it does.
  auto queues = self->queues;
  // Signals are not sorted by queue: every registered queue gets its own reference to each one.
  for (auto& q : queues) q->push(Message::ref(m));
  return 0;
}

void Connection::Impl::fail(Error e) {
  // The first error wins; later ones are ignored.
  if (failed || closed) return;
  failed = true;
  // Stored before any waiter is completed, so a call made in response already finds it.
  failure = e;
  boost::system::error_code ec;
  desc.cancel(ec);
  timer.cancel();
  for (auto& c : pending) c->result.complete(e);
  if (readyWaiter) readyWaiter->complete(e);
  // Signals already received stay readable; the queues just end.
  for (auto& q : queues) q->close();
}

void Connection::Impl::shutdown(Error e) {
  if (closed) return;
  // Set first, so that anything reached from the steps below sees a closed connection and does not
  // start over.
  closed = true;
  slot.release();
  boost::system::error_code ec;
  desc.cancel(ec);
  // sd-bus owns the descriptor and closes it itself.
  desc.release();
  timer.cancel();
  for (auto& c : pending) c->result.complete(e);
  if (readyWaiter) readyWaiter->complete(e);
  // Moved out so that a queue registered or unregistered meanwhile cannot disturb the loop.
  auto qs = std::move(queues);
  queues.clear();
  for (auto& q : qs) q->close();
  // The filter holds a raw pointer to this Impl and must go before the Impl does.
  if (filter) {
    sd_bus_slot_unref(filter);
    filter = nullptr;
  }
  if (bus) {
    // Does not flush: messages still waiting to be written are lost.
    sd_bus_close(bus);
    sd_bus_unref(bus);
    bus = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  close();
}

std::string Connection::systemBusAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (env && *env) return env;
  return kDefaultSystemBus;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::openSystem(
    BusPeer peer, Clock::time_point deadline) {
  // Both steps share one absolute deadline: with 10 s to go, 3 s spent waiting for a slot leave 7
  // s to connect.
  auto slot = co_await systemBusSlots(peer).acquire(deadline);
  if (!slot.ok()) co_return slot.error();
  auto conn = co_await open(systemBusAddress(), deadline);
  // Kept in the Impl, so the slot stays taken until releaseSlot() or shutdown().
  if (conn.ok()) (*conn)->impl_->slot = std::move(*slot);
  co_return conn;
}

void Connection::releaseSlot() {
  if (impl_) impl_->slot.release();
}

namespace {

asio::awaitable<Result<std::shared_ptr<Connection>>> openImpl(
    std::string address, std::shared_ptr<Connection::Impl> impl, std::shared_ptr<Connection> conn) {
  // Cancellation keeps its kind so callers can tell it apart; other failures become Unavailable,
  // as in "connect system bus: no reply in time".
  auto wrapErr = [](Error e) {
    const auto kind = e.kind() == Error::Kind::Canceled ? e.kind() : Error::Kind::Unavailable;
    return Error("connect system bus: " + e.text(), kind);
  };
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) co_return wrapErr(errnoError(r));
  // Stored at once, so that on any early return below the close() in open() frees it.
  impl->bus = bus;
  if ((r = sd_bus_set_address(bus, address.c_str())) < 0) co_return wrapErr(errnoError(r));
  if ((r = sd_bus_set_bus_client(bus, 1)) < 0) co_return wrapErr(errnoError(r));
  // The userdata is a raw pointer, valid because shutdown() removes the filter before the Impl is
  // gone.
  if ((r = sd_bus_add_filter(bus, &impl->filter, &Connection::Impl::onMessage, impl.get())) < 0)
    co_return wrapErr(errnoError(r));
  if ((r = sd_bus_start(bus)) < 0) co_return wrapErr(errnoError(r));
  int fd = sd_bus_get_fd(bus);
  if (fd < 0) co_return wrapErr(errnoError(fd));
  boost::system::error_code ec;
  impl->desc.assign(fd, ec);
  if (ec) co_return wrapErr(Error(ec.message()));

  auto waiter = std::make_shared<async::OneShot<Status>>(canceledError());
  // Has to precede pump(), which may already find the bus ready or failed.
  impl->readyWaiter = waiter;
  impl->pump();
  auto timer = onDeadline(impl->ex, impl->deadline, [weak = std::weak_ptr(waiter)] {
    if (auto w = weak.lock()) w->complete(lateError());
  });
  auto res = co_await waiter->wait();
  if (timer) timer->cancel();
  impl->readyWaiter.reset();
  if (!res.ok()) co_return wrapErr(res.error());
  co_return conn;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(std::string address,
                                                                      Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex);
  // Set before openImpl(), which takes the deadline from here, as later calls do.
  impl->deadline = deadline;
  std::shared_ptr<Connection> conn(new Connection(impl));
  auto r = co_await async::noThrowOnCancel(openImpl(std::move(address), impl, conn));
  if (!r.ok()) conn->close();
  co_return r;
}

Result<Message> Connection::newMethodCall(const char* destination, const char* path,
                                          const char* interface, const char* member) {
  if (!impl_ || impl_->closed || !impl_->bus) return closedError();
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(impl_->bus, &m, destination, path, interface, member);
  if (r < 0) return errnoError(r);
  // sd-bus hands over a new message with a reference the caller owns, so it is adopted, not
  // referenced again.
  return Message::adopt(m);
}

asio::awaitable<Result<Message>> Connection::call(Message call, bool* sent) {
  // A copy of its own keeps the Impl alive while this coroutine is suspended, even if the
  // Connection is destroyed.
  auto impl = impl_;
  if (!impl || impl->closed) co_return closedError();
  if (impl->failed) co_return impl->failure;
  // This check and the next come before sending, so a canceled or late call never reaches the bus
  // and `sent` stays as it was.
  if (co_await async::cancelRequested()) co_return canceledError();
  if (impl->deadline <= Clock::now()) co_return lateError();
  auto pc = std::make_shared<PendingCall>();
  // UINT64_MAX: no time limit of the library's own (it would default to 25 s).
  int r = sd_bus_call_async(impl->bus, &pc->slot, call.get(), &PendingCall::onReply, pc.get(),
                            UINT64_MAX);
  if (r < 0) co_return errnoError(r);
  if (sent) *sent = true;
  impl->pending.push_back(pc);
  // Sending may have left bytes to write: watch for that (and anything else).
  // Should arming fail, the connection has already ended this call with its
  // error, which the wait returns at once.
  impl->arm();
  auto timer = onDeadline(impl->ex, impl->deadline, [weak = std::weak_ptr(pc)] {
    if (auto p = weak.lock()) p->result.complete(lateError());
  });
  auto result = co_await pc->result.wait();
  if (timer) timer->cancel();
  // After a timeout the reply may still come; without the slot sd-bus discards it.
  pc->drop();
  impl->pending.remove(pc);
  co_return result;
}

// Read when a call starts: one already waiting keeps the timer it was given.
void Connection::setDeadline(Clock::time_point deadline) {
  if (impl_) impl_->deadline = deadline;
}

Status Connection::send(Message call) {
  auto impl = impl_;
  if (!impl || impl->closed || impl->failed) return closedError();
  // Marks the message as expecting no reply, so the peer need not send one.
  int r = sd_bus_message_set_expect_reply(call.get(), 0);
  if (r >= 0) r = sd_bus_send(impl->bus, call.get(), nullptr);
  if (r < 0) return errnoError(r);
  // sd_bus_send() may have queued bytes it could not write yet. If writing them fails later, this
  // caller is not told.
  impl->arm();
  return {};
}

std::shared_ptr<SignalQueue> Connection::registerQueue() {
  auto q = std::make_shared<SignalQueue>();
  // On an ended connection the queue starts out closed, so next() returns Closed instead of
  // waiting for signals that cannot come.
  if (!impl_ || impl_->closed || impl_->failed)
    q->close();
  else
    impl_->queues.push_back(q);
  return q;
}

void Connection::unregisterQueue(const std::shared_ptr<SignalQueue>& q) {
  if (!q) return;
  // Taken off the list first, so that no further signal is pushed to it.
  if (impl_) std::erase(impl_->queues, q);
  q->close();
  q->dropPending();
}

void Connection::close() {
  if (impl_) impl_->shutdown(closedError());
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

asio::any_io_executor Connection::executor() const {
  return impl_ ? impl_->ex : asio::any_io_executor();
}

// ---------------------------------------------------------------------------
// SignalQueue

SignalQueue::~SignalQueue() {
  // Wakes a consumer still waiting, which next() allows for by touching only locals after its
  // wait.
  if (waiter_) waiter_->complete(SignalWait{WaitEnd::Closed, {}});
}

void SignalQueue::push(Message m) {
  if (closed_) return;
  queue_.push_back(std::move(m));
  wakeWaiter();
}

// Works on a closed queue too, unlike push(). With A taken and B, C queued, putting A back
// restores A, B, C.
void SignalQueue::putBack(Message m) {
  queue_.push_front(std::move(m));
  wakeWaiter();
}

void SignalQueue::close() {
  if (closed_) return;
  closed_ = true;
  wakeWaiter();
}

void SignalQueue::dropPending() {
  queue_.clear();
  wakeWaiter();
}

// Called after every change to the queue. It completes at most one wait, and signals go before the
// end: Closed is reported only once the queue is empty.
void SignalQueue::wakeWaiter() {
  if (!waiter_) return;
  // A wait that ended by its deadline or cancellation takes nothing.
  if (waiter_->done()) {
    // The signal stays queued for the next call to next().
    waiter_.reset();
    return;
  }
  if (!queue_.empty()) {
    // Moved out before completing, so that a nested call finds no waiter and cannot complete it
    // twice.
    auto w = std::move(waiter_);
    Message m = std::move(queue_.front());
    queue_.pop_front();
    w->complete(SignalWait{WaitEnd::Signal, std::move(m)});
  } else if (closed_) {
    auto w = std::move(waiter_);
    w->complete(SignalWait{WaitEnd::Closed, {}});
  }
}

asio::awaitable<SignalWait> SignalQueue::next(Clock::time_point deadline) {
  // A queued signal comes before the checks for closing, cancellation and the deadline, so a
  // deadline already past turns next() into a poll.
  if (!queue_.empty()) {
    Message m = std::move(queue_.front());
    queue_.pop_front();
    co_return SignalWait{WaitEnd::Signal, std::move(m)};
  }
  if (closed_) co_return SignalWait{WaitEnd::Closed, {}};
  if (co_await async::cancelRequested()) co_return SignalWait{WaitEnd::Canceled, {}};
  if (deadline <= Clock::now()) co_return SignalWait{WaitEnd::TimedOut, {}};
  // A second consumer is turned away with Closed instead of replacing the one that waits.
  if (waiter_ && !waiter_->done()) co_return SignalWait{WaitEnd::Closed, {}};
  auto shot = std::make_shared<async::OneShot<SignalWait>>(SignalWait{WaitEnd::Canceled, {}});
  waiter_ = shot;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([weak = std::weak_ptr(shot)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->complete(SignalWait{WaitEnd::TimedOut, {}});
  });
  // The queue may be gone once this resumes: only locals are touched after.
  auto w = co_await shot->wait();
  timer.cancel();
  co_return w;
}

}  // namespace tarnwick::dbus
