#pragma once
// The error value of every transport operation: a kind callers can branch on
// (time-outs, a peer that went away) and a complete message text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zeb_common {

enum class IoErrorKind { InvalidInput, InvalidData, TimedOut, BrokenPipe, WriteZero, Other };

constexpr std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  IoError() = default;
  IoError(IoErrorKind k, std::string m) : kind(k), message(std::move(m)) {}

  // The text a caller logs or wraps: the message alone, as the peer-facing
  // texts ("Too big packet", "decryption error") are meant to read.
  const std::string& to_string() const noexcept { return message; }

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError(kind, std::move(message)));
}

}  // namespace zeb_common
