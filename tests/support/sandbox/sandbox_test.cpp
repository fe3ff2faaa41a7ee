// The sandbox itself: what the update rows (and later whole-system tests)
// rely on from the fake launchd, the fake tools and the namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/privileges.hpp"
#include "tests/support/sandbox/sandbox.hpp"

namespace {

// Every test starts a sandbox of its own, so knobs, fault rules, jobs and journal entries do not
// carry over from one to the next.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::Sandbox::unavailable()) {
      QM_SKIP_WITHOUT_PRIVILEGE("sandbox unavailable: " << *why);
    }
    auto started = sandbox::Sandbox::start();
    // A fatal failure in SetUp keeps the test body from running, so box() is not used without a
    // sandbox.
    ASSERT_TRUE(started.has_value()) << started.error();
    box_ = std::move(*started);
  }
  sandbox::Sandbox& box() { return *box_; }

  // The program text goes into the XML as it is, so it must not contain raw "&" or "<". The extra
  // argument takes whole key and value pairs and lands inside the dict.
  std::string plist(const std::string& label, const std::string& program, const std::string& extra = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>Label</key><string>" +
           label +
           "</string>\n"
           "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>" +
           program + "</string></array>\n<key>RunAtLoad</key><true/>\n" + extra + "</dict>\n</plist>\n";
  }

  // Fields are numbered as in proc(5): 3 is the state and 5 the process group. The command name in
  // parentheses may itself hold blanks or brackets, so counting starts after the last ")". In "42
  // (a b) S 1 42", index 5 gives the second 42.
  std::string stat_field(int pid, int index) {
    std::string stat = box().read("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= index && in >> field; ++i) {}
    return field;
  }

  std::unique_ptr<sandbox::Sandbox> box_;
};

TEST_F(SandboxTest, NothingOfItIsMountedOnTheHostAndItEndsWithItsDriver) {
  // Taken now because the sandbox object is gone by the time the pid is checked.
  const pid_t init = box().init_pid();
  std::ifstream mounts("/proc/self/mountinfo");
  std::string all((std::istreambuf_iterator<char>(mounts)), {});
  EXPECT_EQ(all.find("sandbox-root"), std::string::npos);
  EXPECT_EQ(all.find("sandbox-usr"), std::string::npos);
  // Inside, the usual macOS paths are there and /usr is read-only.
  EXPECT_TRUE(box().exists("/Library/LaunchDaemons"));
  EXPECT_NE(box().run({"/bin/sh", "-c", "echo x > /usr/bin/x"}).rc, 0);
  // Shows that the failed command above left no file behind either.
  EXPECT_FALSE(box().exists("/usr/bin/x"));
  EXPECT_EQ(box().run({"/usr/bin/id", "-gn", "root"}).out, "root\n");
  EXPECT_EQ(box().run({"/usr/bin/getent", "group", "wheel"}).out, "wheel:x:1990:root\n");
  EXPECT_EQ(box().run({"/usr/bin/id", "-u", "bob"}).out, "502\n");
  // The destructor returns only after unshare has been waited for, so the check below needs no
  // delay.
  box_.reset();
  // Signal 0 delivers nothing and only tests whether the pid exists.
  EXPECT_NE(kill(init, 0), 0) << "the sandbox's pid 1 outlived its driver";
}

