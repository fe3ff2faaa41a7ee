#pragma once
// UTF-8 checks used where outside bytes become text (frame payloads, paths of
// other processes, command-line arguments).
#include <string>
#include <string_view>

namespace libquillmar::ipc {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;
// The bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace libquillmar::ipc
