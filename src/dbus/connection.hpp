// A private sd-bus connection driven by Asio on one executor: the descriptor and
// sd-bus's own timeout are watched by Asio, method calls are sent asynchronously
// and awaited, and received signals are handed to registered queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>
#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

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
  // Body arguments as complete D-Bus types, e.g. "uss" -> {"u", "s", "s"}.
  std::vector<std::string> argTypes() const;
  // Argument i when it is a string; nullopt-like: ok()==false when it is not.
  Result<std::string> stringArg(std::size_t i) const;

 private:
  explicit Message(sd_bus_message* m) : m_(m) {}
  sd_bus_message* m_ = nullptr;
};

// Splits a D-Bus signature into its complete types; nothing on a malformed one.
std::vector<std::string> splitSignature(std::string_view sig);

// The text of an error reply: its first argument when that is a string, else the
// error's name. The Error carries the name.
Error replyError(const Message& reply);

enum class WaitEnd { Signal, Closed, TimedOut, Canceled };

struct SignalWait {
  WaitEnd end = WaitEnd::Closed;
  Message signal;  // set when end == Signal
};

// Signals received by a connection, in the order sd-bus processed them. Up to
// `capacity` signals are queued; further ones are held back (in order) and move
// up as the consumer takes signals, so the reader never stops for a slow consumer.
class SignalQueue {
 public:
  explicit SignalQueue(std::size_t capacity) : capacity_(capacity) {}
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The next signal, or why there is none: the queue was closed (connection
  // lost or queue unregistered), the deadline passed, or the wait was canceled.
  // Must be awaited on the connection's executor.
  boost::asio::awaitable<SignalWait> Next(std::chrono::steady_clock::time_point deadline);

  std::size_t capacity() const { return capacity_; }
  std::size_t queued() const { return queue_.size(); }
  std::size_t heldBack() const { return held_.size(); }
  bool closed() const { return closed_; }

  // Used by the connection.
  void push(Message m);
  // Ends the queue: waiting stops once the signals still queued are taken.
  void close();
  // Drops every signal queued or held back.
  void dropPending();

  struct Waiter;

 private:
  std::optional<Message> pop();
  void wakeWaiter();

  std::size_t capacity_;
  std::deque<Message> queue_;
  std::deque<Message> held_;
  bool closed_ = false;
  std::shared_ptr<Waiter> waiter_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // DBUS_SYSTEM_BUS_ADDRESS when set and not empty, else the default socket.
  static std::string systemBusAddress();

  // Connects, authenticates (EXTERNAL) and says Hello on the awaiting coroutine's
  // executor. Errors read "connect system bus: <reason>".
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Open(std::string address);
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> OpenSystem();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A method call message to fill with sd_bus_message_append.
  Result<Message> newMethodCall(const char* destination, const char* path, const char* interface,
                                const char* member);

  // Sends a method call and awaits its reply without a time limit of its own. An
  // error reply becomes an Error (see replyError); cancellation drops the call.
  boost::asio::awaitable<Result<Message>> Call(Message call);

  // Sends without waiting for any reply (its reply, if any, is dropped).
  Status Send(Message call);

  std::shared_ptr<SignalQueue> registerQueue(std::size_t capacity);
  // Closes the queue; signals held back for it are dropped.
  void unregisterQueue(const std::shared_ptr<SignalQueue>& q);

  // Ends every pending call with an error, closes every queue, closes the bus.
  void Close();
  bool isOpen() const;

  sd_bus* bus() const;
  std::size_t pendingCalls() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::dbus
