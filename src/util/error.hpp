// Errors as values: a lower-case text, optionally an sd-bus style name, and a
// kind that says what a caller can do about it. Wrapping reads "context: cause
// text" and keeps the cause's name and kind.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

class Error {
 public:
  enum class Kind {
    Failed,       // the operation was tried and went wrong
    Unavailable,  // the service could not be reached at all
    Canceled,     // the caller stopped waiting
  };

  Error() = default;
  explicit Error(std::string text, std::string name = {}, Kind kind = Kind::Failed)
      : text_(std::move(text)), name_(std::move(name)), kind_(kind) {}
  Error(std::string text, Kind kind) : text_(std::move(text)), kind_(kind) {}

  // "context: <cause text>", of the cause's name and kind.
  static Error wrap(std::string context, Error cause) {
    return Error(std::move(context) + ": " + cause.text_, std::move(cause.name_), cause.kind_);
  }

  const std::string& text() const { return text_; }
  // D-Bus error name when the error came from a bus error reply (may be empty).
  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }

 private:
  std::string text_;
  std::string name_;
  Kind kind_ = Kind::Failed;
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
