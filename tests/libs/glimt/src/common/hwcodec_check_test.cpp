// The hardware-codec check: when it starts (option, configuration, once per
// state), and how the check thread waits for its child, kills it and logs the
// end. The timing rows run on a virtual clock; two rows run a real stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/glimt/src/common/hwcodec.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/inheritance_traps.hpp"
#include "tests/support/temp_dir.hpp"

namespace hw = glimt::common::hwcodec;
namespace zlog = zeb_common::log;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// Time that passes only when the code under test sleeps.
struct VirtualClock {
  // Guards both fields below. The timing tests also touch them without the lock, which works
  // because there the code under test runs on the test's own thread.
  std::mutex mutex;
  nanoseconds now{0};
  std::vector<nanoseconds> sleeps;

  nanoseconds read() {
    std::lock_guard lock(mutex);
    return now;
  }
  // Returns at once and models the wait by moving the time forward. Thirty sleeps of 1 s and one
  // of 30 ms leave the clock at 30030 ms, the log time expected for a child that had to be killed.
  void sleep(nanoseconds d) {
    std::lock_guard lock(mutex);
    sleeps.push_back(d);
    now += d;
  }
};

// How the fake child behaves, and what was done to it.
struct Script {
  // A point on the virtual clock, not a count of polls. With 2500 ms the polls at 1 s and 2 s
  // still see a running child, and the one at 3 s sees the end.
  std::optional<nanoseconds> exit_at;  // none: never ends on its own
  int code = 0;
  int failing_polls = 0;  // the first polls fail
  bool kill_fails = false;
  // When false, the poll after the kill falls through to the exit_at test and, with no exit_at,
  // reports a running child. That drives the code under test into its blocking wait().
  bool reaped_after_kill = true;  // the poll after the kill sees the end
  bool poll_fails_after_kill = false;
  bool start_fails = false;

  // From here on the fields are results, written by the fakes and read by the test after the run.
  // The fakes hold the script by reference, so it has to outlive them.
  std::vector<std::pair<std::string, std::vector<std::string>>> starts;
  std::vector<nanoseconds> polls;
  // Set on an attempted kill even if that kill fails, whereas killed is set on success alone. The
  // "kill fails" row therefore still expects 30 s here.
  std::optional<nanoseconds> killed_at;
  bool killed = false;
};

class FakeChild final : public hw::CheckChild {
 public:
  FakeChild(Script& s, VirtualClock& c) : s_(s), c_(c) {}
  sys::Result<std::optional<sys::ExitStatus>> try_wait() override {
    // Recorded before the checks below, so the size is the 1-based number of the current poll.
    // With failing_polls = 2, sizes 1 and 2 fail and the third poll is the first to give an
    // answer.
    s_.polls.push_back(c_.read());
    if (static_cast<int>(s_.polls.size()) <= s_.failing_polls || (s_.killed && s_.poll_fails_after_kill)) {
      return sys::fail(sys::Error::from_errno(ECHILD).context("waitpid"));
    }
    // Tested before exit_at, so a killed child reports the signal and not its scripted exit code.
    if (s_.killed && s_.reaped_after_kill) return sys::ExitStatus::signaled(9);
    if (s_.exit_at && c_.read() >= *s_.exit_at) return sys::ExitStatus::exited(s_.code);
    // An empty optional inside a successful result means "still running", which is a different
    // answer from the error returned above.
    return std::optional<sys::ExitStatus>();
  }
  sys::Result<void> kill() override {
    s_.killed_at = c_.read();
    if (s_.kill_fails) return sys::fail(sys::Error::from_errno(EPERM).context("kill"));
    s_.killed = true;
    return {};
  }
  // After a failed kill the child counts as having ended by itself with its scripted code. This is
  // why the "kill fails" row ends with "exit status: 0" and not with a signal.
  sys::Result<sys::ExitStatus> wait() override {
    if (s_.killed) return sys::ExitStatus::signaled(9);
    return sys::ExitStatus::exited(s_.code);
  }

 private:
  Script& s_;
  VirtualClock& c_;
};

