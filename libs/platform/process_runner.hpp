#pragma once
// Running system tools as child processes. A program is named by its absolute
// path and gets its arguments as separate words: there is never a shell in
// between, so no argument can change what runs. Callers hold a ProcessRunner&
// so tests can hand them a FakeProcessRunner instead of real programs.
//
//   sys::RealProcessRunner runner;
//   auto out = runner.run({"/usr/bin/id", {"-u", "--", name}});
//   if (!out) ...            // could not be started: out.error() says why
//   if (!out->status.success()) log(out->status.description());  // "exit status: 1"
#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"
#include "libs/platform/utf8.hpp"

namespace sys {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int code = 0;  // the exit code (Exited) or the signal number (Signaled)

  static ExitStatus exited(int code) { return {Kind::Exited, code}; }
  static ExitStatus signaled(int signal) { return {Kind::Signaled, signal}; }
  bool success() const { return kind == Kind::Exited && code == 0; }
  // "exit status: N" or "signal: N".
  std::string description() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ProcessRequest {
  std::string program;                    // absolute path; a relative one is refused
  std::vector<std::string> args;          // argv[1..]; argv[0] is the program path
  std::optional<std::string> stdin_text;  // fed to the child, then closed; none: /dev/null
};

// What a finished child left: its status and the raw bytes of both streams
// (decoding them is the caller's business).
struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the program, feeds stdin_text, collects stdout and stderr until
  // both close and waits for the child. The error is only for a child that
  // could not be started (or waited for): "<program>: <system error text>",
  // with the system error.
  virtual Result<ProcessOutput> run(const ProcessRequest& request) = 0;
  // Starts the program detached: stdin, stdout and stderr on /dev/null, leader
  // of a new process group, never waited for. Returns the child's pid.
  virtual Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The signal set-up of every child this process starts, on `attr`: an empty
// signal mask and the default disposition of every signal, whatever this
// thread has blocked or ignored; with `new_group` also a process group of its
// own. 0, or the error number of the call that failed.
int set_child_signal_defaults(posix_spawnattr_t& attr, bool new_group);

// The real thing: posix_spawn with the environment of the process. The child
// gets only descriptors 0, 1 and 2 (every other one is closed in the child,
// whether or not it was opened close-on-exec), the default signal mask and
// default dispositions.
class RealProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const ProcessRequest& request) override;
  Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args) override;
};

// Reading what a tool printed: utf8_error and utf8_lossy of utf8.hpp.
// Without ASCII white space at both ends.
std::string_view trim_ascii(std::string_view text);

// The process-wide real runner (never destroyed).
ProcessRunner& real_process_runner();

// For tests: answers from a script instead of running anything, and records
// every call. Rules are tried newest first; a call no rule answers fails with
// "fake: nothing scripted for <program> <args...>". Thread-safe.
class FakeProcessRunner final : public ProcessRunner {
 public:
  using Result = sys::Result<ProcessOutput>;
  using Handler = std::function<std::optional<Result>(const ProcessRequest&)>;

  // Exact program and argument words.
  void on(std::string program, std::vector<std::string> args, Result result);
  // Any call of the program.
  void on_program(std::string program, Result result);
  // A general rule; returning none passes the call to older rules.
  void on_call(Handler handler);
  // The answer of start_detached (a pid, or an error); default 4242.
  void set_detached_result(sys::Result<pid_t> result);

  std::vector<ProcessRequest> calls() const;  // run() and start_detached(), in order
  void clear_calls();

  // Shorthands for results.
  static Result exits(int code, std::string out = {}, std::string err = {});
  static Result killed_by(int signal);
  static Result cannot_start(std::string error);

  Result run(const ProcessRequest& request) override;
  sys::Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Handler> rules_;
  std::vector<ProcessRequest> calls_;
  sys::Result<pid_t> detached_ = 4242;
};

}  // namespace sys
