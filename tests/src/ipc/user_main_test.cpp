/*
 * Checks how the user id for the main IPC is picked from a process table and the console's owner,
 * how that id changes the connect path, and that the real process table describes the running
 * test. The fixture builds process trees and console files in a temporary directory, and env_for()
 * packs their paths into the environment taken by the functions under test. The first two tests
 * need root and are skipped without it. The path test also turns on a switch that lives outside
 * the environment, and turns it off when done.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/zeb_common/src/config/paths.hpp"
#include "src/ipc/ipc_connection.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace ipc = libquillmar::ipc;

namespace {

struct FakeProcess {
  std::int32_t pid;
  std::vector<std::string> args;
  std::string exe;                   // "" for an unreadable link
  std::optional<std::uint32_t> uid;  // none: no status file
};

// A process table in the layout of /proc, built under a temporary directory.
class UserMainIpc : public ::testing::Test {
 protected:
  // The executables are empty files, as they are compared by path and not run. env_for() hands out
  // own, so this has to come first.
  void SetUp() override {
    own = (dir / "bin/Quillmar").string();
    other = (dir / "bin/Other").string();
    test_support::write_file(own, "");
    test_support::write_file(other, "");
    fs::create_symlink(own, dir / "bin/link-to-own");
  }

  ipc::UserMainIpcEnv env_for(const std::vector<FakeProcess>& table, std::optional<std::uint32_t> console) {
    // Each call gets a directory of its own, so one test can build several tables. The counter has
    // already moved on when the console path is made: the first call uses proc0 and console1.
    fs::path proc = dir / ("proc" + std::to_string(tables++));
    for (const auto& p : table) {
      fs::path base = proc / std::to_string(p.pid);
      fs::create_directories(base);
      std::string cmdline;
      // Arguments are each ended by a NUL byte, as in /proc, so {"q", "--server"} becomes q, NUL,
      // --server, NUL.
      for (const auto& a : p.args) cmdline += a + '\0';
      test_support::write_file(base / "cmdline", cmdline);
      // The link's target need not exist, which lets a row model an executable that has been
      // deleted.
      if (!p.exe.empty()) fs::create_symlink(p.exe, base / "exe");
      // The four numbers are the real, effective, saved and filesystem ids. The wanted id stands
      // second and the others are 7, so a reader that takes the wrong column returns 7.
      if (p.uid) test_support::write_file(base / "status", "Name:\tx\nUid:\t7\t" + std::to_string(*p.uid) + "\t7\t7\n");
      test_support::write_file(base / "comm", "x\n");
    }
    // Needed for an empty table, where the loop has made no directory.
    fs::create_directories(proc);
    ipc::UserMainIpcEnv env{sys::ProcTable(proc.string())};
    // The lambda holds the fixture's this, so the environment must not outlive the test.
    env.own_executable = [this]() -> sys::Result<std::string> { return own; };
    env.own_pid = 100;
    // Set even when no console is wanted; the file is then missing, which is how a row says that
    // there is no console owner.
    env.console_path = (dir / ("console" + std::to_string(tables))).string();
    if (console) {
      test_support::write_file(env.console_path, "");
      // ADD_FAILURE because the fatal ASSERT macros return without a value and cannot be used in a
      // function that returns one.
      if (::chown(env.console_path.c_str(), *console, 0) != 0) ADD_FAILURE() << "chown needs root";
    }
    return env;
  }

  test_support::TempDir dir;
  std::string own, other;
  int tables = 0;
};

// The rows spell out the order of choice. A single distinct id among the matching processes wins,
// even over the console. With several, the console's owner decides if it is one of them, and
// otherwise the call fails. With none, the console's owner is taken.
TEST_F(UserMainIpc, ServerProcessesOfThisExecutableAndTheConsoleOwner) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("console owners are set with chown (root)");
  }
  // A process whose exe link leads here reaches the own executable through a second link, so it
  // counts only if links are followed to the end.
  const std::string link = (dir / "bin/link-to-own").string();
  struct Row {
    std::string what;
    std::vector<FakeProcess> table;
    std::optional<std::uint32_t> console;
    std::variant<std::uint32_t, std::string> expected;
  };
  // In the "not counted" row each process has a different id, 600 to 605, and fails a different
  // test. The answer must be the console's 501; counting process 201 by mistake, for instance,
  // would give 601.
  const Row rows[] = {
      {"none, console 501", {}, 501, 501u},
      {"none, no console", {}, std::nullopt, std::string("No --server process found for user main IPC")},
      {"501 and 502, console 502", {{200, {"q", "--server"}, own, 501}, {201, {"q", "--server"}, own, 502}}, 502, 502u},
      {"501 and 502, console 0",
       {{200, {"q", "--server"}, own, 501}, {201, {"q", "--server"}, own, 502}},
       0,
       std::string("Multiple --server processes found for user main IPC")},
      {"501 and 502, no console",
       {{200, {"q", "--server"}, own, 501}, {201, {"q", "--server"}, own, 502}},
       std::nullopt,
       std::string("Multiple --server processes found for user main IPC")},
      {"501 twice", {{200, {"q", "--server"}, own, 501}, {201, {"q", "--server", "x"}, link, 501}}, 0, 501u},
      {"one id wins over the console", {{200, {"q", "--server"}, own, 502}}, 501, 502u},
      {"not counted: own pid, other exe, other argument, missing exe",
       {{100, {"q", "--server"}, own, 600},
        {201, {"q", "--server"}, other, 601},
        {202, {"q", "x", "--server"}, own, 602},
        {203, {"q"}, own, 603},
        {204, {"q", "--server"}, "", 604},
        {205, {"q", "--server"}, (dir / "bin/gone").string(), 605}},
       501,
       501u},
      {"matching process without uid",
       {{200, {"q", "--server"}, own, std::nullopt}},
       501,
       std::string("Failed to read --server process uid")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = ipc::user_main_ipc_uid(env_for(row.table, row.console));
    // The type held by expected tells whether the row wants an id or an error text.
    if (std::holds_alternative<std::uint32_t>(row.expected)) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, std::get<std::uint32_t>(row.expected));
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), std::get<std::string>(row.expected));
    }
  }
}

TEST_F(UserMainIpc, ConnectPathRedirectsOnlyRootsEmptyPostfixWithTheSwitchOn) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("the redirect is for root only");
  }
  auto env = env_for({{200, {"q", "--server"}, own, 501}}, 0);
  // The same environment is used before and after the switch is turned on, so the switch alone
  // accounts for the new path. The console belongs to 0 here, so the 501 in that path comes from
  // the process table.
  EXPECT_EQ(ipc::ipc_connect_path("", env), zeb_common::config::ipc_path(""));
  ipc::use_user_main_ipc() = true;
  EXPECT_EQ(ipc::ipc_connect_path("", env), zeb_common::config::ipc_dir(501, "") + "/ipc");
  EXPECT_EQ(ipc::ipc_connect_path("_x", env), zeb_common::config::ipc_path("_x"));
  // The process scan's failure is the connect's failure.
  auto none = env_for({}, std::nullopt);
  auto failed = ipc::ipc_connect_path("", none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No --server process found for user main IPC");
  // The switch is not part of env, so it has to be put back by hand for tests that run later in
  // the same process.
  ipc::use_user_main_ipc() = false;
}

}  // namespace

namespace {

TEST(ProcTable, RealSnapshotHoldsThisProcessWithItsFacts) {
  sys::ProcTable procs;
  auto snapshot = procs.snapshot();
  auto self = std::find_if(snapshot.begin(), snapshot.end(), [](const auto& p) { return p.pid == ::getpid(); });
  // Must be fatal, as self is dereferenced below.
  ASSERT_NE(self, snapshot.end());
  ASSERT_FALSE(self->args.empty());
  EXPECT_EQ(self->exe_path, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self->uid, ::geteuid());
  // Looking up the name by pid has to agree with the name in the snapshot.
  EXPECT_EQ(procs.process_name(::getpid()), self->name);
  EXPECT_FALSE(self->name.empty());
  // No process has a negative pid, so the lookup must come back without a value.
  EXPECT_FALSE(procs.process_name(-1));
}

}  // namespace
