/*
 * Turns system error codes into the project's kinds and texts, and builds the messages that errors
 * carry upwards. A code is sorted into a kind once, when the error is made; adding context later
 * changes the message alone, so callers can still branch on the kind.
 */
#include "libs/platform/error.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace sys {

const char* error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "Other";
}

ErrorKind error_kind_of(const std::error_code& ec) noexcept {
  // The same number means something else in another category, so only these two are read as errno
  // values.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return ErrorKind::Other;
  switch (ec.value()) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EINTR: return ErrorKind::Interrupted;
    case ENOMEM: return ErrorKind::OutOfMemory;
    // An empty code (value 0) also ends here.
    default: return ErrorKind::Other;
  }
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message; }

std::string Error::debug() const {
  // With a system error the text comes from the code, so context put in front of `message` does
  // not show here.
  if (os) return "code=" + std::to_string(os.value()) + ", kind=" + error_kind_name(kind) + ", message=" + os.message();
  return std::string("kind=") + error_kind_name(kind) + ", message=" + message;
}

Error Error::context(std::string_view context) const& {
  Error copy = *this;
  // The move selects the && overload; without it this function would call itself endlessly.
  return std::move(copy).context(context);
}

Error Error::context(std::string_view context) && {
  // The latest context comes first: "no space" given "write" and then "save" reads "save: write:
  // no space".
  message = std::string(context) + ": " + message;
  return std::move(*this);
}

std::unexpected<Error> fail_errno(std::string message) {
  // errno is copied before the appends below, since allocating memory may change it.
  std::error_code ec(errno, std::system_category());
  message += ": ";
  message += std::strerror(ec.value());
  return std::unexpected(Error::with_os(ec, std::move(message)));
}

}  // namespace sys
