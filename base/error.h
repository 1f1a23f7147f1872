#pragma once
// Errors are values: a message plus an optional wrapped cause. Sentinels are
// compared by identity (the same shared object), like Go's errors.Is.
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace base {

class ErrorValue;

// An error, or none (null). Returned errors must be looked at: a call whose
// error is dropped on purpose says so with a (void) cast and its reason.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: `return nullptr;` is "no error"
  template <class V>
  Error(std::shared_ptr<const V> value) : value_(std::move(value)) {}  // NOLINT

  explicit operator bool() const { return value_ != nullptr; }
  const ErrorValue* get() const { return value_.get(); }
  const ErrorValue* operator->() const { return value_.get(); }
  const ErrorValue& operator*() const { return *value_; }

  // Identity, as sentinels are compared.
  bool operator==(const Error& other) const { return value_ == other.value_; }
  bool operator==(std::nullptr_t) const { return value_ == nullptr; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

class ErrorValue {
 public:
  ErrorValue(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  virtual ~ErrorValue() = default;
  const std::string& Message() const { return message_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

// Test output shows the error's text.
void PrintTo(const Error& err, std::ostream* os);

// A new error with its own identity.
Error NewError(std::string message);
// An error whose text is `message` (already formatted, usually ending in the
// cause's text) and which stays recognisable as `cause`.
Error Wrap(std::string message, Error cause);
// "prefix: " + cause text, wrapping cause (Go's "%s: %w").
Error WrapPrefix(const std::string& prefix, Error cause);
// True when err or any cause in its chain is target itself.
bool Is(const Error& err, const Error& target);
// Text of err, or "" for no error.
std::string Text(const Error& err);

// Ends the program with a message on stderr: a result was read in the wrong
// state (the value of a failed one, or the error of a good one).
[[noreturn]] void ResultMisread(bool wanted_value, const Error& err);

// A value or an error; like Error, one that must be looked at. Reading the
// value of a failed result, or the error of a good one, is the caller's
// fault and ends the program in every build: test ok() first.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT
  Result(Error err) : v_(std::move(err)) {}          // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return *Value(); }
  const T& value() const& { return *Value(); }
  T&& value() && { return std::move(*Value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  Error error() const {
    if (ok()) ResultMisread(false, nullptr);
    return *std::get_if<1>(&v_);
  }

 private:
  T* Value() {
    if (!ok()) ResultMisread(true, *std::get_if<1>(&v_));
    return std::get_if<0>(&v_);
  }
  const T* Value() const {
    if (!ok()) ResultMisread(true, *std::get_if<1>(&v_));
    return std::get_if<0>(&v_);
  }

  std::variant<T, Error> v_;
};

// Go-style text helpers used in messages.
std::string Quote(std::string_view s);      // %q
std::string StatusText(int code);           // "Not Found"
std::string StatusLine(int code);           // "404 Not Found"

}  // namespace base
