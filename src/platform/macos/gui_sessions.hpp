#pragma once
// Who is logged in graphically: the users the update must ask (and, later, the
// sessions its script restarts). Uid 0 stands for the login window.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/process_runner.hpp"

namespace libquillmar::platform::macos {

// The console owner as `ls <option> /dev/console` shows it; empty when unknown.
using ConsoleOwnerFn = std::function<std::string(std::string_view option)>;

struct GuiSessionTools {
  std::string who = "/usr/bin/who";
  std::string id = "/usr/bin/id";
  std::string launchctl = "/bin/launchctl";
};

// Finds the users with a graphical login session through the injected runner
// and console-owner probe.
class GuiSessionFinder {
 public:
  GuiSessionFinder(::sys::ProcessRunner& runner, ConsoleOwnerFn console_owner, GuiSessionTools tools = {});
  // Ascending, without duplicates, never empty.
  std::vector<std::uint32_t> gui_session_uids() const;

 private:
  bool has_gui_domain(std::uint32_t uid) const;
  ::sys::ProcessRunner& runner_;
  ConsoleOwnerFn console_owner_;
  GuiSessionTools tools_;
};

// One optional "+", then decimal digits only, fitting in 32 bits.
std::optional<std::uint32_t> parse_uid(std::string_view text);

// The process-wide finder over the real tools and the real console owner.
std::vector<std::uint32_t> gui_session_uids();

}  // namespace libquillmar::platform::macos
