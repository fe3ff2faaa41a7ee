#pragma once
// The launchd definitions of the daemon and of the per-user agent: templates
// carried in the executable, filled for the running installation and written
// atomically to their system locations.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/platform/error.hpp"

namespace libquillmar::platform::macos {

// Bytes of an embedded resource ("daemon.plist", "agent.plist", ...).
std::optional<std::string_view> embedded_file(std::string_view name);

// The installed text of a template: the bundle identifier (when known), the
// lower-case application name and the application name replace the stock
// names. Every inserted value is XML-escaped; the daemon's "/bin/sh -c" command
// is single-quoted for the shell when it holds anything outside [A-Za-z0-9._/-].
std::string fill_plist_template(std::string_view tmpl, std::string_view app_name,
                                std::optional<std::string_view> bundle_identifier);

struct PlistPaths {
  std::string daemon;
  std::string agent;
};
// "/Library/LaunchDaemons/com.fenwold.<name>_service.plist" and the agent's,
// below `root` (empty for the real system).
PlistPaths plist_paths(std::string_view app_name, std::string_view root = {});

// Fills both templates, then writes the daemon file and then the agent file.
sys::Result<void> write_plists(std::string_view app_name, std::optional<std::string_view> bundle_identifier,
                               const PlistPaths& paths);
// The property-list mode: the built-in application name, no bundle identifier
// outside an application bundle, the system locations.
sys::Result<void> write_plists();

// Exclusive "<path>.tmp.<pid>", mode 0644, all bytes, synced, renamed over
// path. The error is the system's ("<message> (os error <n>)").
sys::Result<void> write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace libquillmar::platform::macos
