#pragma once
// The process-wide names APP_NAME and ORG and every location derived from
// them: the configuration directory and files, the log directory and the
// local IPC sockets. Nothing is cached: each call reads the current names and
// home directory, so a later change of APP_NAME applies to every later path.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zeb_common::config {

inline constexpr std::string_view DEFAULT_APP_NAME = "Quillmar";
inline constexpr std::string_view DEFAULT_ORG = "com.fenwold";

// A text behind a reader-writer lock.
class SharedText {
 public:
  explicit SharedText(std::string value) : value_(std::move(value)) {}
  std::string get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Runs f(const std::string&) under the read lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::string value_;
};

// APP_NAME: created on first use as "Quillmar"; the custom-client
// configuration may replace it at start-up.
SharedText& app_name_global();
// ORG: "com.fenwold", never changed.
SharedText& org_global();

// What every path is computed from. `current()` takes the process-wide names,
// the home directory (sys::home_dir) and the effective user id; tests
// build their own.
struct PathInputs {
  std::optional<std::string> home;
  std::string org{DEFAULT_ORG};
  std::string app_name{DEFAULT_APP_NAME};
  std::uint32_t euid = 0;

  static PathInputs current();
};

// Joins a name to a path: a name beginning with "/" replaces the path;
// otherwise "/" is inserted unless the path is empty or ends with one.
std::string join_path(std::string_view base, std::string_view name);

// "_service", or at least 8 characters beginning with "_uinput_".
bool is_protected_postfix(std::string_view postfix);

// <home>/Library/Preferences/<org>.<app> (spaces of both names turned into
// "-"); empty without a home directory.
std::filesystem::path config_dir(const PathInputs& in);
// config_dir / (<app><suffix>.toml); empty without a home directory.
std::filesystem::path config_file_path(const PathInputs& in, std::string_view suffix);
// <home>/Library/Logs/<app>; empty without a home directory.
std::filesystem::path log_path(const PathInputs& in);
// "/tmp/<app>-service" for protected postfixes, else "/tmp/<app>-<uid>".
std::string ipc_dir(const PathInputs& in, std::uint32_t uid, std::string_view postfix);
// ipc_dir(in.euid, postfix) + "/ipc" + postfix; empty when not valid UTF-8.
std::string ipc_path(const PathInputs& in, std::string_view postfix);

// The same over the process-wide values.
std::filesystem::path config_dir();
std::filesystem::path config_file_path(std::string_view suffix);
std::filesystem::path log_path();
std::string ipc_dir(std::uint32_t uid, std::string_view postfix);
std::string ipc_path(std::string_view postfix);

}  // namespace zeb_common::config
