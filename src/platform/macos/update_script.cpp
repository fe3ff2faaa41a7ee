/*
 * Turns an application name, a temporary directory and a list of user ids into the text of a shell
 * script. derive_update_script_params builds the values without judging them, and
 * fill_update_script puts them into a template after validate_update_script_params has accepted
 * them all. Validation checks three values by their form and compares the rest with a fresh
 * derivation, so a caller cannot slip in a path of its own. The FIELDS table drives both that
 * comparison and the placeholder lookup.
 */
#include "src/platform/macos/update_script.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "src/resources.hpp"

namespace libquillmar::platform::macos {
namespace {

constexpr std::string_view TEMP_DIR_PREFIX = "/tmp/.quillmarupdate-root-";
constexpr std::string_view OPEN = "{{";
constexpr std::string_view CLOSE = "}}";

// Plain ASCII ranges, so the process's locale cannot widen what is accepted.
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Letters, digits, "-", "." and "_" only; a leading "-" would read as an
// option and a leading "." gives "." and ".." path components.
bool app_name_ok(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Exactly what mktemp makes of the template: six letters or digits.
bool temp_dir_ok(std::string_view dir) {
  // With the total length checked first, the loop below sees exactly six characters.
  if (dir.size() != TEMP_DIR_PREFIX.size() + 6 || !dir.starts_with(TEMP_DIR_PREFIX)) return false;
  for (char c : dir.substr(TEMP_DIR_PREFIX.size())) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

// Canonical decimal 32-bit uids separated by one blank; the script splits the
// list into words, so nothing else may stand in it.
bool gui_uids_ok(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(' ', start);
    std::string_view word = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading, trailing or doubled blank shows up as an empty word. "0" passes but "007" does
    // not. Ten digits are enough for the largest uid, 4294967295, and keep the sum below far from
    // overflowing 64 bits.
    if (word.empty() || word.size() > 10 || (word.size() > 1 && word.front() == '0')) return false;
    std::uint64_t value = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xffffffffULL) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// No uids give an empty text, which gui_uids_ok refuses later; the error therefore comes from
// validation, not from here.
std::string join_uids(std::span<const std::uint32_t> uids) {
  std::string text;
  for (std::uint32_t uid : uids) {
    if (!text.empty()) text += ' ';
    text += std::to_string(uid);
  }
  return text;
}

using Field = std::pair<std::string_view, const std::string UpdateScriptParams::*>;
// Pairs each placeholder name with its member. A new member needs an entry here, or it is neither
// compared nor available to the template, and the array size must match the entries, since an
// unfilled slot would hold a null member pointer. The order decides which mismatch is reported
// first.
constexpr std::array<Field, 11> FIELDS{{
    {"agent_plist", &UpdateScriptParams::agent_plist},
    {"gui_uids", &UpdateScriptParams::gui_uids},
    {"agent_label", &UpdateScriptParams::agent_label},
    {"app_name", &UpdateScriptParams::app_name},
    {"daemon_label", &UpdateScriptParams::daemon_label},
    {"daemon_plist", &UpdateScriptParams::daemon_plist},
    {"temp_dir", &UpdateScriptParams::temp_dir},
    {"app_path", &UpdateScriptParams::app_path},
    {"daemon_plist_backup", &UpdateScriptParams::daemon_plist_backup},
    {"agent_plist_backup", &UpdateScriptParams::agent_plist_backup},
    {"staged_app", &UpdateScriptParams::staged_app},
}};

sys::Error refused(std::string_view field) {
  return {sys::ErrorKind::InvalidInput, fmt::format("[root-update] refusing update script parameter {}", field)};
}

}  // namespace

UpdateScriptParams derive_update_script_params(std::string_view app_name, std::string_view temp_dir,
                                               std::span<const std::uint32_t> gui_uids) {
  UpdateScriptParams p;
  p.agent_plist = fmt::format("/Library/LaunchAgents/com.fenwold.{}_server.plist", app_name);
  p.gui_uids = join_uids(gui_uids);
  p.agent_label = fmt::format("com.fenwold.{}_server", app_name);
  p.app_name = std::string(app_name);
  p.daemon_label = fmt::format("com.fenwold.{}_service", app_name);
  p.daemon_plist = fmt::format("/Library/LaunchDaemons/com.fenwold.{}_service.plist", app_name);
  p.temp_dir = std::string(temp_dir);
  p.app_path = fmt::format("/Applications/{}.app", app_name);
  p.daemon_plist_backup = fmt::format("{}/daemon_plist.bak", temp_dir);
  p.agent_plist_backup = fmt::format("{}/agent_plist.bak", temp_dir);
  p.staged_app = fmt::format("{}/{}.app", temp_dir, app_name);
  return p;
}

sys::Result<void> validate_update_script_params(const UpdateScriptParams& params) {
  if (!app_name_ok(params.app_name)) return sys::fail(refused("app_name"));
  if (!temp_dir_ok(params.temp_dir)) return sys::fail(refused("temp_dir"));
  if (!gui_uids_ok(params.gui_uids)) return sys::fail(refused("gui_uids"));
  // Every path and label must be exactly the one derived from the two
  // checked values above.
  const UpdateScriptParams expected = derive_update_script_params(params.app_name, params.temp_dir, {});
  for (const auto& [name, member] : FIELDS) {
    if (name == "gui_uids") continue;
    if (params.*member != expected.*member) return sys::fail(refused(name));
  }
  return {};
}

sys::Result<std::string> fill_update_script(std::string_view template_text, const UpdateScriptParams& params) {
  QM_TRY(validate_update_script_params(params));
  std::string out;
  out.reserve(template_text.size() + 4096);
  std::size_t pos = 0;
  // Values are appended to out and the search goes on in the template alone, so inserted text is
  // not searched for placeholders.
  while (true) {
    std::size_t open = template_text.find(OPEN, pos);
    if (open == std::string_view::npos) break;
    std::size_t close = template_text.find(CLOSE, open + OPEN.size());
    if (close == std::string_view::npos) {
      return sys::fail("[root-update] update script template has an unclosed placeholder");
    }
    // In "A={{app_name}};" open is 2 and close is 12, so the name is the 8 characters from 4, and
    // pos moves on to 14, the semicolon. The name must match exactly: blanks inside the braces
    // make it unknown.
    std::string_view name = template_text.substr(open + OPEN.size(), close - open - OPEN.size());
    const std::string* value = nullptr;
    for (const auto& [field, member] : FIELDS) {
      if (field == name) value = &(params.*member);
    }
    if (value == nullptr) {
      return sys::fail(fmt::format("[root-update] update script template has an unknown placeholder {}", name));
    }
    out.append(template_text.substr(pos, open - pos));
    out.append(*value);
    pos = close + CLOSE.size();
  }
  out.append(template_text.substr(pos));
  return out;
}

sys::Result<std::string> render_update_script(const UpdateScriptParams& params) {
  auto text = resources::find(UPDATE_SCRIPT_TEMPLATE);
  if (!text) return sys::fail("[root-update] update script template not found in embedded resources");
  return fill_update_script(*text, params);
}

}  // namespace libquillmar::platform::macos
