/*
 * Walks bytes one utf8_step at a time to check, repair or explain them as UTF-8, and escapes text
 * for display. The three decoding functions share that step, so they agree on where a bad sequence
 * starts and ends. Each step is at least one byte long, so the loops end on any input.
 */
#include "libs/platform/utf8.hpp"

#include <fmt/format.h>

namespace sys {

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, i);
    if (step.valid)
      out.append(bytes.substr(i, step.length));
    else
      out.append(UTF8_REPLACEMENT);
    i += step.length;
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, i);
    if (!step.valid) {
      // For 'a' followed by E2 82 the input ends inside a three-byte sequence, giving "incomplete
      // utf-8 byte sequence from index 1".
      if (step.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, i);
    }
    i += step.length;
  }
  return std::nullopt;
}

std::string quoted_for_display(std::string_view text) {
  std::string out = "\"";
  // As unsigned char, UTF-8 bytes from 0x80 up fail the control test and pass through unchanged.
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + '"';
}

}  // namespace sys
