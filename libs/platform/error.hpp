#pragma once
// The one error value of the project. Every fallible operation returns
// `sys::Result<T>` (std::expected<T, sys::Error>): a kind that callers branch
// on, the system error when there is one, and a complete message text that
// reads on its own in a log line ("cannot open /x: No such file or directory").
// Components whose callers branch on more than the kind keep a typed error of
// their own at their boundary (SettingsFileError, ProxyError, HttpError, ...).
//
// Propagation: QM_TRY(expr) yields the value of a successful Result or returns
// its error from the enclosing function; coroutines use QM_CO_TRY(decl, expr)
// and QM_CO_TRY_VOID(expr) instead, because g++ 12 cannot compile statement
// expressions inside a coroutine.
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace sys {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  BrokenPipe,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  OutOfMemory,
  Unsupported,
  Other,
};

// "NotFound", "InvalidData", ...
const char* error_kind_name(ErrorKind kind) noexcept;
// The kind of a system error (errno values); Other for anything else.
ErrorKind error_kind_of(const std::error_code& ec) noexcept;
// "<description> (os error <n>)".
std::string os_error_text(const std::error_code& ec);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::error_code os;  // empty when the error is not a system error
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  Error(ErrorKind k, std::error_code e, std::string m) : kind(k), os(e), message(std::move(m)) {}
  // A plain failure (kind Other) with its message.
  explicit Error(std::string m) : message(std::move(m)) {}

  // A system error: its kind and "<description> (os error <n>)".
  static Error from_os(std::error_code ec) { return {error_kind_of(ec), ec, os_error_text(ec)}; }
  static Error from_errno(int code) { return from_os(std::error_code(code, std::system_category())); }
  // A system error with a message of the caller's ("cannot open /x: ...").
  static Error with_os(std::error_code ec, std::string message) { return {error_kind_of(ec), ec, std::move(message)}; }
  static Error custom(ErrorKind kind, std::string message) { return {kind, std::move(message)}; }

  const std::string& text() const noexcept { return message; }
  const std::string& to_string() const noexcept { return message; }
  // The structured form for debug logs: code, kind and message.
  std::string debug() const;
  // The same error with `context` + ": " in front of its message.
  Error context(std::string_view context) const&;
  Error context(std::string_view context) &&;

  friend bool operator==(const Error&, const Error&) = default;
};

// Writes the message (what a log line or a test's failure text shows).
std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_os(std::error_code ec, std::string message) {
  return std::unexpected(Error::with_os(ec, std::move(message)));
}
// errno as it stands, with the caller's message and ": <strerror>" appended.
std::unexpected<Error> fail_errno(std::string message);

}  // namespace sys

#define QM_CONCAT_INNER_(a, b) a##b
#define QM_CONCAT_(a, b) QM_CONCAT_INNER_(a, b)

// In a function returning std::expected<U, E> where E is constructible from the
// error of `expr`: the value of `expr`, or an early return of its error.
#define QM_TRY(...)                                                                 \
  ({                                                                                \
    auto qm_try_result_ = (__VA_ARGS__);                                            \
    if (!qm_try_result_) return std::unexpected(std::move(qm_try_result_).error()); \
    std::move(qm_try_result_).value();                                              \
  })

// In a coroutine: `decl` (a declaration such as `auto x`, or an lvalue) takes the
// value of `expr`, or the coroutine returns its error.
#define QM_CO_TRY(decl, ...)                                                        \
  auto QM_CONCAT_(qm_co_try_, __LINE__) = (__VA_ARGS__);                            \
  if (!QM_CONCAT_(qm_co_try_, __LINE__))                                            \
    co_return std::unexpected(std::move(QM_CONCAT_(qm_co_try_, __LINE__)).error()); \
  decl = std::move(QM_CONCAT_(qm_co_try_, __LINE__)).value()

// In a coroutine: returns the error of `expr`, which yields no value to keep.
#define QM_CO_TRY_VOID(...)                                        \
  if (auto qm_co_try_void_ = (__VA_ARGS__); !qm_co_try_void_)      \
    co_return std::unexpected(std::move(qm_co_try_void_).error()); \
  else                                                             \
    (void)0
