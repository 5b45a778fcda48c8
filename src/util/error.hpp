// Errors as values: a lower-case text, a kind that says what a caller can do
// about it, and what the peer said in its own terms where it said it (a
// D-Bus error name, PackageKit's error code). Wrapping reads "context: cause
// text" and keeps the rest of the cause.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

class Error {
 public:
  enum class Kind {
    Failed,       // the operation was tried and went wrong
    Unavailable,  // the peer could not be reached, or gave no answer in time
    Canceled,     // the caller stopped waiting
    Refused,      // the peer said no: the caller is not authorized
    Invalid,      // what the caller asked for cannot be taken as it is
  };

  Error() = default;
  explicit Error(std::string text, Kind kind = Kind::Failed)
      : text_(std::move(text)), kind_(kind) {}

  // A D-Bus error reply's: its name, and the kind the name says.
  static Error fromBus(std::string text, std::string name, Kind kind = Kind::Failed) {
    Error e(std::move(text), kind);
    e.name_ = std::move(name);
    return e;
  }
  // A peer's error of its own numbering (PackageKit's ErrorCode).
  static Error withCode(std::string text, std::uint32_t code, Kind kind = Kind::Failed) {
    Error e(std::move(text), kind);
    e.code_ = code;
    return e;
  }

  // "context: <cause text>", with the cause's kind, name and code.
  static Error wrap(std::string context, Error cause) {
    cause.text_ = std::move(context) + ": " + cause.text_;
    return cause;
  }

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  // The D-Bus error name when the error came from a bus error reply (may be empty).
  const std::string& name() const { return name_; }
  // The peer's own error code, when it gave one.
  std::optional<std::uint32_t> code() const { return code_; }

 private:
  std::string text_;
  Kind kind_ = Kind::Failed;
  std::string name_;
  std::optional<std::uint32_t> code_;
};

// Either a value or an Error, never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<Error>(std::move(error))) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

// What an exception that escaped says: its what(), or "unknown exception" for
// anything that is not a std::exception.
inline std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace tarnwick
