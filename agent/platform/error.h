// error.h: the error value every fallible operation returns.
//
// An operation that can fail returns `Result<T>` (std::expected<T, Error>) or `Status`,
// both [[nodiscard]].
// An Error carries a message whose context chain reads outermost first, the way it is
// logged ("spawn claude: no such file or directory"), plus an optional short code for the
// few causes callers test for ("not found", "timeout", "too large", a close code) and the
// errno of a failed system call when there was one.
//
//   Result<int> parsePort(std::string_view s);
//   auto port = parsePort(text);
//   if (!port) return std::unexpected(port.error().wrap("read config"));
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vantle {

// Error: what went wrong: a message, an optional short code and the errno behind it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {}, int sysErrno = 0)
      : message_(std::move(message)), code_(std::move(code)), errno_(sysErrno) {}

  // fromErrno: "op: strerror(err)"; ENOENT gets the code "not found".
  static Error fromErrno(std::string_view op, int err);

  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  int sysErrno() const { return errno_; }
  bool is(std::string_view code) const { return code_ == code; }

  // wrap: the same error with `context` in front ("context: message"); code and errno kept.
  Error wrap(std::string_view context) const;

 private:
  std::string message_;
  std::string code_;
  int errno_ = 0;
};

// Result, Status: std::expected<T, Error> and std::expected<void, Error>, marked
// [[nodiscard]] so that an error is never dropped by accident: a caller that means to
// ignore one writes `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // From the plain std::expected the monadic operations (and_then, transform) give.
  Result(Base value) : Base(std::move(value)) {}  // NOLINT: implicit on purpose
};
using Status = Result<void>;

// fail: shorthand for returning an error from a function that returns Result or Status.
inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
  return std::unexpected(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Codes shared across modules.
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kTooLarge = "too large";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kClosed = "closed";

}  // namespace vantle
