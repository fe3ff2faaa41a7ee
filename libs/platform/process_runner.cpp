#include "libs/platform/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "libs/platform/unique_fd.hpp"

extern char** environ;

namespace sys {
namespace {

// Takes the code as an argument because the posix_spawn family returns its error instead of
// setting errno.
Error os_error(const std::string& program, int err) {
  return Error::with_os(std::error_code(err, std::system_category()),
                        fmt::format("{}: {}", program, std::strerror(err)));
}

// A close-on-exec descriptor numbered 3 or above, so that placing it on 0, 1
// or 2 in the child is always a real dup2 (which clears close-on-exec), even
// when the service runs with some of its standard descriptors closed.
int high_cloexec(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may overwrite errno, and the caller reports the fcntl failure from it.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Both ends are handled before either is checked, so a failure to move one still leaves the
  // other with an owner.
  read_end.reset(high_cloexec(fds[0]));
  write_end.reset(high_cloexec(fds[1]));
  return read_end.valid() && write_end.valid();
}

// Pairs the two init calls with their destroy calls. The destructor acts only when ok is set, so
// the constructor itself undoes the first init when the second fails.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool ok = false;
  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers borrow from program and args, so both must stay unchanged until the spawn returns.
// One argument makes three entries: program, argument and the closing null.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, SpawnSetup& setup) {
  pid_t pid = -1;
  auto argv = make_argv(program, args);
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return fail(os_error(program, rc));
  return pid;
}

Result<ExitStatus> wait_child(const std::string& program, pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(os_error(program, errno));
  }
  // Without WUNTRACED, waitpid reports only ended children, so a signal and a normal exit are the
  // two cases: exit(3) becomes exited 3, a SIGKILL becomes signaled 9.
  if (WIFSIGNALED(status)) return ExitStatus::signaled(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

// Keeps SIGPIPE from a child that closed its stdin early away from this
// thread: blocked while we write, a pending one taken back afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE that was already pending did not come from our writes and must stay pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    active_ = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!active_) return;
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      // The zero timeout takes a pending signal without waiting. This has to precede restoring the
      // mask, which would otherwise deliver the signal.
      while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool active_ = false;
  bool was_pending_ = false;
};

// Feeds stdin and drains stdout and stderr together, so a child that writes a
// lot to one stream never blocks on it while we wait on another.
void pump(UniqueFd& in_w, const std::string& input, UniqueFd& out_r, UniqueFd& err_r, ProcessOutput& output) {
  std::size_t written = 0;
  // Writable means only that some bytes fit. A blocking write of a long input could stall here
  // while the child stalls on its own full output pipe.
  if (in_w.valid()) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  // With nothing to send, closing at once gives the child its end of file.
  if (in_w.valid() && input.empty()) in_w.reset();
  char buf[8192];
  while (in_w.valid() || out_r.valid() || err_r.valid()) {
    pollfd fds[3];
    int n = 0;
    // An index of -1 marks a stream that is closed and not polled in this round.
    int in_i = -1, out_i = -1, err_i = -1;
    if (in_w.valid()) fds[in_i = n++] = {in_w.get(), POLLOUT, 0};
    if (out_r.valid()) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) fds[err_i = n++] = {err_r.get(), POLLIN, 0};
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; the wait still reaps the child
    }
    // Error conditions count too, so that the write runs and its failure closes the stream.
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = ::write(in_w.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == input.size()) in_w.reset();
      } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      } else {
        in_w.reset();  // the child stopped reading (EPIPE): the rest is dropped
      }
    }
    // Reads one buffer at most per round. End of file or an error closes the stream, which is what
    // finally ends the loop. End of file arrives only once every holder of the write end has
    // closed it, including processes the child left behind.
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
      } else {
        fd.reset();
      }
    };
    drain(out_i, out_r, output.stdout_bytes);
    drain(err_i, err_r, output.stderr_bytes);
  }
}

}  // namespace

int set_child_signal_defaults(posix_spawnattr_t& attr, bool new_group) {
  sigset_t empty, all;
  sigemptyset(&empty);
  // Every bit set by hand: sigfillset leaves out the C library's own signals,
  // which the spawn would then leave ignored in the child.
  std::memset(&all, 0xff, sizeof all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int rc = posix_spawnattr_setsigmask(&attr, &empty)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&attr, &all)) return rc;
  if (new_group) {
    if (int rc = posix_spawnattr_setpgroup(&attr, 0)) return rc;
  }
  return posix_spawnattr_setflags(&attr, flags);
}

std::string ExitStatus::description() const {
  return fmt::format("{}: {}", kind == Kind::Signaled ? "signal" : "exit status", code);
}

