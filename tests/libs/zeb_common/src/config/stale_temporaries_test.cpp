// Temporaries that a writer killed before its rename left beside a settings
// file are removed by a later write of that file, and nothing else is: not a
// name the writer would not make, not a link, not a directory, not another
// user's file, not the temporary of a process that still runs, not a fresh one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "libs/platform/process_info.hpp"
#include "libs/zeb_common/src/config/settings_file.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace cfg = zeb_common::config;
using test_support::entry_names;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A child that runs until the object goes away.
struct LiveChild {
  pid_t pid = ::fork();
  LiveChild() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~LiveChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

void set_age(const std::filesystem::path& path, std::chrono::seconds age) {
  auto when = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string temp_name(const std::string& stem, long pid, int thread = 1, long long stamp = 1734245567123456789) {
  return stem + "." + std::to_string(pid) + "_ThreadId(" + std::to_string(thread) + ")_" + std::to_string(stamp);
}

cfg::Config2 record() {
  cfg::Config2 c;
  c.serial = 9;
  return c;
}

const auto kOld = cfg::STALE_TEMPORARY_AGE * 2;

}  // namespace

TEST(StaleTemporaries, OnlyDeadWritersOldTemporariesOfTheSameFileGo) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "victim", "precious");
  const auto target = dir / "Q2.toml";
  write_file(target, "serial = 1\n");
  const pid_t dead = ended_pid();
  std::optional<LiveChild> live(std::in_place);
  ASSERT_GT(live->pid, 0);
  const long own = static_cast<long>(sys::process_id());

  struct Plant {
    std::string name;
    enum { File, Symlink, Directory } kind;
    std::chrono::seconds age;
    bool removed;
  };
  const Plant plants[] = {
      {temp_name("Q2", dead), Plant::File, kOld, true},
      {temp_name("Q2", dead, 12, 5), Plant::File, kOld, true},
      // Kept: too young, a writer still running, this very process.
      {temp_name("Q2", dead, 2), Plant::File, std::chrono::seconds(0), false},
      {temp_name("Q2", live->pid), Plant::File, kOld, false},
      {temp_name("Q2", own, 3), Plant::File, kOld, false},
      // Kept: look-alikes the writer of Q2.toml never makes.
      {temp_name("Q", dead), Plant::File, kOld, false},
      {temp_name("Q2x", dead), Plant::File, kOld, false},
      {temp_name("Q2.toml", dead), Plant::File, kOld, false},
      {temp_name("Q2", dead) + ".bak", Plant::File, kOld, false},
      {"Q2.0" + std::to_string(dead) + "_ThreadId(1)_5", Plant::File, kOld, false},
      {"Q2." + std::to_string(dead) + "_ThreadId(1)_", Plant::File, kOld, false},
      {"Q2." + std::to_string(dead) + "_ThreadId()_5", Plant::File, kOld, false},
      {"Q2." + std::to_string(dead) + "_threadid(1)_5", Plant::File, kOld, false},
      {"Q2.-" + std::to_string(dead) + "_ThreadId(1)_5", Plant::File, kOld, false},
      {"Q2." + std::to_string(dead) + "_ThreadId(1)_-5", Plant::File, kOld, false},
      {"Q2.0_ThreadId(1)_5", Plant::File, kOld, false},
      // Kept: the right name on something that is not a regular file.
      {temp_name("Q2", dead, 4), Plant::Symlink, kOld, false},
      {temp_name("Q2", dead, 5), Plant::Directory, kOld, false},
  };
  std::set<std::string> kept{"Q2.toml"};
  for (const auto& p : plants) {
    const auto path = dir / p.name;
    switch (p.kind) {
      case Plant::File: write_file(path, "left over"); break;
      case Plant::Symlink: ASSERT_EQ(::symlink((outside / "victim").c_str(), path.c_str()), 0); break;
      case Plant::Directory: std::filesystem::create_directory(path); break;
    }
    set_age(path, p.age);
    if (!p.removed) kept.insert(p.name);
  }

  zeb_common::log::Capture capture;
  ASSERT_TRUE(cfg::write_settings_file(target, record()));
  EXPECT_EQ(entry_names(dir.path()), kept);
  EXPECT_EQ(read_file(outside / "victim"), "precious");
  EXPECT_EQ(cfg::read_settings_file<cfg::Config2>(target), record());
  EXPECT_TRUE(capture.contains("Removed stale temporary file '" + (dir / temp_name("Q2", dead)).string() + "'"));

  // Once the young leftover has aged and the writer has ended, they go too.
  set_age(dir / temp_name("Q2", dead, 2), kOld);
  kept.erase(temp_name("Q2", dead, 2));
  kept.erase(temp_name("Q2", live->pid));
  live.reset();
  ASSERT_TRUE(cfg::write_settings_file(target, record()));
  EXPECT_EQ(entry_names(dir.path()), kept);
}

// Another user's file under the writer's name is not this writer's to remove.
TEST(StaleTemporaries, AnotherUsersFileStays) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("handing a file to another user needs root");
  }
  TempDir dir;
  const auto target = dir / "Q2.toml";
  const auto foreign = dir / temp_name("Q2", ended_pid());
  write_file(foreign, "someone else's");
  ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
  set_age(foreign, kOld);
  ASSERT_TRUE(cfg::write_settings_file(target, record()));
  EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"Q2.toml", foreign.filename().string()}));
}
