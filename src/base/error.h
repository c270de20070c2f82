// Error values: the daemon's failures travel as values carrying a "context: cause"
// message. No exception crosses a module boundary. Safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrind::base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "context: cause", the form every wrapped error takes.
  Error Wrap(std::string_view context) const {
    std::string wrapped(context);
    wrapped += ": ";
    wrapped += message_;
    return Error(std::move(wrapped));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

// The outcome of an operation that has no value: Status::Ok(), or the error. A default
// Status (a member not yet set) is OK too.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  // The explicit "no error", so that a successful return does not read like "nothing".
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // Only when !ok().
  const Error& error() const { return *error_; }

  bool operator==(const Status&) const = default;

 private:
  std::optional<Error> error_;
};

// A value or an error, never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace tavrind::base

#include <fmt/format.h>

// Errors print as their message, so "%v" in a message format is "{}" with the error.
template <>
struct fmt::formatter<tavrind::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tavrind::base::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
