/*
 * Decides whether the process at the other end of a connected socket is accepted.
 * authenticate_ipc_peer collects the peer's pid and uid and the console owner's uid, tests the uid
 * first and looks at the executable only if that passes; a missing uid or pid ends in Rejected.
 * The executable stage brings both paths to canonical form and compares them by components or by
 * file identity. AuthEnv carries the replaceable sources, and the overloads without one share a
 * single process-wide environment.
 */
#include "src/ipc/auth/ipc_auth.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "libs/platform/error.hpp"
#include "libs/platform/executable_path.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace libquillmar::ipc::ipc_auth {

namespace zlog = zeb_common::log;

namespace {

constexpr std::string_view LOG_AUTH = "libquillmar::ipc::ipc_auth";

zeb_common::IntervalCounter& process_rejections() {
  // Allocated once and never deleted, so no destructor runs at process exit while another thread
  // may still be counting. process_env() does the same.
  static auto* counter = new zeb_common::IntervalCounter(std::chrono::seconds(5));
  return *counter;
}

const AuthEnv& process_env() {
  static const AuthEnv* env = new AuthEnv();
  return *env;
}

// realpath resolves links, "." and ".." against the file system, so the path must exist; otherwise
// the errno becomes the error. The buffer it allocates is released with free.
sys::Result<std::string> canonicalize(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return sys::fail(sys::Error::from_errno(errno));
  return std::string(resolved.get());
}

// "/usr//bin/./x/" gives usr, bin, x; ".." is kept as a component. The views point into the
// argument, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = slash + 1;
  }
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and "/" gives nothing because it has no components.
std::optional<std::string> parent_dir(const std::string& path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  bool absolute = !path.empty() && path.front() == '/';
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[k];
  }
  if (out.empty()) return std::nullopt;  // a relative single name has an empty parent
  return out;
}

std::optional<std::string> file_name(const std::string& path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return sys::utf8_lossy(parts.back());
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, for example 'S' (83) to 's' (115). Other bytes must match exactly,
    // whatever the locale.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Steps 5 to 10: the peer runs this executable, or a sibling on "_service".
sys::Result<void> check_executable(const PeerCredentials& cred, std::string_view postfix, const AuthEnv& env) {
  if (!cred.pid) return sys::fail(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  auto peer = QM_TRY(peer_executable_path(*cred.pid, env.procs));
  // An empty own_executable function means the real system is asked.
  auto own_raw = env.own_executable ? env.own_executable() : ::sys::executable_path();
  if (!own_raw) return sys::fail(fmt::format("Failed to resolve current executable path: {}", own_raw.error().message));
  auto own = canonicalize(*own_raw);
  if (!own)
    return sys::fail(
        fmt::format("Failed to canonicalize current executable path '{}': {}", *own_raw, own.error().message));
  if (same_executable_path(peer, *own)) return {};
  if (postfix == "_service") {
    auto peer_parent = parent_dir(peer);
    auto own_parent = parent_dir(*own);
    auto peer_name = file_name(peer);
    auto own_name = file_name(*own);
    // The sibling rule needs the same directory and an allowed name on both sides, so the
    // application may reach the service and the reverse, but a third program in that directory may
    // not.
    if (peer_parent && own_parent && peer_name && own_name && same_executable_path(*peer_parent, *own_parent)) {
      std::string app = env.app_name ? env.app_name() : zeb_common::config::app_name_global().get();
      auto allowed = [&](const std::string& name) { return ascii_iequal(name, app) || ascii_iequal(name, "service"); };
      if (allowed(*peer_name) && allowed(*own_name)) return {};
    }
  }
  return sys::fail(
      fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                  postfix, *cred.pid, peer, *own));
}

}  // namespace

bool is_protected_postfix(std::string_view postfix) { return zeb_common::config::is_protected_postfix(postfix); }

std::optional<std::uint32_t> peer_uid(int fd) { return ::sys::peer_uid(fd); }

sys::Result<std::string> peer_executable_path(std::int32_t pid, const ::sys::ProcTable& procs) {
  auto raw = procs.executable_path(pid);
  if (!raw || raw->empty()) return sys::fail(fmt::format("Failed to query peer process path from pid {}", pid));
  std::string decoded = sys::utf8_lossy(std::string_view(*raw).substr(0, 4096));
  auto canonical = canonicalize(decoded);
  if (!canonical)
    return sys::fail(
        fmt::format("Failed to canonicalize peer executable path '{}': {}", decoded, canonical.error().message));
  return *canonical;
}

sys::Result<std::string> peer_executable_path(std::int32_t pid) {
  return peer_executable_path(pid, process_env().procs);
}

bool same_executable_path(const std::string& a, const std::string& b) {
  bool a_abs = !a.empty() && a.front() == '/';
  bool b_abs = !b.empty() && b.front() == '/';
  if (a_abs == b_abs && components(a) == components(b)) return true;
  struct stat sa {
  }, sb{};
  // stat() sees a path only up to its first NUL, so a string with an embedded one could otherwise
  // match a different, shorter path.
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return false;
  // Reached when the text differs, for instance with two hard links to one file. If either path
  // cannot be queried, they count as different.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

AuthDecision authenticate_ipc_peer(int fd, std::string_view postfix, const AuthEnv& env) {
  PeerCredentials cred;
  cred.pid = ::sys::peer_pid(fd);
  cred.uid = ::sys::peer_uid(fd);
  cred.console_uid = ::sys::console_owner_uid(env.console_path);

  // Root passes even when no console owner is known. Without a console uid every other user is
  // refused, and without a peer uid so is everyone.
  bool uid_ok = cred.uid && (*cred.uid == 0 || (cred.console_uid && *cred.uid == *cred.console_uid));
  if (!uid_ok) {
    auto& counter = env.rejections ? *env.rejections : process_rejections();
    // Each uid rejection is counted, but only a tick that asks for a report is logged. The
    // decision below does not depend on the counter.
    auto tick =
        env.now ? zeb_common::interval_counter_tick(counter, env.now()) : zeb_common::interval_counter_tick(counter);
    if (tick.report && zlog::enabled(zlog::Level::Warn, LOG_AUTH)) {
      if (tick.count <= 1)
        zlog::warn(LOG_AUTH,
                   "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
                   "peer_uid={}, active_uid={}",
                   postfix, optional_text(cred.uid), optional_text(cred.console_uid));
      else
        zlog::warn(LOG_AUTH,
                   "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
                   "peer_uid={}, active_uid={} (x{})",
                   postfix, optional_text(cred.uid), optional_text(cred.console_uid), tick.count);
    }
    return AuthDecision::Rejected;
  }

  if (auto checked = check_executable(cred, postfix, env); !checked) {
    // This warning bypasses the rejection counter, so repeated executable mismatches are not
    // merged into one line.
    zlog::warn(LOG_AUTH,
               "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
               "postfix={}, peer_pid={}, err={}",
               postfix, optional_text(cred.pid), checked.error());
    return AuthDecision::Rejected;
  }
  return AuthDecision::Accepted;
}

AuthDecision authenticate_ipc_peer(int fd, std::string_view postfix) {
  return authenticate_ipc_peer(fd, postfix, process_env());
}

}  // namespace libquillmar::ipc::ipc_auth
