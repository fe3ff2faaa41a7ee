#include "src/platform/macos/install_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "libs/platform/unique_fd.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/config/settings_file.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/platform/macos/gui_sessions.hpp"

namespace libquillmar::platform::macos {
namespace fs = std::filesystem;
using ::sys::ProcessOutput;
using ::sys::ProcessRequest;
using ::sys::UniqueFd;

namespace {

// Keeps the numeric code beside a readable text, for example "/a/b: No such file or directory" for
// ENOENT.
sys::Error os_error(const std::string& path, int err) {
  return sys::Error::with_os(std::error_code(err, std::system_category()),
                             fmt::format("{}: {}", path, std::strerror(err)));
}

std::string trimmed(std::string_view bytes) { return std::string(::sys::trim_ascii(bytes)); }

// The path's last component, when it is a normal one ("." and ".." are not).
std::optional<std::string> normal_name(const fs::path& path) {
  // filename() is empty for a path that ends in a separator, so such a path has no normal name
  // either.
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

bool names_framework(const fs::path& child) {
  auto name = normal_name(child);
  // ".framework" is itself 10 characters long, so a directory with exactly that name counts. A
  // name that is not valid UTF-8 does not.
  return name && !::sys::utf8_error(*name) && name->size() >= 10 && name->ends_with(".framework");
}

// Whether a relative link in `folder`, itself `root` or below it, stays
// within `root` at every step of its target, worked out from the names alone:
// nothing on the live file system takes part, so no link elsewhere (one a
// local user could change after the swap) can bring the way back inside. A
// ".." may only lead the target: behind a name it would go up from wherever
// that name leads when it is a link, which the names alone cannot tell.
bool stays_within(const fs::path& folder, const fs::path& target, const fs::path& root) {
  std::size_t depth = 0;  // names of `folder` below `root`
  for (const auto& part : folder.lexically_relative(root)) {
    if (part == "..") return false;
    if (!part.empty() && part != ".") ++depth;
  }
  bool named = false;
  for (const auto& part : target) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (named || depth == 0) return false;
      --depth;
      continue;
    }
    named = true;
    ++depth;
  }
  return true;
}

sys::Result<void> check_framework_link(const fs::path& link, const fs::path& root) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return sys::fail_os(ec, fmt::format("{}: {}", link.string(), ec.message()));
  // An absolute target does not move with the bundle: at best it names the
  // staging directory, gone after the swap and free for anyone to create.
  if (target.is_absolute()) return sys::fail("[root-update] symlink in update bundle: " + link.string());
  const fs::path folder = link.parent_path();
  if (!stays_within(folder, target, root)) {
    return sys::fail("[root-update] symlink in update bundle: " + link.string());
  }
  // A dangling link fails too. Following it goes by names of the bundle
  // alone: every link on the way is one this walk checks as well.
  const fs::path joined = folder / target;
  struct stat st {};
  if (::stat(joined.c_str(), &st) != 0) return sys::fail(os_error(joined.string(), errno));
  return {};
}

}  // namespace

