/*
 * Looks up the account name of a uid, answering "Unknown" when there is no usable one.
 */
#include "libs/platform/user_name.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "libs/platform/utf8.hpp"

namespace sys {
namespace {

constexpr std::size_t PASSWD_BUFFER = 16384;

}  // namespace

std::string username_of(std::uint32_t uid) {
  std::vector<char> buffer(PASSWD_BUFFER);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name)
    return "Unknown";
  // The found strings lie in the local buffer, so the name is copied before the buffer goes away.
  std::string name = found->pw_name;
  if (name.empty() || !is_valid_utf8(name)) return "Unknown";
  return name;
}

std::string current_username() { return username_of(static_cast<std::uint32_t>(::geteuid())); }

}  // namespace sys
