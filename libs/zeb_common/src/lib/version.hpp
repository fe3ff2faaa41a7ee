#pragma once
#include <cstdint>
#include <string_view>

namespace zeb_common {

// One comparable integer for a dotted version with an optional "-" suffix:
// every dotted piece shifts the number by 1000, the last piece weighs ten
// times its value and the suffix is added ("1.4.2-3" gives 1004023).
// Accepts any text: a piece that is not a decimal number (or overflows a
// signed 64-bit integer) counts as 0; the arithmetic wraps.
std::int64_t version_to_number(std::string_view version) noexcept;

}  // namespace zeb_common
