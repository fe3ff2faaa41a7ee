// The Linux host facts against what the kernel shows elsewhere (/proc and
// /sys), read-only.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "libs/platform/host_info.hpp"
#include "tests/support/temp_dir.hpp"

namespace {
// A file that cannot be opened gives an empty string rather than an error, since getline on a
// failed stream leaves the line empty. The newline that ends the kernel's text is dropped.
std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}
}  // namespace

TEST(LinuxHostInfo, AgreesWithProcAndSys) {
  auto host = sys::system_host_info();
  auto name = host->host_name();
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, first_line("/proc/sys/kernel/hostname"));

  auto user = host->effective_user_name();
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(*user, std::string(getpwuid(geteuid())->pw_name));

  auto addresses = host->link_layer_addresses();
  ASSERT_TRUE(addresses) << addresses.error().message;
  std::vector<std::string> ours, sys;
  for (const auto& m : *addresses) {
    // Six two-digit bytes and five colons make 17 characters, and the terminating zero makes 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    ours.emplace_back(text);
  }
  if (!std::filesystem::exists("/sys/class/net")) GTEST_SKIP() << "/sys/class/net is not mounted";
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::string addr = first_line(e.path() / "address");
    // Only an address of six bytes has 17 characters, so interfaces with an empty or longer one
    // are left out. Loopback's 00:00:00:00:00:00 passes and must be in the host's list too.
    if (addr.size() == 17) sys.push_back(addr);
  }
  // Neither listing promises an order, so both are sorted. Comparing vectors, not sets, makes
  // repeated addresses count.
  std::sort(ours.begin(), ours.end());
  std::sort(sys.begin(), sys.end());
  EXPECT_EQ(ours, sys);
}
