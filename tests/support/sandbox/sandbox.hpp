#pragma once
// A throw-away macOS-like system for tests that run real programs as root:
// a private mount and pid namespace (unshare --mount --pid --fork) whose root
// is a tmpfs holding /Applications, /Library/Launch{Daemons,Agents},
// /var/root, /tmp, a copied /etc with the group "wheel" (gid 1990) and the
// users alice (501) and bob (502), and a read-only overlay over the host's
// /usr that puts our fakes at the real paths: launchctl, ditto, xattr,
// hdiutil, who, /usr/libexec/PlistBuddy, a sleep that multiplies every
// interval by the time scale, fault shims over mv, cp, chown and touch, a
// chmod that also takes the ACL-removing form "chmod [-R] -N", and /bin/sh as
// bash. Pid 1 is a fake launchd (fakes/launchd.py): it reaps orphans, runs
// jobs from property lists in their own process groups as root or as the
// domain's user, records every launchctl call in a journal and has fault
// knobs (see the head of launchd.py and fakes/faults.sh).
//
// Nothing reaches the host: the namespace dies with the driver (and with the
// test process, through PDEATHSIG), taking its mounts along. The test reads
// and writes the sandbox's files through /proc/<pid 1>/root (host_path) and
// talks to the fake launchd over its socket there.
//
// Usage:
//   if (auto why = sandbox::Sandbox::unavailable()) QM_SKIP_WITHOUT_PRIVILEGE(*why);  // tests/support/privileges.hpp
//   auto box = sandbox::Sandbox::start();
//   box->write("/sandbox/launchd.json", R"({"gui_sessions": [501]})");
//   int pid = box->spawn({"/bin/bash", "/tmp/x.sh"}).value();
//   auto status = box->wait(pid, std::chrono::seconds(60));
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"

namespace sandbox {

inline constexpr std::uint32_t ALICE = 501;
inline constexpr std::uint32_t BOB = 502;
inline constexpr std::uint32_t WHEEL_GID = 1990;

// Where the stock application ("Quillmar") lives and what its installation
// leaves on the machine, as the rows inside the sandbox look for them.
namespace stock {
inline constexpr const char* APP = "/Applications/Quillmar.app";
inline constexpr const char* DAEMON_LABEL = "com.fenwold.Quillmar_service";
inline constexpr const char* AGENT_LABEL = "com.fenwold.Quillmar_server";
inline constexpr const char* DAEMON_PLIST = "/Library/LaunchDaemons/com.fenwold.Quillmar_service.plist";
inline constexpr const char* AGENT_PLIST = "/Library/LaunchAgents/com.fenwold.Quillmar_server.plist";
inline constexpr const char* DAEMON_SOCKET = "/tmp/Quillmar-service/ipc_service";
inline constexpr const char* MARKER = "/var/root/.quillmarupdate_failed";
}  // namespace stock

#if defined(__SANITIZE_ADDRESS__)
// Instrumented programs start slowly: scripted waits keep more of their length.
inline constexpr double DEFAULT_TIME_SCALE = 0.1;
#else
inline constexpr double DEFAULT_TIME_SCALE = 0.02;  // one scripted second lasts 20 ms
#endif

struct Options {
  double time_scale = DEFAULT_TIME_SCALE;
  // A network namespace of the sandbox's own with only loopback, up: its
  // programs can serve privileged ports and the copied /etc/hosts decides
  // what names mean, without touching the host's network.
  bool private_network = false;
  // The root on an ext4 image (a loop mount) instead of tmpfs: ext4 gives a
  // freed inode number out again at once.
  bool ext4_root = false;
};

struct SpawnOptions {
  std::uint32_t uid = 0;
  bool script = false;                // record the pid in /sandbox/script.pid (for "term" faults)
  std::optional<nlohmann::json> env;  // exact environment; default PATH, HOME, USER, LC_ALL
  std::string cwd = "/";
  std::string stdout_path;  // inside the sandbox; default /dev/null
  std::string stderr_path;
};

struct Process {
  int pid;
  std::uint32_t uid;
  std::string comm;
  std::string args;  // command line, arguments separated by blanks
};

struct CommandResult {
  int rc;
  std::string out;
  std::string err;
};

class Sandbox {
 public:
  // Empty when this machine can make the namespaces, tmpfs and overlay
  // mounts; otherwise why not (the caller skips loudly).
  static std::optional<std::string> unavailable();
  // The same for Options::private_network.
  static std::optional<std::string> private_network_unavailable();
  // The same for Options::ext4_root.
  static std::optional<std::string> ext4_root_unavailable();
  static sys::Result<std::unique_ptr<Sandbox>> start(const Options& options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // A path inside the sandbox as the test process reaches it.
  std::filesystem::path host_path(std::string_view inside) const;
  void write(std::string_view inside, std::string_view content) const;
  std::string read(std::string_view inside) const;
  bool exists(std::string_view inside) const;

  // Requests to the fake launchd.
  sys::Result<nlohmann::json> control(const nlohmann::json& request) const;
  sys::Result<int> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {}) const;
  // Exit status of a spawned process (negative: killed by that signal), or
  // nothing when it is still running at the deadline.
  std::optional<int> wait(int pid, std::chrono::milliseconds timeout) const;
  bool signal(int pid, int sig) const;
  // Runs a command as root and waits for it (set-up steps inside the root).
  CommandResult run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // A launchctl command answered as for root, not journalled.
  CommandResult launchctl(const std::vector<std::string>& argv) const;
  nlohmann::json jobs() const;
  // The journal of launchctl calls: {"uid", "argv", "rc"} each.
  std::vector<nlohmann::json> journal() const;
  // Processes of the namespace.
  std::vector<Process> processes() const;

  // Fault rules: appends "ACTION PATTERN" to /sandbox/faults/<tool>.
  void add_fault(std::string_view tool, std::string_view action, std::string_view pattern) const;
  // Replaces the launchd knobs (/sandbox/launchd.json).
  void set_knobs(const nlohmann::json& knobs) const;

  // Whether something listens at this socket inside the sandbox.
  bool connects(std::string_view inside) const;
  // Sends one IPC frame holding `json` to the socket and returns the payload
  // of the frame it answers with (nothing on no answer within 2 s).
  std::optional<std::string> query(std::string_view inside, std::string_view json) const;
  // Inode of the executable a process of the sandbox runs (0 when gone).
  ino_t exe_inode(int pid) const;

  pid_t init_pid() const { return init_pid_; }

 private:
  Sandbox() = default;
  std::filesystem::path work_;  // host temp dir holding the mount point
  pid_t unshare_pid_ = -1;
  pid_t init_pid_ = -1;  // host pid of the namespace's pid 1
};

}  // namespace sandbox