class FakeLauncher final : public hw::ChildLauncher {
 public:
  FakeLauncher(Script& s, VirtualClock& c) : s_(s), c_(c) {}
  sys::Result<std::unique_ptr<hw::CheckChild>> start(const std::string& program,
                                                     const std::vector<std::string>& args) override {
    // Recorded before the failure below, so a start that fails still counts as one attempt.
    s_.starts.emplace_back(program, args);
    if (s_.start_fails) return sys::fail(sys::Error::from_errno(ENOENT).context(program));
    return std::make_unique<FakeChild>(s_, c_);
  }

 private:
  Script& s_;
  VirtualClock& c_;
};

// Records every log line with the virtual time it was written at.
class TimedLogger final : public zlog::Logger {
 public:
  explicit TimedLogger(VirtualClock& c) : c_(c) {}
  // Lets all levels through, because one timing row expects a DEBUG line.
  bool enabled(zlog::Level, std::string_view) const noexcept override { return true; }
  void write(const zlog::Record& r) noexcept override {
    std::lock_guard lock(mutex_);
    // Takes the clock's mutex while holding its own. The clock never calls back into the logger,
    // so the two locks are not taken in the opposite order.
    lines_.emplace_back(c_.read(), std::string(zlog::level_name(r.level)) + " " + std::string(r.message));
  }
  // Hands out a copy made under the lock, so the caller can walk it while further lines are
  // written.
  std::vector<std::pair<nanoseconds, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  VirtualClock& c_;
  std::mutex mutex_;
  std::vector<std::pair<nanoseconds, std::string>> lines_;
};

// An environment with no real process, thread or delay. It keeps references to the script and the
// clock, so both must live longer than any state built from it. The exe parameter is copied into
// its lambda; passing nullopt models an unknown executable path.
hw::HwCodecEnv fake_env(Script& s, VirtualClock& c, std::optional<std::string> exe = "/opt/App/service") {
  hw::HwCodecEnv e;
  e.store_path = [] { return std::filesystem::path(); };
  e.get_option = [](std::string_view) { return std::string(); };
  // Runs the body to its end on the caller's thread; the true result reports that a thread was
  // made.
  e.start_thread = [](std::function<void()> body) {
    body();
    return true;
  };
  e.executable_path = [exe] { return exe; };
  e.launcher = std::make_shared<FakeLauncher>(s, c);
  e.sleep = [&c](nanoseconds d) { c.sleep(d); };
  return e;
}

class CheckTiming : public testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<TimedLogger>(clock_);
    zlog::set_logger(logger_, zlog::Level::Trace);
  }
  // The global logger must be replaced before the fixture goes away, since the logger refers to
  // clock_ and a later log line would read a destroyed object.
  void TearDown() override { zlog::set_logger(nullptr, zlog::Level::Off); }

  // Declared before logger_, and so destroyed after it, because the logger holds a reference to
  // the clock.
  VirtualClock clock_;
  std::shared_ptr<TimedLogger> logger_;
};

}  // namespace