TEST_F(SandboxTest, JobsRunAsTheDomainUserInTheirOwnProcessGroupAndComeBackWhenKeptAlive) {
  // Only alice gets a gui session, which has to be in place before the bootstrap into gui/501. Its
  // absence for bob is what the last check of this test relies on.
  box().set_knobs({{"gui_sessions", {501}}});
  box().write("/sandbox/a.plist",
              plist("test.a", "exec /usr/bin/tail -f /dev/null",
                    "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer>\n"));
  ASSERT_EQ(box().launchctl({"bootstrap", "gui/501", "/sandbox/a.plist"}).rc, 0);
  auto listed = box().launchctl({"print", "gui/501/test.a"});
  ASSERT_EQ(listed.rc, 0);
  EXPECT_NE(listed.out.find("\tstate = running\n"), std::string::npos) << listed.out;
  const int pid = box().jobs()[0]["pid"].get<int>();
  EXPECT_NE(listed.out.find("\tpid = " + std::to_string(pid) + "\n"), std::string::npos) << listed.out;
  for (const auto& p : box().processes()) {
    if (p.pid == pid) {
      EXPECT_EQ(p.uid, sandbox::ALICE);
    }
  }
  // The leader of a process group has a pid equal to the group's id.
  EXPECT_EQ(stat_field(pid, 5), std::to_string(pid)) << "not its own process group";
  ASSERT_TRUE(box().signal(pid, SIGKILL));
  int again = -1;
  // Allows at least 2 s for the restart. Both -1, for no job or no pid, and the old pid mean that
  // the replacement is not there yet.
  for (int i = 0; i < 200 && (again == -1 || again == pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto j = box().jobs();
    again = j.empty() || j[0]["pid"].is_null() ? -1 : j[0]["pid"].get<int>();
  }
  EXPECT_NE(again, -1);
  EXPECT_NE(again, pid);
  EXPECT_EQ(box().launchctl({"bootout", "gui/501/test.a"}).rc, 0);
  EXPECT_EQ(box().launchctl({"print", "gui/501/test.a"}).rc, 113);
  EXPECT_EQ(box().launchctl({"bootstrap", "gui/502", "/sandbox/a.plist"}).rc, 125) << "bob has no gui session";
}

TEST_F(SandboxTest, LegacyLoadReportsSuccessEvenWhenItFails) {
  box().write("/sandbox/b.plist",
              plist("test.b", "exit 0", "<key>LimitLoadToSessionType</key><string>Aqua</string>\n"));
  // The exit code is 0 although nothing was loaded, so the failure shows only in the text on
  // stderr and in the empty job list.
  auto r = box().launchctl({"load", "-w", "/sandbox/b.plist"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "Load failed: 5: Input/output error\n");
  EXPECT_TRUE(box().jobs().empty());
}

TEST_F(SandboxTest, JournalRecordsEachCallWithItsCallerAndFaultsApply) {
  // The rule hits the first matching call only: of the two identical calls below, one gets the
  // injected 5 and the other the genuine 113 for an unknown service.
  box().add_fault("launchctl", "fail@1", "print system/x*");
  sandbox::SpawnOptions as_bob;
  as_bob.uid = sandbox::BOB;
  // Goes through the launchctl program inside the sandbox, since calls made with box().launchctl()
  // are not journalled. The shell exits with the status of its last command, hence the 113
  // expected from wait().
  int pid = box().spawn({"/bin/sh", "-c", "launchctl print system/xyz; launchctl print system/xyz"}, as_bob).value();
  ASSERT_EQ(box().wait(pid, std::chrono::seconds(10)), std::optional<int>(113));
  auto journal = box().journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["uid"], sandbox::BOB);
  EXPECT_EQ(journal[0]["argv"], (nlohmann::json{"print", "system/xyz"}));
  EXPECT_EQ(journal[0]["rc"], 5);
  EXPECT_EQ(journal[1]["rc"], 113);
  // The shims fail the matching call only.
  box().add_fault("mv", "fail", "/tmp/a /tmp/b");
  EXPECT_EQ(box().run({"/bin/sh", "-c", "touch /tmp/a && mv /tmp/a /tmp/b"}).rc, 1);
  // Works only because the failed move before it left /tmp/a in place; the different target no
  // longer matches the rule.
  EXPECT_EQ(box().run({"/bin/sh", "-c", "mv /tmp/a /tmp/c"}).rc, 0);
  EXPECT_TRUE(box().exists("/tmp/c"));
}

TEST_F(SandboxTest, OrphansAreReapedAndSleepIsScaled) {
  // The subshell ends at once and orphans its background child, which falls to pid 1. The long
  // sleep keeps the main shell alive while that child exits.
  int pid = box().spawn({"/bin/sh", "-c", "(/bin/sh -c 'exit 3' &) ; sleep 100"}).value();
  // 100 scripted seconds at the default scale take 2 s.
  auto status = box().wait(pid, std::chrono::seconds(20));
  // The 0 comes from the sleep; the orphan's exit code 3 must not show up here.
  EXPECT_EQ(status, std::optional<int>(0));
  for (const auto& p : box().processes()) {
    std::string state = stat_field(p.pid, 3);
    EXPECT_NE(state, "Z") << "zombie " << p.pid << " " << p.args;
  }
}

}  // namespace
