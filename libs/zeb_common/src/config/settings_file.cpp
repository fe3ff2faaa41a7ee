/*
 * Reads and writes the settings files and converts the two records to and from TOML. A store
 * writes a temporary file beside the target, syncs it and renames it over the target, so readers
 * find either the old text or the whole new one. Failed loads are sorted by whether a file was
 * really there; such a file can be copied to an ".unreadable" name before it is replaced. The set
 * of paths already copied is shared by the whole process under a mutex. Temporary names carry the
 * writer's process id, which lets later stores remove what a dead process left.
 */
#include "libs/zeb_common/src/config/settings_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>

#include "libs/platform/process_info.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/config/toml_codec.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace zeb_common::config {
namespace {

constexpr std::string_view kTarget = "zeb_common::config";
constexpr std::size_t kMaxWriteChunk = 2147483646;  // 2^31 - 2, like the system's own limit

// A write that returns 0 sets no errno, so this condition needs an error category of its own.
class WriteZeroCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "write_zero"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

std::error_code errno_code(int e) { return {e, std::system_category()}; }

SettingsFileError system_error(SettingsFileError::Kind kind, int e) { return {kind, errno_code(e), {}}; }

// Device and inode identify the file, and size and modification time reveal a change to it. The
// time is one number of nanoseconds: 5 s and 7 ns become 5000000007.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// mkdir -p with 0700 for every directory it creates.
std::expected<void, std::error_code> make_directories_0700(const std::filesystem::path& dir) {
  // An empty path is the parent of a bare file name, meaning the current directory, so there is
  // nothing to create.
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int e = errno;
  // Missing parents are created only after the system reports ENOENT, and the comparison with the
  // parent ends the recursion at the root.
  if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    QM_TRY(make_directories_0700(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    e = errno;
  }
  // The mkdir may have failed because the directory exists or another process has just made it.
  // Both are fine, as is a link to a directory, since stat follows links. The permissions of an
  // existing directory are left alone; in other cases the mkdir error is returned.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(errno_code(e));
}

}  // namespace

// The text leaves out the system error code; callers that need the cause must read `system`.
std::string SettingsFileError::display() const {
  switch (kind) {
    case Kind::BadTomlData: return "Bad TOML data";
    case Kind::DirectoryCreationFailed: return "Failed to create directory";
    case Kind::GeneralLoadError: return "Failed to load configuration file";
    case Kind::BadConfigDirectory: return "Bad configuration directory: " + detail;
    case Kind::SerializeTomlError: return "Failed to serialize configuration data into TOML";
    case Kind::WriteConfigurationFileError: return "Failed to write configuration file";
    case Kind::ReadConfigurationFileError: return "Failed to read configuration file";
    case Kind::OpenConfigurationFileError: return "Failed to open configuration file";
    case Kind::SetPermissionsFileError: return "Failed to set configuration file permissions";
  }
  return "Unknown settings file error";
}

std::error_code write_zero_error() {
  // Error categories compare by address and an error_code refers to its category, so there is one
  // instance and it is never destroyed.
  static const auto* category = new WriteZeroCategory;
  return {1, *category};
}

// Repeats the call until everything is written: if 4 of 10 bytes are accepted, the next call gets
// the remaining 6. On an error, part of the bytes may already have been written. The call is
// passed in and must behave like write(2), with a negative result and errno on failure.
std::expected<void, std::error_code> write_all_with(const WriteCall& write, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t chunk = std::min(bytes.size(), kMaxWriteChunk);
    ssize_t written = write(bytes.data(), chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code(errno));
    }
    // Retrying after a zero result could loop forever without progress.
    if (written == 0) return std::unexpected(write_zero_error());
    // The limit guards against a call that claims more than it was given, since removing more than
    // the view holds is undefined.
    bytes.remove_prefix(std::min(static_cast<std::size_t>(written), chunk));
  }
  return {};
}

std::expected<void, std::error_code> write_all_fd(int fd, std::string_view bytes) {
  return write_all_with([fd](const char* data, std::size_t size) { return ::write(fd, data, size); }, bytes);
}