// Each pass sleeps 1 s and then polls, so poll n happens at n seconds. An end seen by a pass is
// logged 30 ms later without another poll: 2500 ms is seen at 3 s and logged at 3030 ms. If the
// 30th poll still sees no end, the kill comes at 30 s, followed by 30 ms of sleep and a 31st poll
// at 30030 ms.
TEST_F(CheckTiming, ChildEndsAreSeenByThePollsKilledAfterTheLastPassAndLogged) {
  using Lines = std::vector<std::pair<nanoseconds, std::string>>;
  const std::string exit_with = "INFO Check hwcodec config, exit with: ";
  struct Row {
    std::string name;
    Script script;
    // 31 stands for thirty passes plus the poll after the kill. A child that ends at 29.5 s is
    // seen by poll 30, so it gives 30 and no kill.
    std::size_t polls;
    std::optional<nanoseconds> killed_at;
    Lines lines;
  } rows[] = {
      {"ends after 2.5 s", {.exit_at = 2500ms, .code = 0}, 3, std::nullopt, {{3030ms, exit_with + "exit status: 0"}}},
      {"failing polls count as running",
       {.exit_at = 500ms, .code = 4, .failing_polls = 2},
       3,
       std::nullopt,
       {{3030ms, exit_with + "exit status: 4"}}},
      {"ends in the last pass", {.exit_at = 29500ms}, 30, std::nullopt, {{30030ms, exit_with + "exit status: 0"}}},
      {"never ends, reaped after the kill", {}, 31, 30s, {{30030ms, exit_with + "signal: 9 (SIGKILL)"}}},
      {"never ends, not yet reaped after the kill",
       {.reaped_after_kill = false},
       31,
       30s,
       {{30030ms, "INFO Check hwcodec config, status not ready yet, let's really wait"},
        {30030ms, "INFO Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))"}}},
      {"the kill fails",
       {.kill_fails = true},
       31,
       30s,
       {{30s, "DEBUG Failed to kill the hwcodec check child: kill: Operation not permitted (os error 1)"},
        {30030ms, "INFO Check hwcodec config, status not ready yet, let's really wait"},
        {30030ms, "INFO Check hwcodec config, wait result: Ok(exit status: 0)"}}},
      {"the poll after the kill fails",
       {.poll_fails_after_kill = true},
       31,
       30s,
       {{30030ms, "ERROR Check hwcodec config, error attempting to wait: waitpid: No child processes (os error 10)"}}},
  };
  // Not const, because the fakes write their records into the row's script.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock_.now = 0ns;
    clock_.sleeps.clear();
    // The logger is shared by all rows and is not cleared, so each row compares just the lines
    // added after this count.
    auto before = logger_->lines().size();
    hw::HwCodecState state(fake_env(row.script, clock_));
    // Called directly and not through check_hwcodec_config(), so the run is over when the call
    // returns.
    state.run_hwcodec_check_child();

    ASSERT_EQ(row.script.starts.size(), 1u);
    EXPECT_EQ(row.script.starts[0].first, "/opt/App/service");
    EXPECT_EQ(row.script.starts[0].second, std::vector<std::string>{"--check-hwcodec-config"});
    ASSERT_EQ(row.script.polls.size(), row.polls);
    // Leaves out the 31st poll, which falls at 30030 ms and not on a whole second.
    for (std::size_t i = 0; i < row.polls && i < 30; ++i) EXPECT_EQ(row.script.polls[i], std::chrono::seconds(i + 1));
    EXPECT_EQ(row.script.killed_at, row.killed_at);
    EXPECT_EQ(clock_.sleeps.back(), 30ms);
    auto lines = logger_->lines();
    EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), row.lines);
  }
}

