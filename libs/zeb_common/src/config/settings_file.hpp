#pragma once
// Reading a settings record from its TOML file and writing it back
// atomically, plus the whole-buffer descriptor writer other file writers use.
// Reading never fails for the caller (defaults on any failure, logged unless
// the file is simply missing); writing goes through an exclusively created,
// synced temporary file renamed over the target (the directory synced after
// the rename), and is logged on failure.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/config/records.hpp"

namespace zeb_common::config {

struct SettingsFileError {
  enum class Kind : std::uint8_t {
    BadTomlData,                  // detail: the TOML reader's error
    DirectoryCreationFailed,      // system
    GeneralLoadError,             // system
    BadConfigDirectory,           // detail: "<target> is a root or prefix"
    SerializeTomlError,           // detail: the TOML writer's error
    WriteConfigurationFileError,  // system
    ReadConfigurationFileError,   // system
    OpenConfigurationFileError,   // system
    SetPermissionsFileError,      // system
  };
  Kind kind;
  std::error_code system;  // travels with the error, never shown
  std::string detail;      // shown only for BadConfigDirectory

  // "Bad TOML data", "Failed to create directory", ...
  std::string display() const;
};

// Writes every byte, retrying interrupted writes, in pieces of at most
// 2147483646 bytes. A write of 0 bytes fails with the text "failed to write
// whole buffer".
std::expected<void, std::error_code> write_all_fd(int fd, std::string_view bytes);
std::expected<void, std::error_code> write_all_fd(int fd, std::span<const std::uint8_t> bytes);
// The same over any write call (for tests of partial and failing writes):
// `write` behaves like write(2) with errno.
using WriteCall = std::function<ssize_t(const char* data, std::size_t size)>;
std::expected<void, std::error_code> write_all_with(const WriteCall& write, std::string_view bytes);
// The "write zero" error of write_all_fd.
std::error_code write_zero_error();

// TOML codecs of the records of this file (LocalConfig's sit beside it).
// Decoding starts from the record as given (normally its defaults).
sys::Result<void> decode_settings(std::string_view toml, Config& out);
sys::Result<std::string> encode_settings(const Config& record);  // never writes "id"
sys::Result<void> decode_settings(std::string_view toml, Config2& out);
sys::Result<std::string> encode_settings(const Config2& record);

// One version of a file: a rename over the path gives another one. The
// status change time is left out, since the rename itself changes it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of what is at `path` (links not followed); none when nothing is.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

namespace detail {
// Opens and reads the whole file as UTF-8 text; `stamp`, when given, receives
// the stamp of the file read.
std::expected<std::string, SettingsFileError> read_settings_text(const std::filesystem::path& path,
                                                                 FileStamp* stamp = nullptr);
// Requires a parent directory and creates the missing ones (mode 0700).
std::expected<void, SettingsFileError> prepare_directory(const std::filesystem::path& target);
void log_load_failure(const std::filesystem::path& path, const SettingsFileError& error);
void log_store_failure(std::string_view suffix, const SettingsFileError& error);
// Whether a read that failed so found a file at its path (not nothing or a
// directory).
bool failed_on_a_file(const SettingsFileError& error);
// A store is about to replace `target`, which fails to load with `failure`:
// the first time in this process for that path, its bytes are first copied
// to unreadable_path(target) (atomically, mode 0600). Fails, and the store
// with it, when the copy cannot be made, so the only copy is never lost.
std::expected<void, SettingsFileError> keep_unreadable(const std::filesystem::path& target,
                                                       const SettingsFileError& failure);
}  // namespace detail

// Where a settings file that failed to load is kept before it is replaced:
// the path with ".unreadable" appended ("Quillmar.toml.unreadable").
std::filesystem::path unreadable_path(const std::filesystem::path& path);

// Nanoseconds since the Unix epoch; nothing when the clock reads earlier.
using EpochNanosClock = std::function<std::optional<std::int64_t>()>;
std::optional<std::int64_t> system_epoch_nanos();

// The temporary name of an atomic write: the target with its extension
// replaced by "<pid>_ThreadId(<thread>)_<nanos or attempt>".
std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid, std::uint64_t thread,
                                     std::int64_t stamp);

// A temporary of a killed writer is removed by a later write of the same
// target once its creator is gone and it is at least this old.
inline constexpr std::chrono::seconds STALE_TEMPORARY_AGE{60};

// Writes `text` to a fresh temporary beside `target` (created exclusively,
// links not followed, mode 0600), syncs it, renames it over `target` and
// syncs the directory. The temporary is removed when a step after its
// creation fails. Before that, stale temporaries of `target` are removed:
// regular files of this user named by temporary_path whose process has ended
// and that are STALE_TEMPORARY_AGE old. `written`, when given, receives the
// stamp of the new file.
std::expected<void, SettingsFileError> replace_file_atomically(const std::filesystem::path& target,
                                                               std::string_view text,
                                                               const EpochNanosClock& clock = system_epoch_nanos,
                                                               FileStamp* written = nullptr);

// The record read from `path`, or the error. `stamp`, when given, receives
// the stamp of the file read.
template <class R>
std::expected<R, SettingsFileError> read_settings_file(const std::filesystem::path& path, FileStamp* stamp = nullptr) {
  std::string text = QM_TRY(detail::read_settings_text(path, stamp));
  R record{};
  if (auto decoded = decode_settings(text, record); !decoded) {
    return std::unexpected(
        SettingsFileError{SettingsFileError::Kind::BadTomlData, {}, std::move(decoded.error().message)});
  }
  return record;
}

// The record read from `path`; its defaults when the file is missing
// (silently) or fails in any other way (logged on zeb_common::config).
template <class R>
R load_settings_file(const std::filesystem::path& path) {
  auto record = read_settings_file<R>(path);
  if (record) return std::move(*record);
  detail::log_load_failure(path, record.error());
  return R{};
}

// Writes `record` to `target` atomically, creating its directory. A file
// there that does not load as an R (a record with a reader) is kept first
// (detail::keep_unreadable).
template <class R>
std::expected<void, SettingsFileError> write_settings_file(const std::filesystem::path& target, const R& record,
                                                           const EpochNanosClock& clock = system_epoch_nanos,
                                                           FileStamp* written = nullptr) {
  QM_TRY(detail::prepare_directory(target));
  auto text = encode_settings(record);
  if (!text) {
    return std::unexpected(
        SettingsFileError{SettingsFileError::Kind::SerializeTomlError, {}, std::move(text.error().message)});
  }
  // A record that is only ever written has nothing that can fail to load.
  if constexpr (requires(std::string_view toml, R& out) { decode_settings(toml, out); }) {
    if (auto current = read_settings_file<R>(target); !current) {
      if (auto kept = detail::keep_unreadable(target, current.error()); !kept) return kept;
    }
  }
  return replace_file_atomically(target, *text, clock, written);
}

// Writes `record` to `target`; a failure is logged as
// "Failed to store <suffix> config: <display text>". True when written.
template <class R>
bool store_settings_file_at(const std::filesystem::path& target, std::string_view suffix, const R& record,
                            FileStamp* written = nullptr) {
  auto result = write_settings_file(target, record, system_epoch_nanos, written);
  if (!result) detail::log_store_failure(suffix, result.error());
  return result.has_value();
}

// Writes `record` to config_file_path(suffix), logging a failure.
template <class R>
bool store_settings_file(std::string_view suffix, const R& record) {
  return store_settings_file_at(config_file_path(suffix), suffix, record);
}

}  // namespace zeb_common::config
