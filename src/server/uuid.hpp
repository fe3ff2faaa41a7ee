#pragma once
// 16-byte UUIDs as the switch-sides bookkeeping keeps them: random (version 4)
// creation, the hyphenated lower-case text, and reading any standard text form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libquillmar::server {

using Uuid = std::array<std::uint8_t, 16>;

// A random version-4 (variant 1) UUID.
Uuid new_v4_uuid();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, 36 characters.
std::string uuid_text(const Uuid& uuid);

// Reads the hyphenated form, 32 plain hexadecimal digits, the hyphenated form
// in braces, or the hyphenated form after "urn:uuid:"; hexadecimal digits in
// either case. Nothing for any other text.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace libquillmar::server
