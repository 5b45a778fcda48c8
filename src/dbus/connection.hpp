// A private sd-bus connection driven by Asio on one executor: the descriptor and
// sd-bus's own timeout are watched by Asio, method calls are sent asynchronously
// and awaited, and received signals are handed to registered queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dbus/slots.hpp"
#include "util/error.hpp"

namespace tarnwick::async {
template <typename T>
class OneShot;
}  // namespace tarnwick::async

namespace tarnwick::dbus {

// Owning reference to an sd_bus_message.
class Message {
 public:
  Message() = default;
  // Takes over a reference the caller holds.
  static Message adopt(sd_bus_message* m) { return Message(m); }
  // Adds a reference of its own.
  static Message ref(sd_bus_message* m) { return Message(sd_bus_message_ref(m)); }
  Message(Message&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  Message& operator=(Message&& o) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  sd_bus_message* get() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }

  std::string path() const;
  // Interface and member joined by a dot ("" when either is missing).
  std::string name() const;
  // The full body signature.
  std::string signature() const;

 private:
  explicit Message(sd_bus_message* m) : m_(m) {}
  sd_bus_message* m_ = nullptr;
};

// The error of an argument sd-bus could not append to a message (`r` its
// negative errno).
Error appendError(int r);

// The single object path a reply must hold.
Result<std::string> replyObjectPath(const Message& reply);

enum class WaitEnd { Signal, Closed, TimedOut, Canceled };

struct SignalWait {
  WaitEnd end = WaitEnd::Closed;
  Message signal;  // set when end == Signal
};

// Signals received by a connection, in the order sd-bus processed them. The
// queue is unbounded, so the reader never stops for a slow consumer.
class SignalQueue {
 public:
  SignalQueue() = default;
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The next signal, or why there is none: the queue was closed (connection
  // lost or queue unregistered), the deadline passed, or the wait was canceled.
  // Must be awaited on the connection's executor, by one consumer at a time.
  boost::asio::awaitable<SignalWait> next(std::chrono::steady_clock::time_point deadline);

  // Hands a signal back to the front of the queue, for the next consumer.
  void putBack(Message m);

  // Used by the connection.
  void push(Message m);
  // Ends the queue: waiting stops once the signals still queued are taken.
  void close();
  // Drops every signal queued.
  void dropPending();

 private:
  void wakeWaiter();

  std::deque<Message> queue_;
  bool closed_ = false;
  std::shared_ptr<async::OneShot<SignalWait>> waiter_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // DBUS_SYSTEM_BUS_ADDRESS when set and not empty, else the default socket.
  static std::string systemBusAddress();

  // Connects, authenticates (EXTERNAL) and says Hello on the awaiting coroutine's
  // executor. Errors read "connect system bus: <reason>".
  // Executes within the deadline, which then applies to every call made on the
  // connection (see setDeadline).
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(
      std::string address, std::chrono::steady_clock::time_point deadline =
                               std::chrono::steady_clock::time_point::max());
  // The system bus, within one of the bounded slots for the peer
  // (systemBusSlots): waiting for one counts against the deadline, past which
  // it fails with "bus busy".
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> openSystem(
      BusPeer peer, std::chrono::steady_clock::time_point deadline =
                        std::chrono::steady_clock::time_point::max());

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A method call message to fill with sd_bus_message_append.
  Result<Message> newMethodCall(const char* destination, const char* path, const char* interface,
                                const char* member);

  // Sends a method call and awaits its reply without a time limit of its own. An
  // error reply becomes an Error whose text is the reply's first argument when
  // that is a string, else the error's name, and which carries the name.
  // Cancellation drops the call. `sent`, when given, is set once the call has
  // been handed to the bus: an error after that may leave the peer at work on it.
  boost::asio::awaitable<Result<Message>> call(Message call, bool* sent = nullptr);

  // The time by which every call on this connection ends: one still waiting
  // then fails with "no reply in time", of kind Unavailable (the peer is there
  // but does not answer), and a call made after it is not sent at all.
  void setDeadline(std::chrono::steady_clock::time_point deadline);

  // Sends without waiting for any reply (its reply, if any, is dropped).
  Status send(Message call);

  std::shared_ptr<SignalQueue> registerQueue();
  // Closes the queue; signals still queued are dropped.
  void unregisterQueue(const std::shared_ptr<SignalQueue>& q);

  // Stops counting this connection against the system bus's bound: for
  // background work that outlives the request that opened it.
  void releaseSlot();

  // Ends every pending call with an error, closes every queue, closes the bus.
  void close();
  bool isOpen() const;

  sd_bus* bus() const;
  std::size_t pendingCalls() const;
  // The executor the connection was opened on: the only one it may be used on.
  boost::asio::any_io_executor executor() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::dbus
