#pragma once
// The home directory of the user the process runs for, as the per-user
// configuration and log directories are derived from it.
#include <cstdint>
#include <optional>
#include <string>

namespace sys {

// The environment variable HOME when it is set and not empty; otherwise the
// home directory of the password-database entry of the real user id when that
// entry exists and names a non-empty directory; otherwise nothing.
std::optional<std::string> home_dir();

// The non-empty home directory of `uid`'s password-database entry.
std::optional<std::string> password_db_home_dir(std::uint32_t uid);

}  // namespace sys
