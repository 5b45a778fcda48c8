// Errors as values: a lower-case text, optionally an sd-bus style name, and the
// error below it kept as its cause. Wrapping reads "context: cause text".
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::string name = {})
      : text_(std::move(text)), name_(std::move(name)) {}

  // "context: <cause text>", with the cause kept attached.
  static Error wrap(std::string context, Error cause) {
    Error e(std::move(context) + ": " + cause.text_, cause.name_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  // D-Bus error name when the error came from a bus error reply (may be empty).
  const std::string& name() const { return name_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::string name_;
  std::shared_ptr<const Error> cause_;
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

}  // namespace tarnwick
