/*
 * Builds the configuration, log and IPC socket locations from a snapshot of the names, home
 * directory and user id. The overloads taking PathInputs do the computing from that snapshot, and
 * those without it gather the process-wide values and pass them on. A missing home gives empty
 * configuration and log paths, which callers must check for, while the IPC paths do not need a
 * home.
 */
#include "libs/zeb_common/src/config/paths.hpp"

#include "libs/platform/home_dir.hpp"
#include "libs/platform/process_info.hpp"
#include "libs/platform/utf8.hpp"

namespace zeb_common::config {
namespace {

std::string spaces_to_dashes(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '-';
  }
  return text;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. `from` must not be empty, since an empty text is found at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string config_dir_text(const std::optional<std::string>& home, std::string_view org, std::string_view app_name) {
  if (!home) return {};
  // The org "com.fenwold" and the app name "My App" give "com.fenwold.My-App".
  std::string name = spaces_to_dashes(std::string(org)) + "." + spaces_to_dashes(std::string(app_name));
  std::string dir = join_path(join_path(*home, "Library/Application Support"), name);
  // A path that is not valid UTF-8 skips the replacement and stays under "Application Support".
  if (sys::is_valid_utf8(dir)) dir = replace_all(std::move(dir), "Application Support", "Preferences");
  return dir;
}

}  // namespace

SharedText& app_name_global() {
  // Allocated once and never freed, so code running during process exit can still use the name.
  static auto* value = new SharedText(std::string(DEFAULT_APP_NAME));
  return *value;
}

SharedText& org_global() {
  static auto* value = new SharedText(std::string(DEFAULT_ORG));
  return *value;
}

PathInputs PathInputs::current() {
  PathInputs in;
  in.org = org_global().get();
  // The home directory is read under APP_NAME's read lock, so a replacement
  // of the name never lands between the two reads.
  app_name_global().read([&](const std::string& app) {
    in.app_name = app;
    in.home = sys::home_dir();
  });
  in.euid = sys::effective_uid();
  return in;
}

// An empty name still adds the separator: "/a" and "" give "/a/".
std::string join_path(std::string_view base, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_protected_postfix(std::string_view postfix) {
  // "_service" must match exactly, whereas "_uinput_" is a prefix that also counts on its own,
  // being 8 characters long.
  return postfix == "_service" || (postfix.size() >= 8 && postfix.starts_with("_uinput_"));
}

std::filesystem::path config_dir(const PathInputs& in) { return config_dir_text(in.home, in.org, in.app_name); }

std::filesystem::path config_file_path(const PathInputs& in, std::string_view suffix) {
  std::string dir = config_dir_text(in.home, in.org, in.app_name);
  if (dir.empty()) return {};
  // Unlike the directory, the file name keeps its spaces: "My App" with the suffix "2" ends in
  // "com.fenwold.My-App/My App2.toml".
  return join_path(dir, in.app_name + std::string(suffix) + ".toml");
}

std::filesystem::path log_path(const PathInputs& in) {
  if (in.home) return join_path(*in.home, "Library/Logs/" + in.app_name);
  // Without a home the configuration directory is empty as well, so this
  // gives the empty path; kept for the day config_dir finds another base.
  std::filesystem::path dir = config_dir(in);
  if (!dir.has_parent_path()) return {};
  std::string parent = dir.parent_path().string();
  if (parent.empty() || parent.back() != '/') parent += '/';
  return parent + "log";
}

std::string ipc_dir(const PathInputs& in, std::uint32_t uid, std::string_view postfix) {
  // The uid is left out here, so processes of different users arrive at the same directory.
  if (is_protected_postfix(postfix)) return "/tmp/" + in.app_name + "-service";
  return "/tmp/" + in.app_name + "-" + std::to_string(uid);
}

// For Quillmar and uid 501, an empty postfix gives "/tmp/Quillmar-501/ipc" and "_service" gives
// "/tmp/Quillmar-service/ipc_service".
std::string ipc_path(const PathInputs& in, std::string_view postfix) {
  std::string path = join_path(ipc_dir(in, in.euid, postfix), "ipc" + std::string(postfix));
  if (!sys::is_valid_utf8(path)) return {};
  return path;
}

std::filesystem::path config_dir() { return config_dir(PathInputs::current()); }
std::filesystem::path config_file_path(std::string_view suffix) {
  return config_file_path(PathInputs::current(), suffix);
}
std::filesystem::path log_path() { return log_path(PathInputs::current()); }
std::string ipc_dir(std::uint32_t uid, std::string_view postfix) {
  // Only the fields that ipc_dir uses are filled in, which saves looking up the home directory.
  PathInputs in;
  in.app_name = app_name_global().get();
  return ipc_dir(in, uid, postfix);
}
std::string ipc_path(std::string_view postfix) {
  PathInputs in;
  in.app_name = app_name_global().get();
  in.euid = sys::effective_uid();
  return ipc_path(in, postfix);
}

}  // namespace zeb_common::config
