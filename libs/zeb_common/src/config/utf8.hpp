#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), for paths and settings files that must be valid text.
#include <string_view>

namespace zeb_common::config {

bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace zeb_common::config
