#include "libs/platform/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/inheritance_traps.hpp"
#include "tests/support/temp_dir.hpp"

using sys::ExitStatus;
using sys::FakeProcessRunner;
using sys::ProcessRequest;
using sys::RealProcessRunner;

namespace {

// The test itself uses a shell to build children; the runner never does.
ProcessRequest sh(std::string script, std::vector<std::string> args = {},
                  std::optional<std::string> input = std::nullopt) {
  // After -c and the script, the shell takes the next word as $0. The "sh" fills that place so
  // that args begin at $1; without it the first argument would be missing from "$@".
  std::vector<std::string> words{"-c", std::move(script), "sh"};
  words.insert(words.end(), args.begin(), args.end());
  return ProcessRequest{"/bin/sh", std::move(words), std::move(input)};
}

}  // namespace

TEST(ExitStatus, DescriptionTexts) {
  EXPECT_EQ(ExitStatus::exited(0).description(), "exit status: 0");
  EXPECT_EQ(ExitStatus::exited(1).description(), "exit status: 1");
  EXPECT_EQ(ExitStatus::signaled(9).description(), "signal: 9");
  EXPECT_TRUE(ExitStatus::exited(0).success());
  EXPECT_FALSE(ExitStatus::exited(1).success());
  // Death by a signal is never success, even with the number 0, so the kind of ending has to be
  // checked along with the number.
  EXPECT_FALSE(ExitStatus::signaled(0).success());
}

TEST(RealProcessRunner, ArgumentWordsReachTheChildUnchanged) {
  RealProcessRunner runner;
  // Words a shell would split, expand or run if one were in between.
  std::vector<std::string> words{"two words", "$(touch /nonexistent)", "a;b", "'q'", "", "-- -x", "*"};
  // The quoted "$@" hands on each word whole, and the brackets show where it begins and ends, so
  // the empty word is visible as [].
  auto out = runner.run(sh(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)", words));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "[two words]\n[$(touch /nonexistent)]\n[a;b]\n['q']\n[]\n[-- -x]\n[*]\n");
  EXPECT_EQ(out->status, ExitStatus::exited(0));
}

TEST(RealProcessRunner, ExitCodesAndSignalsAreReported) {
  RealProcessRunner runner;
  struct Case {
    const char* script;
    ExitStatus expected;
    const char* text;
  } cases[] = {
      {"exit 0", ExitStatus::exited(0), "exit status: 0"},
      {"exit 3", ExitStatus::exited(3), "exit status: 3"},
      {"exit 255", ExitStatus::exited(255), "exit status: 255"},
      {"kill -KILL $$", ExitStatus::signaled(9), "signal: 9"},
      {"kill -TERM $$", ExitStatus::signaled(15), "signal: 15"},
  };
  for (const auto& c : cases) {
    auto out = runner.run(sh(c.script));
    ASSERT_TRUE(out) << c.script << ": " << out.error().message;
    EXPECT_EQ(out->status, c.expected) << c.script;
    EXPECT_EQ(out->status.description(), c.text) << c.script;
  }
}

// The runner has to read both pipes as data arrives. If it read one to its end first, the child
// would block on the other full pipe and neither side would go on. The script's final wait keeps
// the shell alive until the background half has written everything.
TEST(RealProcessRunner, StreamsAreSeparateAndLargeOutputDoesNotDeadlock) {
  RealProcessRunner runner;
  // 1 MiB on each stream, interleaved: far more than a pipe buffer holds.
  auto out =
      runner.run(sh("head -c 1048576 /dev/zero | tr '\\0' o & head -c 1048576 /dev/zero | tr '\\0' e >&2; wait"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, std::string(1048576, 'o'));
  EXPECT_EQ(out->stderr_bytes, std::string(1048576, 'e'));
}

TEST(RealProcessRunner, StdinTextIsFedAndOtherwiseNullDevice) {
  RealProcessRunner runner;
  // 300000 bytes are more than a pipe holds by default, and cat writes back while it reads. The
  // runner must therefore feed stdin and collect stdout at the same time, or both processes would
  // wait for each other.
  std::string big(300000, 'x');
  big += "\nend\0with nul";
  auto fed = runner.run(ProcessRequest{"/bin/cat", {}, big});
  ASSERT_TRUE(fed) << fed.error().message;
  EXPECT_EQ(fed->stdout_bytes, big);

  // An empty string is still a given input, unlike nullopt below, and must also end with end of
  // file so that cat finishes.
  auto empty = runner.run(ProcessRequest{"/bin/cat", {}, std::string()});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->stdout_bytes, "");

  // No stdin text: the child reads end of file at once instead of hanging.
  auto none = runner.run(ProcessRequest{"/bin/cat", {}, std::nullopt});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->status, ExitStatus::exited(0));
  EXPECT_EQ(none->stdout_bytes, "");
}

