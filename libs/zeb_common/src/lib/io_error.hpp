#pragma once
// The error value of every transport operation is the project's one error
// type; the transport uses the kinds InvalidInput, InvalidData, TimedOut,
// BrokenPipe, WriteZero and Other, and its messages are the peer-facing texts
// ("Too big packet", "decryption error").
#include <string>
#include <string_view>

#include "libs/platform/error.hpp"

namespace zeb_common {

using IoErrorKind = sys::ErrorKind;
using IoError = sys::Error;

inline std::string_view io_error_kind_name(IoErrorKind kind) noexcept { return sys::error_kind_name(kind); }

template <class T>
using IoResult = sys::Result<T>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message) {
  return sys::fail(kind, std::move(message));
}

}  // namespace zeb_common
