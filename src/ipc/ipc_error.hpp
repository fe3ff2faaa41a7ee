#pragma once
// Local IPC operations fail with the project's one error type (kind, system
// error when there is one, complete message text).
#include "libs/platform/error.hpp"

namespace libquillmar::ipc {

using ErrorKind = sys::ErrorKind;
using IpcError = sys::Error;
using sys::error_kind_name;
using sys::error_kind_of;
using sys::os_error_text;

}  // namespace libquillmar::ipc