bool is_safe_app_name(std::string_view name) {
  // all_of is true for an empty range, hence the separate test. The name is pasted into paths and
  // launchd labels, so a slash, a space or a quote is refused.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Recurses depth first and returns the first error. `framework_root` is the nearest enclosing
// framework directory, or nothing outside one.
sys::Result<void> validate_update_bundle(const fs::path& path, const std::optional<fs::path>& framework_root) {
  struct stat st {};
  // lstat describes a link itself, so links reach their own branch below and are never walked
  // through.
  if (::lstat(path.c_str(), &st) != 0) return sys::fail(os_error(path.string(), errno));
  if (S_ISREG(st.st_mode)) {
    // Such a file would keep its bits once the transaction gives the bundle to root.
    if (st.st_mode & (S_ISUID | S_ISGID))
      return sys::fail("[root-update] set-id file in update bundle: " + path.string());
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return sys::fail_os(ec, fmt::format("{}: {}", path.string(), ec.message()));
    // A failing increment sets `ec` and turns the iterator into the end iterator. The loop then
    // ends as if complete, and only the check after it tells a read error from a finished
    // directory.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      fs::path child = path / it->path().filename();
      // Only a real directory becomes a framework root: a link named
      // "X.framework" would otherwise be the root of itself and could point
      // anywhere.
      struct stat child_st {};
      // If this lstat fails the child just keeps the outer root; the recursive call repeats the
      // lstat and reports the error.
      bool framework_dir =
          names_framework(child) && ::lstat(child.c_str(), &child_st) == 0 && S_ISDIR(child_st.st_mode);
      // A framework nested in another replaces the outer root, so links in the inner one must stay
      // within the inner one.
      std::optional<fs::path> root = framework_dir ? std::optional<fs::path>(child) : framework_root;
      QM_TRY(validate_update_bundle(child, root));
    }
    if (ec) return sys::fail_os(ec, fmt::format("{}: {}", path.string(), ec.message()));
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    if (!framework_root) return sys::fail("[root-update] symlink outside framework: " + path.string());
    return check_framework_link(path, *framework_root);
  }
  return sys::fail("[root-update] unsupported file in update bundle: " + path.string());
}

// Needs an existing plist, as the caller treats a missing one as a reason to stop. An older backup
// at the target path is overwritten.
sys::Result<void> backup_installed_plist(const std::string& installed, const std::string& backup) {
  struct stat st {};
  if (::lstat(installed.c_str(), &st) != 0) {
    if (errno == ENOENT) return sys::fail("[root-update] required installed plist is missing: " + installed);
    return sys::fail(os_error(installed, errno));
  }
  if (!S_ISREG(st.st_mode)) return sys::fail("[root-update] plist is not a regular file: " + installed);
  // Opened without following links and checked again on the descriptor, so
  // a link swapped in after the lstat is never read.
  UniqueFd in(::open(installed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) {
    if (errno == ELOOP) return sys::fail("[root-update] plist is not a regular file: " + installed);
    return sys::fail(os_error(installed, errno));
  }
  if (::fstat(in.get(), &st) != 0) return sys::fail(os_error(installed, errno));
  if (!S_ISREG(st.st_mode)) return sys::fail("[root-update] plist is not a regular file: " + installed);
  // Taken from the open descriptor, so the mode belongs to the same file as the bytes read below.
  const mode_t bits = st.st_mode & 07777;
  UniqueFd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, bits));
  if (!out.valid()) return sys::fail(os_error(backup, errno));
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(in.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return sys::fail(os_error(installed, errno));
    if (got == 0) break;
    if (auto w = zeb_common::config::write_all_fd(out.get(), std::string_view(buf, static_cast<std::size_t>(got)));
        !w) {
      return sys::fail_os(w.error(), fmt::format("{}: {}", backup, w.error().message()));
    }
  }
  // The mode given to open is cut by the umask and ignored for an existing file, so the exact bits
  // are set here.
  if (::fchmod(out.get(), bits) != 0) return sys::fail(os_error(backup, errno));
  // Closed by hand because the destructor could not report a failure, and some write errors show
  // up only at close. release() keeps the descriptor from being closed twice.
  if (::close(out.release()) != 0) return sys::fail(os_error(backup, errno));
  return {};
}

DmgInstaller::DmgInstaller(InstallServices services, InstallPaths paths, InstallTools tools,
                           ::sys::ProcessRunner& runner)
    : services_(std::move(services)), paths_(std::move(paths)), tools_(std::move(tools)), runner_(runner) {}

// A failed removal is logged at most, so the caller's own error remains the one returned.
void DmgInstaller::remove_temp_dir(const std::string& dir, bool warn) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && warn)
    zeb_common::log::warn(INSTALL_LOG_TARGET, "[root-update] Failed to remove temp dir {}: {}", dir, ec.message());
}

