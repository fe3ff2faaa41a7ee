/*
 * Builds the set of uids with a graphical session from two sources, the login names printed by who
 * and the owner of the console. A name becomes a uid through id, and that uid is kept only if
 * launchctl can print a GUI domain for it. A tool that fails drops just the entries that depended
 * on it, so the search returns fewer uids rather than an error. The free function at the end
 * shares one finder across the process.
 */
#include "src/platform/macos/gui_sessions.hpp"

#include <set>

#include "src/platform/macos/console_owner.hpp"

namespace libquillmar::platform::macos {

std::optional<std::uint32_t> parse_uid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
    // "4294967295" passes and "4294967296" is refused.
    if (value > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

GuiSessionFinder::GuiSessionFinder(::sys::ProcessRunner& runner, ConsoleOwnerFn console_owner, GuiSessionTools tools)
    : runner_(runner), console_owner_(std::move(console_owner)), tools_(std::move(tools)) {}

bool GuiSessionFinder::has_gui_domain(std::uint32_t uid) const {
  auto out = runner_.run({tools_.launchctl, {"print", "gui/" + std::to_string(uid)}, std::nullopt});
  return out && out->status.success();
}

std::vector<std::uint32_t> GuiSessionFinder::gui_session_uids() const {
  std::set<std::uint32_t> uids;
  if (auto who = runner_.run({tools_.who, {}, std::nullopt})) {
    std::string text = ::sys::utf8_lossy(who->stdout_bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = ::sys::trim_ascii(line);
      std::string_view name = line.substr(0, line.find_first_of(" \t\n\r\f\v"));
      if (name.empty()) continue;
      // "--" ends the options, so a login name can never be taken for one.
      auto id = runner_.run({tools_.id, {"-u", "--", std::string(name)}, std::nullopt});
      if (!id) continue;
      // The exit status of id is not looked at; output that is not a plain number, including none,
      // fails the parse and skips the name.
      auto uid = parse_uid(::sys::trim_ascii(::sys::utf8_lossy(id->stdout_bytes)));
      if (!uid) continue;
      // A login without a GUI domain, such as a remote shell, is left out here. The set absorbs a
      // user listed on several terminals.
      if (has_gui_domain(*uid)) uids.insert(*uid);
    }
  }
  if (console_owner_) {
    if (auto owner = parse_uid(console_owner_("-n"))) {
      // Uid 0 is accepted without asking launchctl, as it stands for the login window and not for
      // a user's session.
      if (*owner == 0 || has_gui_domain(*owner)) uids.insert(*owner);
    }
  }
  if (uids.empty()) uids.insert(0);
  return {uids.begin(), uids.end()};
}

}  // namespace libquillmar::platform::macos

namespace libquillmar::platform::macos {

std::vector<std::uint32_t> gui_session_uids() {
  // Initialised once even with concurrent first callers, and never destroyed.
  static const GuiSessionFinder* finder =
      new GuiSessionFinder(::sys::real_process_runner(), [](std::string_view option) { return console_owner(option); });
  return finder->gui_session_uids();
}

}  // namespace libquillmar::platform::macos