std::expected<void, std::error_code> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  return write_all_fd(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace detail {

// A failure to open is a GeneralLoadError and one after that a ReadConfigurationFileError.
// failed_on_a_file relies on this difference to tell a missing file from a bad one.
std::expected<std::string, SettingsFileError> read_settings_text(const std::filesystem::path& path, FileStamp* stamp) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(system_error(SettingsFileError::Kind::GeneralLoadError, errno));
  // The stamp is taken from the open descriptor, so it belongs to the file being read even if the
  // path is replaced meanwhile. It is taken before the read, so a write during the read does not
  // get its newer time recorded as already seen.
  if (stamp) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(system_error(SettingsFileError::Kind::ReadConfigurationFileError, e));
    }
    *stamp = stamp_of(st);
  }

  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(system_error(SettingsFileError::Kind::ReadConfigurationFileError, e));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Invalid UTF-8 has no system error of its own, so EILSEQ stands for it.
  if (!sys::is_valid_utf8(text)) {
    return std::unexpected(system_error(SettingsFileError::Kind::ReadConfigurationFileError, EILSEQ));
  }
  return text;
}

std::expected<void, SettingsFileError> prepare_directory(const std::filesystem::path& target) {
  // The path "/" has no file name to write to and is refused. "/a.toml" and "a.toml" pass, and
  // their directories normally exist already.
  if (target.empty() || target.relative_path().empty()) {
    return std::unexpected(
        SettingsFileError{SettingsFileError::Kind::BadConfigDirectory, {}, target.string() + " is a root or prefix"});
  }
  if (auto made = make_directories_0700(target.parent_path()); !made) {
    return std::unexpected(SettingsFileError{SettingsFileError::Kind::DirectoryCreationFailed, made.error(), {}});
  }
  return {};
}

namespace {

// The paths whose unreadable file this process has kept (once each).
struct KeptUnreadable {
  std::mutex mutex;
  std::set<std::string> paths;
};
KeptUnreadable& kept_unreadable() {
  static auto* kept = new KeptUnreadable;
  return *kept;
}

// Takes the mutex itself, so it must not be called with it held; keep_unreadable therefore looks
// into the set directly.
bool was_kept(const std::filesystem::path& path) {
  auto& kept = kept_unreadable();
  std::lock_guard lock(kept.mutex);
  return kept.paths.contains(path.string());
}

// The file's bytes as they are, valid UTF-8 or not.
std::expected<std::string, SettingsFileError> read_raw(const std::filesystem::path& path) {
  // read_settings_text cannot serve here: it rejects invalid UTF-8, which may be the very reason
  // for keeping the file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(system_error(SettingsFileError::Kind::GeneralLoadError, errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(system_error(SettingsFileError::Kind::ReadConfigurationFileError, e));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// Tells whether something worth keeping may lie at the path. A missing file or a parent that is
// not a directory means no. So does a directory at the path itself, which can be opened for
// reading but then fails to read with EISDIR. Other failures, such as denied access or bad TOML,
// count as yes.
bool failed_on_a_file(const SettingsFileError& error) {
  using Kind = SettingsFileError::Kind;
  if (error.kind == Kind::GeneralLoadError) {
    return error.system != std::errc::no_such_file_or_directory && error.system != std::errc::not_a_directory;
  }
  return !(error.kind == Kind::ReadConfigurationFileError && error.system == std::errc::is_a_directory);
}

void log_load_failure(const std::filesystem::path& path, const SettingsFileError& error) {
  // A file that does not exist yet is the normal state before the first store, so it is not
  // logged.
  if (error.kind == SettingsFileError::Kind::GeneralLoadError && error.system == std::errc::no_such_file_or_directory) {
    return;
  }
  if (!failed_on_a_file(error)) {
    log::error(kTarget, "Failed to load config '{}': {}", path.string(), error.display());
  } else if (was_kept(path)) {
    log::error(kTarget, "Failed to load config '{}': {} (the next store replaces it; '{}' keeps the one found earlier)",
               path.string(), error.display(), unreadable_path(path).string());
  } else {
    log::error(kTarget, "Failed to load config '{}': {} (kept as '{}' before the next store replaces it)",
               path.string(), error.display(), unreadable_path(path).string());
  }
}

// Success means the target may be replaced, either because its content is now kept or because
// there was no file to keep. On an error the caller must leave the target alone, or its only copy
// would be lost.
std::expected<void, SettingsFileError> keep_unreadable(const std::filesystem::path& target,
                                                       const SettingsFileError& failure) {
  if (!failed_on_a_file(failure)) return {};
  auto& kept = kept_unreadable();
  // Held through the whole copy, so two threads cannot both keep the same path, the second one
  // copying what has already been replaced.
  std::lock_guard lock(kept.mutex);
  // One copy per path and process: a later failure must not overwrite the content that was found
  // first.
  if (kept.paths.contains(target.string())) return {};
  const std::filesystem::path copy = unreadable_path(target);
  auto bytes = read_raw(target);
  if (!bytes) {
    log::error(kTarget, "Not replacing '{}', which does not load: it cannot be read to keep it: {}", target.string(),
               bytes.error().display());
    return std::unexpected(std::move(bytes.error()));
  }
  if (auto written = replace_file_atomically(copy, *bytes); !written) {
    log::error(kTarget, "Not replacing '{}', which does not load: keeping it as '{}' failed: {}", target.string(),
               copy.string(), written.error().display());
    return written;
  }
  // Recorded only after the copy has been written, so a failed attempt is repeated next time.
  kept.paths.insert(target.string());
  log::warn(kTarget, "Kept '{}', which does not load, as '{}'", target.string(), copy.string());
  return {};
}

void log_store_failure(std::string_view suffix, const SettingsFileError& error) {
  log::error(kTarget, "Failed to store {} config: {}", suffix, error.display());
}

}  // namespace detail

std::filesystem::path unreadable_path(const std::filesystem::path& path) {
  // Appended to the full name instead of replacing the extension: "Quillmar.toml" becomes
  // "Quillmar.toml.unreadable".
  return std::filesystem::path(path.string() + ".unreadable");
}

std::optional<std::int64_t> system_epoch_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 yields no value, and replace_file_atomically then numbers its attempts
  // instead.
  if (nanos < 0) return std::nullopt;
  return nanos;
}

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid, std::uint64_t thread,
                                     std::int64_t stamp) {
  std::filesystem::path temporary = target;
  // For "Quillmar.toml", process 42, thread 7 and stamp 1000 the name is
  // "Quillmar.42_ThreadId(7)_1000". temporary_owner parses exactly this form, so the two must
  // change together.
  temporary.replace_extension(std::to_string(pid) + "_ThreadId(" + std::to_string(thread) + ")_" +
                              std::to_string(stamp));
  return temporary;
}

