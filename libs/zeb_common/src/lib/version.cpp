/*
 * Folds a version text into one integer for comparing. The text is cut at the first dash, the
 * dotted pieces before it are accumulated from left to right, and the piece after it is added at
 * the end.
 */
#include "libs/zeb_common/src/lib/version.hpp"

#include <charconv>

namespace zeb_common {
namespace {

// A signed decimal with an optional leading '+' or '-'; anything else,
// including an out-of-range value, is 0.
std::int64_t piece_value(std::string_view text) noexcept {
  // std::from_chars reads "-" but not "+", so the plus is removed here; without the second test
  // "+-5" would pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// Wrapping arithmetic on the unsigned twin: defined for every input.
std::uint64_t u(std::int64_t v) noexcept { return static_cast<std::uint64_t>(v); }

}  // namespace

std::int64_t version_to_number(std::string_view version) noexcept {
  std::string_view main_part = version;
  std::string_view suffix;
  bool has_suffix = false;
  if (auto dash = version.find('-'); dash != std::string_view::npos) {
    main_part = version.substr(0, dash);
    suffix = version.substr(dash + 1);
    // Text from a second dash on is ignored: "1.2-3-beta" counts as "1.2-3".
    if (auto second = suffix.find('-'); second != std::string_view::npos) suffix = suffix.substr(0, second);
    has_suffix = true;
  }

  std::uint64_t n = 0;
  std::int64_t last = 0;
  for (;;) {
    auto dot = main_part.find('.');
    last = piece_value(main_part.substr(0, dot));
    n = n * 1000u + u(last);
    if (dot == std::string_view::npos) break;
    main_part.remove_prefix(dot + 1);
  }
  // Swaps the last piece for ten times itself: "1.2" accumulates 1, then 1002, and ends as 1002 -
  // 2 + 20 = 1020.
  n = n - u(last) + u(last) * 10u;
  if (has_suffix) n += u(piece_value(suffix));
  return static_cast<std::int64_t>(n);
}

}  // namespace zeb_common
