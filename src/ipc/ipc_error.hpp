#pragma once
// The error of local IPC operations: a kind (as callers branch on it), the
// system error when there is one, and the complete message text.
#include <string>
#include <system_error>

namespace libquillmar::ipc {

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
  WriteZero,
  Interrupted,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

const char* error_kind_name(ErrorKind kind) noexcept;
ErrorKind error_kind_of(const std::error_code& ec) noexcept;

struct IpcError {
  ErrorKind kind = ErrorKind::Other;
  std::error_code os;  // empty when the error is not a system error
  std::string message;

  // A system error: its kind and "<description> (os error <n>)".
  static IpcError from_os(std::error_code ec);
  static IpcError from_errno(int code) { return from_os(std::error_code(code, std::system_category())); }
  // A system error with a message of the caller's.
  static IpcError with_os(std::error_code ec, std::string message);
  static IpcError custom(ErrorKind kind, std::string message) { return {kind, {}, std::move(message)}; }

  const std::string& text() const { return message; }
  // The structured form for logs: code, kind and message.
  std::string debug() const;
};

// "<description> (os error <n>)".
std::string os_error_text(const std::error_code& ec);

}  // namespace libquillmar::ipc