TEST(RealProcessRunner, ChildThatIgnoresStdinDoesNotKillUsWithSigpipe) {
  RealProcessRunner runner;
  // The shell closes its stdin at once, while 4 << 20 bytes (4 MiB) are far more than the pipe can
  // take. The runner's write therefore fails partway, which must neither end this process nor turn
  // the run into an error.
  auto out = runner.run(sh("exec 0<&-; echo done", {}, std::string(4 << 20, 'y')));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "done\n");
  // A signal raised while it is blocked stays pending and would be delivered on unblocking. Merely
  // blocking SIGPIPE around the write is not enough, so the pending set is looked at too.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "SIGPIPE left pending";
}

// The error carries the system's own error where there is one, and its kind.
TEST(RealProcessRunner, StartFailuresAreErrorsWithTheSystemText) {
  RealProcessRunner runner;
  test_support::TempDir dir;
  // The file exists and starts with a proper interpreter line, so the failure comes from the
  // missing execute permission and not from the path or the content.
  test_support::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string program;
    std::string expected;
    sys::ErrorKind kind;
    int os;  // 0: no system error
  } cases[] = {
      {(dir / "missing").string(), (dir / "missing").string() + ": No such file or directory", sys::ErrorKind::NotFound,
       ENOENT},
      {(dir / "not-executable").string(), (dir / "not-executable").string() + ": Permission denied",
       sys::ErrorKind::PermissionDenied, EACCES},
      {"bin/sh", "bin/sh: program path is not absolute", sys::ErrorKind::InvalidInput, 0},
      {"sh", "sh: program path is not absolute", sys::ErrorKind::InvalidInput, 0},
      {"", ": program path is not absolute", sys::ErrorKind::InvalidInput, 0},
  };
  // Both ways of starting must report a failure alike, in text, kind and system error number. For
  // a detached start this means that a failed exec has to be known before the call returns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto out = runner.run(ProcessRequest{c.program, {}, std::nullopt});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.expected);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().os.value(), c.os);
    auto detached = runner.start_detached(c.program, {});
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().message, c.expected);
    EXPECT_EQ(detached.error().kind, c.kind);
    EXPECT_EQ(detached.error().os.value(), c.os);
  }
}

