#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), for paths and settings files that must be valid text.
#include "libs/platform/utf8.hpp"

namespace zeb_common::config {

using ::sys::is_valid_utf8;

}  // namespace zeb_common::config
