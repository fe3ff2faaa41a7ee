#pragma once
// The login name of a user, as the service logs it and reports it to its
// clients.
#include <cstdint>
#include <string>

namespace sys {

// The login name of `uid`, or "Unknown" (no entry, empty or not UTF-8).
std::string username_of(std::uint32_t uid);
// The login name of the effective user, or "Unknown".
std::string current_username();

}  // namespace sys