Result<ProcessOutput> RealProcessRunner::run(const ProcessRequest& request) {
  const std::string& program = request.program;
  if (program.empty() || program.front() != '/') {
    return fail(ErrorKind::InvalidInput, fmt::format("{}: program path is not absolute", program));
  }
  SpawnSetup setup;
  if (!setup.ok) return fail(os_error(program, ENOMEM));
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if ((request.stdin_text && !make_pipe(in_r, in_w)) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    return fail(os_error(program, errno));
  }
  int rc = 0;
  if (request.stdin_text) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, in_r.get(), 0);
  } else {
    rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!rc) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
  // Also descriptors someone opened without close-on-exec stay out of the child.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!rc) rc = set_child_signal_defaults(setup.attr, false);
  if (rc) return fail(os_error(program, rc));

  auto spawned = spawn(program, request.args, setup);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  pid_t pid = QM_TRY(std::move(spawned));

  ProcessOutput output;
  {
    std::optional<SigpipeGuard> guard;
    if (request.stdin_text) guard.emplace();
    pump(in_w, request.stdin_text.value_or(std::string()), out_r, err_r, output);
  }
  output.status = QM_TRY(wait_child(program, pid));
  return output;
}

Result<pid_t> RealProcessRunner::start_detached(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') {
    return fail(ErrorKind::InvalidInput, fmt::format("{}: program path is not absolute", program));
  }
  SpawnSetup setup;
  if (!setup.ok) return fail(os_error(program, ENOMEM));
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!rc) rc = set_child_signal_defaults(setup.attr, true);
  if (rc) return fail(os_error(program, rc));
  return spawn(program, args, setup);
}

// The result is a view into the given text, and blank text gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

ProcessRunner& real_process_runner() {
  // Never deleted, so the reference stays valid through process exit.
  static RealProcessRunner* runner = new RealProcessRunner();
  return *runner;
}

// ---- FakeProcessRunner ----

void FakeProcessRunner::on(std::string program, std::vector<std::string> args, Result result) {
  on_call([program = std::move(program), args = std::move(args),
           result = std::move(result)](const ProcessRequest& r) -> std::optional<Result> {
    // The arguments must match in full and in order. A copy of the result is returned, so the rule
    // can answer repeatedly.
    if (r.program == program && r.args == args) return result;
    return std::nullopt;
  });
}

void FakeProcessRunner::on_program(std::string program, Result result) {
  on_call([program = std::move(program), result = std::move(result)](const ProcessRequest& r) -> std::optional<Result> {
    if (r.program == program) return result;
    return std::nullopt;
  });
}

void FakeProcessRunner::on_call(Handler handler) {
  std::lock_guard lock(mutex_);
  // Rules are tried from newest to oldest, so an exact rule added after a program-wide one
  // overrides it for those arguments.
  rules_.push_back(std::move(handler));
}

void FakeProcessRunner::set_detached_result(sys::Result<pid_t> result) {
  std::lock_guard lock(mutex_);
  detached_ = std::move(result);
}

std::vector<ProcessRequest> FakeProcessRunner::calls() const {
  std::lock_guard lock(mutex_);
  // Hands out a copy, so the caller can inspect it while other threads add calls.
  return calls_;
}

void FakeProcessRunner::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

FakeProcessRunner::Result FakeProcessRunner::exits(int code, std::string out, std::string err) {
  return ProcessOutput{ExitStatus::exited(code), std::move(out), std::move(err)};
}

FakeProcessRunner::Result FakeProcessRunner::killed_by(int signal) {
  return ProcessOutput{ExitStatus::signaled(signal), {}, {}};
}

FakeProcessRunner::Result FakeProcessRunner::cannot_start(std::string error) { return fail(std::move(error)); }

Result<ProcessOutput> FakeProcessRunner::run(const ProcessRequest& request) {
  std::vector<Handler> rules;
  {
    std::lock_guard lock(mutex_);
    // Recorded before a rule is looked up, so a request that nothing answers still shows up in
    // calls().
    calls_.push_back(request);
    rules = rules_;
  }
  // Outside the lock, so a rule may itself script or inspect the fake.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    // An empty optional means the rule does not apply and the next older one is asked.
    if (auto result = (*it)(request)) return *result;
  }
  std::string line = request.program;
  for (const auto& a : request.args) line += " " + a;
  return fail("fake: nothing scripted for " + line);
}

Result<pid_t> FakeProcessRunner::start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back(ProcessRequest{program, args, std::nullopt});
  // Scripted rules are not consulted here; every detached start gets the one result set
  // beforehand.
  return detached_;
}

}  // namespace sys
