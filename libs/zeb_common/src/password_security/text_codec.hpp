#pragma once
// Text helpers of the stored-secret forms: strict standard base64 and UTF-8
// checks, counts and lossy conversion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeb_common::password_security {

// Standard alphabet with "+" "/" and "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: no foreign characters, padding required, nothing after it.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Every invalid sequence becomes U+FFFD (one replacement per maximal invalid
// prefix, as the usual lossy decoders do).
std::string lossy_utf8(std::span<const std::uint8_t> bytes);
// Unicode scalar values of a valid UTF-8 text (bytes that start a sequence).
std::size_t char_count(std::string_view text);

}  // namespace zeb_common::password_security