namespace {

// Takes the decimal number at the front of `text` as the writer prints it:
// digits only, no sign, no leading zero.
template <class N>
std::optional<N> take_number(std::string_view& text) {
  // On success the number is cut from the front of the text: "42_x" gives 42 and leaves "_x". On
  // failure the text stays as it was.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
  N value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  // Catches values too large for N, such as 4294967296 for a 32-bit process id.
  if (ec != std::errc() || end != text.data() + digits) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

// The writer's process id when `name` is exactly a temporary_path name of the
// target whose stem is `stem`.
std::optional<std::uint32_t> temporary_owner(std::string_view name, std::string_view stem) {
  // The dot must follow the stem at once, so with the stem "Quillmar" a file of "Quillmar2" is not
  // taken for one of ours.
  if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '.') return std::nullopt;
  std::string_view rest = name.substr(stem.size() + 1);
  auto pid = take_number<std::uint32_t>(rest);
  if (!pid || !rest.starts_with("_ThreadId(")) return std::nullopt;
  rest.remove_prefix(std::string_view("_ThreadId(").size());
  if (!take_number<std::uint64_t>(rest) || !rest.starts_with(")_")) return std::nullopt;
  rest.remove_prefix(2);
  // Nothing may follow the stamp; a longer name was not made by temporary_path and must not be
  // deleted.
  if (!take_number<std::int64_t>(rest) || !rest.empty()) return std::nullopt;
  return pid;
}

// Removes what a writer killed between creating its temporary and renaming
// it left beside the target. A temporary is only ever used by the process
// named in it, so one whose process has ended is nobody's; a live process
// (or a reused id) keeps its files, and the age spares a writer whose
// process id this process cannot see. Best effort: failures change nothing.
void remove_stale_temporaries(int dir, const std::filesystem::path& target, std::uint32_t own_pid) {
  // closedir also closes the descriptor it was given, and the caller still needs its own for the
  // steps that follow.
  int scan_fd = ::dup(dir);
  if (scan_fd < 0) return;
  DIR* scan = ::fdopendir(scan_fd);
  if (!scan) {
    ::close(scan_fd);
    return;
  }
  const std::string stem = target.stem().string();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t oldest_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - STALE_TEMPORARY_AGE).count();
  const uid_t uid = ::geteuid();
  while (dirent* entry = ::readdir(scan)) {
    std::string_view name = entry->d_name;
    auto pid = temporary_owner(name, stem);
    // Files of this process may be in use by another of its threads. Zero and values above INT_MAX
    // are skipped because kill would take zero, or the negative number the cast produces, as a
    // process group.
    if (!pid || *pid == own_pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT_MAX)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files of this user that are older than the age limit qualify; links are not
    // followed, so a link is never a candidate.
    if (!S_ISREG(st.st_mode) || st.st_uid != uid || stamp_of(st).mtime_ns > oldest_ns) continue;
    // Signal 0 delivers nothing and only checks that the process exists. ESRCH alone proves it is
    // gone; EPERM, for instance, means it lives under another user.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    if (::unlinkat(dir, entry->d_name, 0) == 0) {
      log::info(kTarget, "Removed stale temporary file '{}'", (target.parent_path() / name).string());
    }
  }
  ::closedir(scan);
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  // lstat stamps a symbolic link itself, not the file it points to.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// The order is what protects the old file: create a fresh temporary, set its mode, write, sync,
// close, rename, then sync the directory. Until the rename, a failure removes the temporary and
// leaves the target untouched. The target's directory must already exist, as it is not created
// here.
std::expected<void, SettingsFileError> replace_file_atomically(const std::filesystem::path& target,
                                                               std::string_view text, const EpochNanosClock& clock,
                                                               FileStamp* written) {
  using Kind = SettingsFileError::Kind;
  const std::uint32_t pid = sys::process_id();
  const std::uint64_t thread = sys::thread_number();
  const std::filesystem::path target_name = target.filename();

  // Every step works relative to one open directory, and the rename is made
  // lasting by syncing that directory.
  const std::filesystem::path parent = target.parent_path();
  int dir;
  do {
    dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return std::unexpected(system_error(Kind::OpenConfigurationFileError, errno));
  remove_stale_temporaries(dir, target, pid);

  std::filesystem::path temporary;
  std::optional<std::int64_t> last_stamp;
  int fd = -1;
  for (std::int64_t attempt = 1;; ++attempt) {
    std::optional<std::int64_t> nanos = clock();
    // Without a clock the attempts are stamped 1, 2, 3; with one stuck at 500 they are stamped
    // 500, 501, 502.
    std::int64_t stamp = nanos ? *nanos : attempt;
    // A clock that has not moved (or went back) would give the same name again.
    if (last_stamp && stamp <= *last_stamp) stamp = *last_stamp + 1;
    last_stamp = stamp;
    temporary = temporary_path(target_name, pid, thread, stamp);
    do {
      // O_EXCL makes the call fail if the name exists, even as a link, so another writer's file is
      // never opened or truncated.
      fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) break;
    // Only a name already taken is worth another attempt with a new stamp; other errors would come
    // back each time.
    if (errno != EEXIST) {
      int e = errno;
      ::close(dir);
      return std::unexpected(system_error(Kind::OpenConfigurationFileError, e));
    }
  }

  bool renamed = false;
  // Shared cleanup for failures once the temporary exists. The error code is built from errno
  // before this is called, so the closing and unlinking here cannot change it. After the rename
  // the temporary name is gone and there is nothing to unlink.
  auto fail = [&](Kind kind, std::error_code code) {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlinkat(dir, temporary.c_str(), 0);
    ::close(dir);
    return std::unexpected(SettingsFileError{kind, code, {}});
  };

  int rc;
  do {
    // The mode given to openat is reduced by the process umask; this sets exactly 0600.
    rc = ::fchmod(fd, 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Kind::SetPermissionsFileError, errno_code(errno));

  if (auto written = write_all_fd(fd, text); !written) return fail(Kind::WriteConfigurationFileError, written.error());

  // Synced before the rename, so a crash leaves the old file or the whole new one.
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Kind::WriteConfigurationFileError, errno_code(errno));

  struct stat st {};
  // Taken while the temporary is still open. A rename keeps device, inode, size and modification
  // time, so the stamp also describes the target afterwards.
  if (::fstat(fd, &st) != 0) return fail(Kind::WriteConfigurationFileError, errno_code(errno));

  rc = ::close(fd);
  // Cleared before the result is checked, so that `fail` does not close the descriptor a second
  // time.
  fd = -1;
  // An interrupted close is accepted because the data has already been synced.
  if (rc != 0 && errno != EINTR) return fail(Kind::WriteConfigurationFileError, errno_code(errno));

  if (::renameat(dir, temporary.c_str(), dir, target_name.c_str()) != 0) {
    return fail(Kind::WriteConfigurationFileError, errno_code(errno));
  }
  renamed = true;
  // Without this a power cut can still bring back the old file. A file
  // system that cannot sync a directory has nothing more to give.
  do {
    rc = ::fsync(dir);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) {
    // The target already has the new content at this point, although an error is returned and
    // `written` is not filled in.
    return fail(Kind::WriteConfigurationFileError, errno_code(errno));
  }
  ::close(dir);
  if (written) *written = stamp_of(st);
  return {};
}

sys::Result<void> decode_settings(std::string_view toml, Config& out) {
  // The keys must match those in encode_settings, or a stored value would not be found again.
  return toml_codec::read_document(toml, [&](toml_codec::FieldReader& r) {
    r.text("id", out.id);
    r.text("enc_id", out.enc_id);
    r.text("password", out.password);
    r.text("salt", out.salt);
    r.byte_pair("key_pair", out.key_pair);
    r.flag("key_confirmed", out.key_confirmed);
    r.flag_map("keys_confirmed", out.keys_confirmed);
  });
}

sys::Result<std::string> encode_settings(const Config& record) {
  toml_codec::Emitter e;
  // The plain id is not written, only enc_id, although decoding also accepts an "id" key.
  e.text("enc_id", record.enc_id);
  e.text("password", record.password);
  e.text("salt", record.salt);
  e.byte_pair("key_pair", record.key_pair);
  e.flag("key_confirmed", record.key_confirmed);
  e.flag_map("keys_confirmed", record.keys_confirmed);
  return e.finish();
}

sys::Result<void> decode_settings(std::string_view toml, Config2& out) {
  return toml_codec::read_document(toml, [&](toml_codec::FieldReader& r) {
    r.text("rendezvous_server", out.rendezvous_server);
    r.i32("nat_type", out.nat_type);
    r.i32("serial", out.serial);
    r.text("unlock_pin", out.unlock_pin);
    r.text("trusted_devices", out.trusted_devices);
    // Filled separately, so the record gets a proxy setting only when the table reader reports
    // success.
    Socks5Server socks;
    if (r.table("socks", [&](toml_codec::FieldReader& t) {
          t.text("proxy", socks.proxy);
          t.text("username", socks.username);
          t.text("password", socks.password);
        })) {
      out.socks = std::move(socks);
    }
    r.text_map("options", out.options);
  });
}

sys::Result<std::string> encode_settings(const Config2& record) {
  toml_codec::Emitter e;
  // Plain values go before the socks table, because in TOML a key that follows a table header
  // belongs to that table.
  e.text("rendezvous_server", record.rendezvous_server);
  e.integer("nat_type", record.nat_type);
  e.integer("serial", record.serial);
  e.text("unlock_pin", record.unlock_pin);
  e.text("trusted_devices", record.trusted_devices);
  // No table is written when there is no proxy setting, which keeps that state distinct from a
  // proxy with empty fields.
  if (record.socks) {
    e.table("socks", [&](toml_codec::Emitter& t) {
      t.text("proxy", record.socks->proxy);
      t.text("username", record.socks->username);
      t.text("password", record.socks->password);
    });
  }
  e.text_map("options", record.options);
  return e.finish();
}

}  // namespace zeb_common::config
