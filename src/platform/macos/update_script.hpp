#pragma once
// The update transaction script: the eleven values filled into the embedded
// template "update_script.sh", and the filler that checks every value before
// it lets one into the shell text.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "libs/platform/error.hpp"

namespace libquillmar::platform::macos {

// Name of the embedded template in resources/.
inline constexpr std::string_view UPDATE_SCRIPT_TEMPLATE = "update_script.sh";

// In the order of their first appearance in the script text.
struct UpdateScriptParams {
  std::string agent_plist;          // "/Library/LaunchAgents/com.fenwold.<App>_server.plist"
  std::string gui_uids;             // decimal uids separated by one blank, never empty
  std::string agent_label;          // "com.fenwold.<App>_server"
  std::string app_name;             // App
  std::string daemon_label;         // "com.fenwold.<App>_service"
  std::string daemon_plist;         // "/Library/LaunchDaemons/com.fenwold.<App>_service.plist"
  std::string temp_dir;             // "/tmp/.quillmarupdate-root-XXXXXX"
  std::string app_path;             // "/Applications/<App>.app"
  std::string daemon_plist_backup;  // "<temp_dir>/daemon_plist.bak"
  std::string agent_plist_backup;   // "<temp_dir>/agent_plist.bak"
  std::string staged_app;           // "<temp_dir>/<App>.app"
};

// The values derived from the application name, the root temp dir and the
// uids of the graphical sessions. Not checked here: the filler checks.
UpdateScriptParams derive_update_script_params(std::string_view app_name, std::string_view temp_dir,
                                               std::span<const std::uint32_t> gui_uids);

// Checks every value (application name rule, the mktemp form of the temp dir,
// the uid list, every path exactly the derived one); the error names the
// first value refused.
sys::Result<void> validate_update_script_params(const UpdateScriptParams& params);

// Fills a template text; fails on a refused value or an unknown placeholder.
sys::Result<std::string> fill_update_script(std::string_view template_text, const UpdateScriptParams& params);

// Fills the embedded template.
sys::Result<std::string> render_update_script(const UpdateScriptParams& params);

}  // namespace libquillmar::platform::macos