TEST(RealProcessRunner, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  RealProcessRunner runner;
  auto traps = std::make_optional<test_support::InheritanceTraps>();
  auto fds = runner.run(ProcessRequest{"/bin/ls", {"/proc/self/fd"}, std::nullopt});
  auto status = runner.run(ProcessRequest{"/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, std::nullopt});
  traps.reset();

  ASSERT_TRUE(fds) << fds.error().message;
  // ls itself holds one descriptor for the directory it lists.
  EXPECT_EQ(fds->stdout_bytes, "0\n1\n2\n3\n");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->stdout_bytes, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RealProcessRunner, DetachedChildLeadsItsOwnGroupOnTheNullDevice) {
  RealProcessRunner runner;
  test_support::TempDir dir;
  auto report = (dir / "report").string();
  // In the script $$ remains the pid of the detached shell even inside the command substitution,
  // so the links and the count describe that shell and not a helper. Field 5 of stat is the
  // process group, which equals the pid when the process leads its own group. The report is
  // written under a temporary name and then renamed, so it appears only when complete.
  auto pid = runner.start_detached("/bin/sh",
                                   {"-c",
                                    "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; ls /proc/$$/fd | wc -l); "
                                    "{ cut -d' ' -f5 /proc/$$/stat; echo \"$s\"; } > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
                                    "sh", report});
  ASSERT_TRUE(pid) << pid.error().message;
  int status = 0;
  // The detached process is still a child of this one, so it can be waited for, and after a zero
  // exit the report is in place.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // pgid, the three standard streams, then the count of open descriptors
  // (0, 1, 2 and the shell's pipe of the command substitution).
  EXPECT_EQ(test_support::read_file(report), std::to_string(*pid) + "\n/dev/null\n/dev/null\n/dev/null\n4\n");
}

TEST(FakeProcessRunner, AnswersFromScriptNewestRuleFirstAndRecordsCalls) {
  FakeProcessRunner fake;
  // A call for root matches both this rule and the exact one added next. The newer one wins and
  // gives 0, while the call for amy matches only this rule and gives 501.
  fake.on_program("/usr/bin/id", FakeProcessRunner::exits(0, "501\n"));
  fake.on("/usr/bin/id", {"-u", "--", "root"}, FakeProcessRunner::exits(0, "0\n"));
  // Although it is the newest rule, returning nullopt passes a call on to the older ones, so the
  // id calls still get their answers.
  fake.on_call([](const ProcessRequest& r) -> std::optional<FakeProcessRunner::Result> {
    if (r.program == "/usr/bin/who") return FakeProcessRunner::killed_by(6);
    return std::nullopt;
  });

  auto root = fake.run({"/usr/bin/id", {"-u", "--", "root"}, std::nullopt});
  auto other = fake.run({"/usr/bin/id", {"-u", "--", "amy"}, std::nullopt});
  auto who = fake.run({"/usr/bin/who", {}, std::nullopt});
  // A run that no rule matches is an error that names the program and its arguments, so a test
  // sees which call it did not script.
  auto missing = fake.run({"/bin/launchctl", {"print", "gui/501"}, std::nullopt});
  // Unlike run, a detached start needs no rule here: it succeeds with the fixed pid 4242.
  auto detached = fake.start_detached("/bin/bash", {"/tmp/x/script.sh"});

  ASSERT_TRUE(root && other && who);
  EXPECT_EQ(root->stdout_bytes, "0\n");
  EXPECT_EQ(other->stdout_bytes, "501\n");
  EXPECT_EQ(who->status.description(), "signal: 6");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "fake: nothing scripted for /bin/launchctl print gui/501");
  ASSERT_TRUE(detached);
  EXPECT_EQ(*detached, 4242);

  auto calls = fake.calls();
  // The failed call and the detached start are recorded too, in call order: root, amy, who,
  // launchctl, bash.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-u", "--", "amy"}));
  EXPECT_EQ(calls[4].program, "/bin/bash");
  EXPECT_EQ(calls[4].args, std::vector<std::string>{"/tmp/x/script.sh"});
}

TEST(ToolOutputText, Utf8ErrorsAndLossyDecoding) {
  struct Case {
    // Some literals are split in two because a hex escape takes in every hex digit that follows,
    // so "\xff" directly before "cd" would be read as one number.
    std::string bytes;
    std::optional<std::string> error;
    std::string lossy;
  } cases[] = {
      {"plain /tmp/.x-123\n", std::nullopt, "plain /tmp/.x-123\n"},
      {"\xc3\xa9t\xc3\xa9", std::nullopt, "\xc3\xa9t\xc3\xa9"},
      {"ab\xff"
       "cd",
       "invalid utf-8 sequence of 1 bytes from index 2",
       "ab\xef\xbf\xbd"
       "cd"},
      {"\xe1\x80"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 0",
       "\xef\xbf\xbd"
       "A"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1", "x\xef\xbf\xbd"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", std::nullopt, "\xf0\x9f\x98\x80"},
  };
  // One replacement character stands for each invalid piece, not for each byte. E1 80 before "A"
  // is a valid beginning cut short, so its two bytes give one. ED A0 80 encodes a surrogate and
  // fails at its first byte, and the two left over are invalid alone, which gives three. A
  // sequence broken off by the end of the text is called incomplete rather than invalid.
  for (const auto& c : cases) {
    EXPECT_EQ(sys::utf8_error(c.bytes), c.error);
    EXPECT_EQ(sys::utf8_lossy(c.bytes), c.lossy);
  }
  EXPECT_EQ(sys::trim_ascii(" \t\r\n/tmp/x \n"), "/tmp/x");
  // Text of nothing but white space trims to an empty string.
  EXPECT_EQ(sys::trim_ascii("  \n"), "");
}