// rmdir removes only an empty directory, so if the detach fails the mounted volume's files are
// left alone.
void DmgInstaller::detach_dmg(const std::string& mount_dir) {
  (void)runner_.run({tools_.hdiutil, {"detach", mount_dir, "-force"}, std::nullopt});
  (void)::rmdir(mount_dir.c_str());
}

sys::Result<void> DmgInstaller::mount_and_copy_dmg_app(const std::string& image_path,
                                                       const std::string& root_temp_dir) {
  auto made = QM_TRY(runner_.run({tools_.mktemp, {"-d", paths_.mount_template}, std::nullopt}));
  if (!made.status.success()) return sys::fail("Failed to create a private DMG mount directory");
  // The directory name comes from the tool's output, so it is checked as text and stripped of its
  // newline before it is used as a path.
  if (auto bad = ::sys::utf8_error(made.stdout_bytes)) return sys::fail("Invalid DMG mount directory: " + *bad);
  const std::string mount_dir = trimmed(made.stdout_bytes);
  if (mount_dir.empty()) return sys::fail("Failed to create a private DMG mount directory");

  auto attached = QM_TRY(
      runner_.run({tools_.hdiutil, {"attach", "-nobrowse", "-mountpoint", mount_dir, image_path}, std::nullopt}));
  // Nothing is mounted in this case, so only the empty mount directory has to go.
  if (!attached.status.success()) {
    (void)::rmdir(mount_dir.c_str());
    return sys::fail(fmt::format("Failed to attach DMG image at {}: {}", image_path, attached.status.description()));
  }

  // Wrapped in a lambda so that each early return inside, including those of QM_TRY, still leads
  // to the detach below.
  auto copy = [&]() -> sys::Result<void> {
    const std::string app = services_.app_name();
    const std::string source = mount_dir + "/" + app + ".app";
    const std::string destination = root_temp_dir + "/" + app + ".app";
    auto copied = QM_TRY(runner_.run({tools_.ditto, {source, destination}, std::nullopt}));
    if (!copied.status.success()) {
      return sys::fail(fmt::format("Failed to copy application from {} to {}: {}", source, destination,
                                   copied.status.description()));
    }
    struct stat st {};
    // The exit status of ditto is not taken as enough; later steps need the bundle to be there.
    if (::stat(destination.c_str(), &st) != 0) {
      return sys::fail("Copy operation failed - destination not found at " + destination);
    }
    return {};
  };
  auto result = copy();
  detach_dmg(mount_dir);
  return result;
}

