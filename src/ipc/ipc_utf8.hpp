#pragma once
// UTF-8 checks used where outside bytes become text (frame payloads, paths of
// other processes, command-line arguments).
#include "libs/platform/utf8.hpp"

namespace libquillmar::ipc {

using ::sys::is_valid_utf8;
using ::sys::utf8_lossy;

}  // namespace libquillmar::ipc
