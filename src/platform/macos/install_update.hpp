#pragma once
// The installation step of the auto-update: from a downloaded disk image to
// a running update transaction. The image is mounted, its application bundle
// copied into a private root-only directory, walked, checked for the
// installed bundle's signer and the announced version, the installed launchd
// property lists are backed up, and the transaction script is written next to
// the copy and started detached. The script alone does the rest.
//
// The logic lives in DmgInstaller with the paths, the tools and every
// neighbouring service injected; `install_dmg_update` runs one over the real
// ones.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/code_signature.hpp"
#include "libs/platform/error.hpp"
#include "libs/platform/process_runner.hpp"
#include "src/platform/macos/update_script.hpp"

namespace libquillmar::platform::macos {

inline constexpr char INSTALL_LOG_TARGET[] = "libquillmar::platform::macos";

// The environment the transaction script runs with, and nothing else.
inline constexpr char SCRIPT_PATH_ENV[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr char SCRIPT_LOCALE_ENV[] = "LC_ALL=C";

// Where the installed system lives; tests point these into a temporary root.
struct InstallPaths {
  std::string applications = "/Applications";
  std::string launch_agents = "/Library/LaunchAgents";
  std::string launch_daemons = "/Library/LaunchDaemons";
  std::string root_temp_template = "/tmp/.quillmarupdate-root-XXXXXX";
  std::string mount_template = "/tmp/.quillmarmount-XXXXXX";
};

struct InstallTools {
  std::string mktemp = "/usr/bin/mktemp";
  std::string hdiutil = "/usr/bin/hdiutil";
  std::string ditto = "/usr/bin/ditto";
  std::string plist_buddy = "/usr/libexec/PlistBuddy";
  std::string chmod = "/bin/chmod";
  // The script is started as `env -i PATH=... LC_ALL=C /bin/bash SCRIPT`:
  // env replaces itself with bash in the same process, so bash is the
  // detached group leader and sees only the fixed environment.
  std::string env = "/usr/bin/env";
  std::string bash = "/bin/bash";
};

// What the installation step uses of the rest of the service.
struct InstallServices {
  std::function<std::string()> app_name;  // APP_NAME, copied under its lock
  std::function<bool()> no_active_sessions;
  std::function<std::vector<std::uint32_t>()> gui_session_uids;
  std::function<void(std::chrono::nanoseconds)> sleep;
  // The staged bundle must be signed by the installed bundle's signer.
  std::function<std::expected<void, ::sys::SignatureError>(const std::filesystem::path& staged,
                                                           const std::filesystem::path& installed)>
      check_signature;
  std::function<sys::Result<std::string>(const UpdateScriptParams&)> render_script;
};

class DmgInstaller {
 public:
  DmgInstaller(InstallServices services, InstallPaths paths, InstallTools tools, ::sys::ProcessRunner& runner);

  // Success means only that the script was started; it is never waited for.
  sys::Result<void> install_dmg_update(const std::string& image_path, const std::string& expected_version);
  // On success the staged app (root temp dir + "/" + App + ".app") exists.
  sys::Result<void> mount_and_copy_dmg_app(const std::string& image_path, const std::string& root_temp_dir);
  // Every failure is ignored.
  void detach_dmg(const std::string& mount_dir);

 private:
  void remove_temp_dir(const std::string& dir, bool warn);

  InstallServices services_;
  InstallPaths paths_;
  InstallTools tools_;
  ::sys::ProcessRunner& runner_;
};

// Letters, digits, "-", "." and "_", at least one.
bool is_safe_app_name(std::string_view name);

// Walks a copied bundle: regular files and directories pass, set-id files,
// FIFOs, sockets and devices do not, and a symbolic link passes only inside
// a directory named "*.framework", only with a relative target and only when
// it resolves into that same framework. Called with no framework root at the
// top.
sys::Result<void> validate_update_bundle(const std::filesystem::path& path,
                                         const std::optional<std::filesystem::path>& framework_root);

// Copies an installed launchd property list (a regular file, never a link)
// to the backup path with its permission bits.
sys::Result<void> backup_installed_plist(const std::string& installed, const std::string& backup);

// The installation step over the real tools and services. The updater's own
// active-session check comes from the caller (the composition root), so that
// this step and the updater do not include each other.
sys::Result<void> install_dmg_update(const std::string& image_path, const std::string& expected_version,
                                     std::function<bool()> no_active_sessions);

}  // namespace libquillmar::platform::macos