// Clock and logger are not reset between rows, since no row may sleep or log at all.
TEST_F(CheckTiming, NothingToStartEndsTheThreadSilently) {
  struct Row {
    std::string name;
    std::optional<std::string> exe;
    bool start_fails;
    // Tells a path refused before the launcher was asked (0) from a launcher that was asked and
    // failed (1).
    std::size_t starts;
  } rows[] = {
      {"no executable path", std::nullopt, false, 0},
      {"a path without a file name", "/", false, 0},
      {"the start fails", "/opt/App/service", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script script{.start_fails = row.start_fails};
    hw::HwCodecState state(fake_env(script, clock_, row.exe));
    state.run_hwcodec_check_child();
    EXPECT_EQ(script.starts.size(), row.starts);
    EXPECT_TRUE(script.polls.empty());
    EXPECT_TRUE(clock_.sleeps.empty());
    EXPECT_TRUE(logger_->lines().empty());
  }
}

TEST(CheckStart, OnlyEnableHwcodecExactlyNPreventsTheCheck) {
  test_support::TempDir home;
  // HOME and the app name are set before the first option call, because the loop below goes
  // through the real option functions and should not meet the user's own settings.
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  zeb_common::config::app_name_global().set(test_support::unique_name("Codec"));
  // The first element spells out std::pair to fix the list's type; the braced ones after it
  // convert to that type.
  for (const auto& [value, starts] : {std::pair{"N", false}, {"n", true}, {"", true}, {"Y", true}, {"no", true}}) {
    SCOPED_TRACE(value);
    zeb_common::config::set_option("enable-hwcodec", value);
    // Confirms the value was stored, so a row cannot pass merely because the write was lost.
    ASSERT_EQ(zeb_common::config::get_option("enable-hwcodec"), value);
    int threads = 0;
    hw::HwCodecEnv env = hw::HwCodecEnv::real();  // the real option lookup
    // Counts the request and drops the body, so no child process is started from the real
    // environment.
    env.start_thread = [&threads](std::function<void()>) { return ++threads, true; };
    // A new state for each row, as the check starts at most once per state.
    hw::HwCodecState state(env);
    state.check_hwcodec_config();
    EXPECT_EQ(state.check_started(), starts);
    EXPECT_EQ(threads, starts ? 1 : 0);
  }
}

TEST(CheckStart, AtMostOneThreadUnderConcurrentCalls) {
  std::atomic<int> threads{0};
  Script script;
  VirtualClock clock;
  hw::HwCodecEnv env = fake_env(script, clock);
  // The counter is atomic because whichever caller wins runs this lambda on its own thread.
  env.start_thread = [&threads](std::function<void()>) { return ++threads, true; };
  hw::HwCodecState state(env);
  constexpr int callers = 16;
  std::barrier gate(callers);
  std::vector<std::thread> pool;
  for (int i = 0; i < callers; ++i) {
    pool.emplace_back([&] {
      // Releases all 16 callers together, so their first calls compete for the single start. In
      // total 1600 calls must yield one thread.
      gate.arrive_and_wait();
      for (int k = 0; k < 100; ++k) state.check_hwcodec_config();
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(threads.load(), 1);
  EXPECT_TRUE(state.check_started());
}

TEST(CheckStart, AThreadThatCannotBeMadeEndsTheProcess) {
  // This style runs the death test in a freshly executed copy of the test program, which avoids
  // forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Script script;
        VirtualClock clock;
        hw::HwCodecEnv env = fake_env(script, clock);
        env.start_thread = [](std::function<void()>) { return false; };
        hw::HwCodecState state(env);
        state.check_hwcodec_config();
      },
      testing::ExitedWithCode(1), "Failed to start the hwcodec check thread");
}

TEST(ExitStatusText, CodesAndSignalNames) {
  EXPECT_EQ(hw::exit_status_text(sys::ExitStatus::exited(0)), "exit status: 0");
  EXPECT_EQ(hw::exit_status_text(sys::ExitStatus::exited(255)), "exit status: 255");
  EXPECT_EQ(hw::exit_status_text(sys::ExitStatus::signaled(9)), "signal: 9 (SIGKILL)");
  EXPECT_EQ(hw::exit_status_text(sys::ExitStatus::signaled(15)), "signal: 15 (SIGTERM)");
  EXPECT_EQ(hw::exit_status_text(sys::ExitStatus::signaled(11)), "signal: 11 (SIGSEGV)");
}

// ---- A real child: the stand-in executable of these tests ----

namespace {

// The real launcher, counting the polls of its children.
class CountingLauncher final : public hw::ChildLauncher {
 public:
  std::atomic<int> polls{0};
  sys::Result<std::unique_ptr<hw::CheckChild>> start(const std::string& program,
                                                     const std::vector<std::string>& args) override {
    auto child = real_.start(program, args);
    if (!child) return std::unexpected(child.error());
    // The wrapper keeps a reference to the counter, so the launcher must outlive the children it
    // hands out.
    return std::make_unique<Counted>(std::move(*child), polls);
  }

 private:
  struct Counted final : hw::CheckChild {
    Counted(std::unique_ptr<hw::CheckChild> c, std::atomic<int>& n) : inner(std::move(c)), polls(n) {}
    // The comma operator counts the poll first and then returns the inner answer, so failed polls
    // count too.
    sys::Result<std::optional<sys::ExitStatus>> try_wait() override { return ++polls, inner->try_wait(); }
    sys::Result<void> kill() override { return inner->kill(); }
    sys::Result<sys::ExitStatus> wait() override { return inner->wait(); }
    std::unique_ptr<hw::CheckChild> inner;
    std::atomic<int>& polls;
  };
  hw::RealChildLauncher real_;
};

hw::HwCodecEnv stand_in_env(std::shared_ptr<CountingLauncher> launcher) {
  hw::HwCodecEnv env = hw::HwCodecEnv::real();
  env.store_path = [] { return std::filesystem::path(); };
  env.executable_path = [] { return std::optional<std::string>(HWCODEC_STAND_IN); };
  env.launcher = std::move(launcher);
  return env;
}

bool no_child_left() {
  int raw = 0;
  // With WNOHANG, waitpid gives 0 for a running child and a pid for an ended one nobody had
  // collected. Just -1 with ECHILD means that no child remains. This covers the whole process, so
  // a child left by another test would also make it false.
  return ::waitpid(-1, &raw, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

TEST(CheckRealChild, EndAfterTwoAndAHalfSecondsIsLoggedAtTheThirdPoll) {
  ASSERT_EQ(::setenv("HWCODEC_STAND_IN_MS", "2500", 1), 0);
  ASSERT_EQ(::setenv("HWCODEC_STAND_IN_CODE", "7", 1), 0);  // 7 also shows the child got its one argument
  auto launcher = std::make_shared<CountingLauncher>();
  hw::HwCodecState state(stand_in_env(launcher));
  zlog::Capture capture;
  auto start = std::chrono::steady_clock::now();
  state.run_hwcodec_check_child();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(launcher->polls.load(), 3);
  EXPECT_EQ(capture.messages(hw::LOG_TARGET),
            std::vector<std::string>{"Check hwcodec config, exit with: exit status: 7"});
  // Three passes of 1 s plus the final 30 ms. It is a lower bound only, because real sleeps may
  // take longer.
  EXPECT_GE(took, 3030ms);
  EXPECT_TRUE(no_child_left());
}

TEST(CheckRealChild, ChildThatNeverEndsIsKilledAfterTheLastPassAndReaped) {
  ASSERT_EQ(::setenv("HWCODEC_STAND_IN_MS", "never", 1), 0);
  auto launcher = std::make_shared<CountingLauncher>();
  hw::HwCodecEnv env = stand_in_env(launcher);
  // The thirty 1 s passes go by at once; the 30 ms after the kill are real.
  env.sleep = [](nanoseconds d) {
    if (d < 1s) std::this_thread::sleep_for(d);
  };
  hw::HwCodecState state(env);
  zlog::Capture capture;
  state.run_hwcodec_check_child();
  // Thirty passes plus the poll after the kill.
  EXPECT_GE(launcher->polls.load(), 31);
  auto lines = capture.messages(hw::LOG_TARGET);
  ASSERT_FALSE(lines.empty());
  // Whether the killed child can be collected within 30 ms depends on the system. The first text
  // comes from the poll after the kill, the second from the blocking wait; both must name signal
  // 9.
  EXPECT_THAT(lines.back(), testing::AnyOf("Check hwcodec config, exit with: signal: 9 (SIGKILL)",
                                           "Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))"));
  EXPECT_TRUE(no_child_left());
}

TEST(CheckRealChild, TheChildGetsOnlyTheStandardStreamsAndDefaultSignals) {
  test_support::TempDir dir;
  const std::string report = (dir / "report").string();
  ASSERT_EQ(::setenv("HWCODEC_STAND_IN_MS", "0", 1), 0);
  ASSERT_EQ(::setenv("HWCODEC_STAND_IN_CODE", "0", 1), 0);
  ASSERT_EQ(::setenv("HWCODEC_STAND_IN_REPORT", report.c_str(), 1), 0);
  hw::RealChildLauncher launcher;
  auto traps = std::make_optional<test_support::InheritanceTraps>();
  auto child = launcher.start(HWCODEC_STAND_IN, {"--check-hwcodec-config"});
  traps.reset();
  ::unsetenv("HWCODEC_STAND_IN_REPORT");
  ASSERT_TRUE(child) << child.error().text();
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(hw::exit_status_text(*status), "exit status: 0");
  EXPECT_EQ(test_support::read_file(report), "0 1 2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(CheckRealChild, ProgramThatCannotStartIsNoChild) {
  hw::RealChildLauncher launcher;
  auto child = launcher.start("/nonexistent/service", {"--check-hwcodec-config"});
  ASSERT_FALSE(child);
  // The error has to name the program, so that a log reader can tell which path failed.
  EXPECT_NE(child.error().text().find("/nonexistent/service"), std::string::npos) << child.error().text();
}