sys::Result<void> DmgInstaller::install_dmg_update(const std::string& image_path, const std::string& expected_version) {
  const std::string app = services_.app_name();
  // Comes first because the name becomes part of each path and label built below.
  if (!is_safe_app_name(app)) return sys::fail("[root-update] unsafe application name");
  const std::string app_path = paths_.applications + "/" + app + ".app";

  auto made = QM_TRY(runner_.run({tools_.mktemp, {"-d", paths_.root_temp_template}, std::nullopt}));
  if (auto bad = ::sys::utf8_error(made.stdout_bytes)) return sys::fail("[root-update] mktemp output error: " + *bad);
  const std::string temp_dir = trimmed(made.stdout_bytes);
  // The status of mktemp is not consulted here; a run that printed no name counts as the failure.
  if (temp_dir.empty()) return sys::fail("[root-update] Failed to create temp directory");
  // Only an interrupted call is repeated. Mode 0700 shuts out other users before anything is
  // copied in.
  while (::chmod(temp_dir.c_str(), 0700) != 0) {
    if (errno != EINTR) return sys::fail(os_error(temp_dir, errno));
  }

  const std::string agent_plist = paths_.launch_agents + "/com.fenwold." + app + "_server.plist";
  const std::string daemon_plist = paths_.launch_daemons + "/com.fenwold." + app + "_service.plist";
  zeb_common::log::info(INSTALL_LOG_TARGET, "[root-update] Starting silent root update from {}", image_path);

  if (!services_.no_active_sessions()) return sys::fail("[root-update] Active session detected, deferring update.");
  struct stat st {};
  if (::stat(temp_dir.c_str(), &st) != 0) return sys::fail("[root-update] Temp directory does not exist: " + temp_dir);

  QM_TRY(mount_and_copy_dmg_app(image_path, temp_dir));
  const std::string staged_app = temp_dir + "/" + app + ".app";
  zeb_common::log::info(INSTALL_LOG_TARGET, "[root-update] DMG extracted to {}", staged_app);

  // Done before any tool reads the staged files, so the signature check and PlistBuddy meet only a
  // bundle whose links and file types have passed.
  QM_TRY(validate_update_bundle(staged_app, std::nullopt));

  // Downloaded code is trusted only when the installed bundle's signer made it.
  if (auto signed_ok = services_.check_signature(staged_app, app_path); !signed_ok) {
    remove_temp_dir(temp_dir, true);
    const auto& e = signed_ok.error();
    // The first kind concerns the application already installed, the other two the staged copy;
    // each gets its own text so the log shows which side to look at.
    switch (e.kind) {
      case ::sys::SignatureError::Kind::InstalledInvalid:
        return sys::fail("[root-update] installed application has no valid signature, refusing every update: " +
                         e.message);
      case ::sys::SignatureError::Kind::StagedInvalid:
        return sys::fail("[root-update] update bundle signature is invalid: " + e.message);
      case ::sys::SignatureError::Kind::OtherSigner:
        return sys::fail("[root-update] update bundle is not signed by the installed application's signer: " +
                         e.message);
    }
  }

  // A message text or an error of a tool run.
  auto version_error = [&](auto error) {
    remove_temp_dir(temp_dir, true);
    return sys::fail(std::move(error));
  };
  auto printed = runner_.run({tools_.plist_buddy,
                              {"-c", "Print :CFBundleShortVersionString", staged_app + "/Contents/Info.plist"},
                              std::nullopt});
  if (!printed) return version_error(std::move(printed).error());
  if (!printed->status.success()) {
    return version_error("[root-update] failed to read staged bundle version: " +
                         trimmed(::sys::utf8_lossy(printed->stderr_bytes)));
  }
  if (auto bad = ::sys::utf8_error(printed->stdout_bytes)) {
    return version_error("[root-update] staged bundle version is not UTF-8: " + *bad);
  }
  // The printed value ends in a newline; without the trim "1.4.2\n" would never equal "1.4.2".
  const std::string found = trimmed(printed->stdout_bytes);
  if (found.empty()) return version_error("[root-update] staged bundle version is empty");
  // Compared as text, not as numbers: "1.4" and "1.4.0" are a mismatch.
  if (found != expected_version) {
    return version_error(
        fmt::format("[root-update] staged bundle version mismatch: expected {}, found {}", expected_version, found));
  }

  // Either path may hold the remains of an earlier update, so the run stops instead of overwriting
  // them. lstat also finds a dangling link, and only ENOENT counts as absent.
  for (const std::string& leftover : {app_path + ".bak", app_path + ".failed-update"}) {
    if (::lstat(leftover.c_str(), &st) == 0) {
      remove_temp_dir(temp_dir, false);
      return sys::fail("[root-update] stale application recovery path requires inspection: " + leftover);
    }
    if (errno != ENOENT) {
      // Built before the cleanup, whose own system calls could change errno.
      sys::Error err = os_error(leftover, errno);
      remove_temp_dir(temp_dir, false);
      return sys::fail(std::move(err));
    }
  }

  const std::string daemon_backup = temp_dir + "/daemon_plist.bak";
  const std::string agent_backup = temp_dir + "/agent_plist.bak";
  // Both copies must exist before the script starts, since it is handed their paths.
  QM_TRY(backup_installed_plist(daemon_plist, daemon_backup));
  QM_TRY(backup_installed_plist(agent_plist, agent_backup));

  const std::string staged_service = staged_app + "/Contents/MacOS/service";
  if (::stat(staged_service.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return sys::fail("[root-update] staged service binary is missing: " + staged_service);
  }

  // Mounting, copying and checking can take a while, so the answer from the start may be out of
  // date.
  if (!services_.no_active_sessions()) {
    remove_temp_dir(temp_dir, false);
    return sys::fail("[root-update] Active session detected after extraction, deferring update.");
  }
  // The pause gives a session that is just beginning time to show up in the next check.
  services_.sleep(std::chrono::seconds(3));
  if (!services_.no_active_sessions()) return sys::fail("[root-update] active session started before update launch");

  // Kept for comparison just before launch. The script gets the same list as text: uids 0 and 501
  // become "0 501", with no leading space.
  const std::vector<std::uint32_t> first = services_.gui_session_uids();
  std::string uid_text;
  for (auto uid : first) uid_text += (uid_text.empty() ? "" : " ") + std::to_string(uid);

  UpdateScriptParams params{
      .agent_plist = agent_plist,
      .gui_uids = uid_text,
      .agent_label = "com.fenwold." + app + "_server",
      .app_name = app,
      .daemon_label = "com.fenwold." + app + "_service",
      .daemon_plist = daemon_plist,
      .temp_dir = temp_dir,
      .app_path = app_path,
      .daemon_plist_backup = daemon_backup,
      .agent_plist_backup = agent_backup,
      .staged_app = staged_app,
  };
  const std::string script_path = temp_dir + "/quillmar_update.sh";
  auto text = QM_TRY(services_.render_script(params));

  {
    // O_EXCL insists on creating the file, so nothing already at this path is reused. The mode has
    // no execute bit; chmod adds it once the content is complete.
    UniqueFd fd(::open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return sys::fail(os_error(script_path, errno));
    if (auto w = zeb_common::config::write_all_fd(fd.get(), text); !w) {
      return sys::fail_os(w.error(), fmt::format("{}: {}", script_path, w.error().message()));
    }
    // Closed before the launch so that bash reads a finished file, and a late write error stops
    // the update.
    if (::close(fd.release()) != 0) return sys::fail(os_error(script_path, errno));
  }

  auto chmodded = QM_TRY(runner_.run({tools_.chmod, {"+x", script_path}, std::nullopt}));
  if (!chmodded.status.success()) {
    return sys::fail("[root-update] failed to make update script executable: " + chmodded.status.description());
  }

  // The list is already written into the script, so a login or logout since then would make it
  // wrong. Comparing the vectors directly works because both are sorted and free of duplicates.
  if (services_.gui_session_uids() != first) {
    return sys::fail("[root-update] GUI session set changed before update launch");
  }
  // Asked last, as close to the launch as possible, because rendering and writing the script took
  // time too.
  if (!services_.no_active_sessions()) return sys::fail("[root-update] active session started before update launch");

  // From here on the temp directory has to stay: the running script, the staged app and the
  // backups are all in it. An error returned here means that the script could not be started.
  QM_TRY(runner_.start_detached(tools_.env, {"-i", SCRIPT_PATH_ENV, SCRIPT_LOCALE_ENV, tools_.bash, script_path}));
  zeb_common::log::info(INSTALL_LOG_TARGET, "[root-update] Update script launched.");
  return {};
}

sys::Result<void> install_dmg_update(const std::string& image_path, const std::string& expected_version,
                                     std::function<bool()> no_active_sessions) {
  InstallServices s;
  s.app_name = [] { return zeb_common::config::app_name_global().get(); };
  s.no_active_sessions = std::move(no_active_sessions);
  s.gui_session_uids = [] { return gui_session_uids(); };
  s.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  s.check_signature = [](const fs::path& staged, const fs::path& installed) {
    return ::sys::check_same_signer(staged, installed);
  };
  s.render_script = [](const UpdateScriptParams& p) { return render_update_script(p); };
  // The installer can be a local object because its work ends once the script has been started;
  // the detached process needs nothing from it.
  DmgInstaller installer(std::move(s), InstallPaths{}, InstallTools{}, ::sys::real_process_runner());
  return installer.install_dmg_update(image_path, expected_version);
}

}  // namespace libquillmar::platform::macos
