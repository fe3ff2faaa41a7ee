// The check child as a real process: started with posix_spawn, polled and
// reaped with waitpid, killed with SIGKILL.
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/glimt/src/common/hwcodec.hpp"
#include "libs/platform/process_runner.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the current environment.
extern char** environ;

namespace glimt::common::hwcodec {

namespace {

// On Linux, exit code 3 arrives as raw 0x0300 and becomes exited(3), while death by SIGKILL
// arrives as 9 and becomes signaled(9). Stopped children are not reported, as the waitpid calls do
// not ask for them.
sys::ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return sys::ExitStatus::signaled(WTERMSIG(raw));
  return sys::ExitStatus::exited(WEXITSTATUS(raw));
}

class RealCheckChild final : public CheckChild {
 public:
  explicit RealCheckChild(pid_t pid) : pid_(pid) {}

  sys::Result<std::optional<sys::ExitStatus>> try_wait() override {
    // A child can be reaped only once, and another waitpid would fail, so the first status is kept
    // and answers later calls of try_wait and wait.
    if (status_) return status_;
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got < 0) return sys::fail_errno("waitpid");
    if (got == 0) return std::optional<sys::ExitStatus>();
    status_ = decode_status(raw);
    return status_;
  }

  sys::Result<void> kill() override {
    // Once reaped, the pid may already name another process.
    if (status_) return sys::fail(sys::ErrorKind::InvalidInput, "the child has already been reaped");
    if (::kill(pid_, SIGKILL) != 0) return sys::fail_errno("kill");
    return {};
  }

  sys::Result<sys::ExitStatus> wait() override {
    if (status_) return *status_;
    int raw = 0;
    pid_t got;
    // A signal handled by this thread can interrupt the wait before the child has ended, so that
    // case is retried.
    do {
      got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return sys::fail_errno("waitpid");
    status_ = decode_status(raw);
    return *status_;
  }

 private:
  pid_t pid_;
  std::optional<sys::ExitStatus> status_;
};

// posix_spawn's two attribute objects, released on every path.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Zero means both objects are live and the destructor must release them. start() keeps later
  // errors in a variable of its own, so this value stays true to that meaning.
  int rc = 0;
  SpawnAttributes() {
    rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) posix_spawn_file_actions_destroy(&actions);
  }
  ~SpawnAttributes() {
    if (rc != 0) return;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::string exit_status_text(const sys::ExitStatus& status) {
  if (status.kind == sys::ExitStatus::Kind::Exited) return fmt::format("exit status: {}", status.code);
  const char* abbrev = ::sigabbrev_np(status.code);
  // The C library has no abbreviation for some numbers, such as real-time signals, and then the
  // number stands alone.
  if (abbrev == nullptr) return fmt::format("signal: {}", status.code);
  return fmt::format("signal: {} (SIG{})", status.code, abbrev);
}

sys::Result<std::unique_ptr<CheckChild>> RealChildLauncher::start(const std::string& program,
                                                                  const std::vector<std::string>& args) {
  SpawnAttributes spawn;
  if (spawn.rc != 0) return sys::fail(sys::Error::from_errno(spawn.rc).context("posix_spawn set-up"));
  // The child inherits the standard streams only, never a socket of ours,
  // and starts with the signal set-up of every child of this process.
  int rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (rc == 0) rc = sys::set_child_signal_defaults(spawn.attr, false);
  if (rc != 0) return sys::fail(sys::Error::from_errno(rc).context("posix_spawn set-up"));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  if (rc != 0) return sys::fail(sys::Error::from_errno(rc).context(program));
  return std::make_unique<RealCheckChild>(pid);
}

}  // namespace glimt::common::hwcodec
