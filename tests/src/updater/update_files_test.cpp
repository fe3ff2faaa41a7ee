#include "src/updater/update_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/src/updater/fakes.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using libquillmar::updater::acquire_update_lock_at;
using libquillmar::updater::AutoUpdater;
using libquillmar::updater::remove_tree;
using test_support::TempDir;

namespace {

// Uses lstat, so a link reports itself rather than its target. The result keeps the file type
// bits, which is why callers compare with S_IFREG | 0600 and not with 0600 alone.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_uid;
}

constexpr uid_t OTHER_UID = 54321;

}  // namespace

TEST(UpdateLock, CreatedPrivateCloseOnExecAndExclusive) {
  TempDir dir;
  auto path = (dir / "update.lock").string();
  // With an empty mask the file gets exactly the mode the lock code asks for; a usual mask such as
  // 022 could hide a request that is too wide. The old mask is restored before the first ASSERT,
  // so a failure cannot leave it changed for later tests.
  mode_t old_mask = ::umask(0);
  auto lock = acquire_update_lock_at(path);
  ::umask(old_mask);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(mode_of(path), S_IFREG | 0600);
  // A child that inherited the descriptor would share the open file description and keep the lock
  // held after the updater closed its own copy.
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
  // Another open file description cannot take it while it is held...
  int other = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  // flock locks belong to the open file description, so a second open conflicts even within the
  // same process. LOCK_NB turns the wait into an immediate -1.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
  // ...and can once the cycle closed its descriptor; the file stays.
  *lock = libquillmar::updater::UpdateLock();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_TRUE(fs::exists(path));
}

TEST(UpdateLock, ExistingWideOpenFileIsNarrowedTo0600) {
  TempDir dir;
  auto path = (dir / "update.lock").string();
  test_support::write_file(path, "");
  ::chmod(path.c_str(), 0666);
  auto lock = acquire_update_lock_at(path);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(mode_of(path), S_IFREG | 0600);
}

TEST(UpdateLock, A0600LockWithASecondNameElsewhereIsStillTaken) {
  // A local user may link the lock into a folder of their own: the lock is
  // taken all the same, and nothing about the file changes.
  TempDir dir;
  auto path = (dir / "update.lock").string();
  test_support::write_file(path, "");
  ::chmod(path.c_str(), 0600);
  fs::create_directory(dir / "elsewhere");
  fs::create_hard_link(path, dir / "elsewhere" / "mine");
  auto lock = acquire_update_lock_at(path);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(mode_of(path), S_IFREG | 0600);
  int other = ::open((dir / "elsewhere" / "mine").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);  // the same file, held
  ::close(other);
}

TEST(UpdateLock, HeldByAnotherOpenFileDescriptionIsBusyBySymbol) {
  TempDir dir;
  auto path = (dir / "update.lock").string();
  int holder = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // Must return at once with an error; a blocking attempt would hang here, because the holder is
  // closed only further down.
  auto busy = acquire_update_lock_at(path);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "[root-update] another update is already running");
  ::close(holder);
  EXPECT_TRUE(acquire_update_lock_at(path));
}

// Each entry is something the lock must not be placed on. Besides the error, the test checks that
// the refused entries kept their type, mode, owner and content.
TEST(UpdateLock, UnsafePathsAreRefusedAndLeftAlone) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("needs root to give the lock file a foreign owner");
  }
  TempDir dir;
  auto target = dir / "target";
  test_support::write_file(target, "precious");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, dir / "link");
  // Another root-owned file reached through a second name, whose mode the
  // lock would have to change.
  fs::create_hard_link(target, dir / "hardlink");
  // Opening this with O_CREAT and following the link would create "nowhere", which is checked for
  // below.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  test_support::write_file(dir / "foreign", "");
  ASSERT_EQ(::chown((dir / "foreign").c_str(), OTHER_UID, OTHER_UID), 0);
  ::chmod((dir / "foreign").c_str(), 0644);
  fs::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The messages without a prefix are the system's own texts for ELOOP and EISDIR; the prefixed
  // ones come from the updater's checks. The hard link reports 2 because "target" and "hardlink"
  // name the same file.
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"link", "Too many levels of symbolic links"},
      {"dangling", "Too many levels of symbolic links"},
      {"hardlink", "[root-update] update lock link count mismatch: expected 1, got 2"},
      {"foreign", "[root-update] update lock is not a root-owned regular file"},
      {"directory", "Is a directory"},
      {"fifo", "[root-update] update lock is not a root-owned regular file"},
  };
  for (const auto& c : cases) {
    auto lock = acquire_update_lock_at((dir / c.name).string());
    ASSERT_FALSE(lock) << c.name;
    EXPECT_EQ(lock.error().message, c.error) << c.name;
  }
  // Nothing was followed, created, narrowed or removed.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  // Still 0644, although a valid lock file would be narrowed to 0600: the mode may be changed only
  // after the file has passed the checks.
  EXPECT_EQ(mode_of(target), S_IFREG | 0644);
  EXPECT_EQ(test_support::read_file(target), "precious");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(mode_of(dir / "foreign"), S_IFREG | 0644);
  EXPECT_EQ(owner_of(dir / "foreign"), OTHER_UID);
  EXPECT_TRUE(S_ISFIFO(mode_of(dir / "fifo")));
}

// The outside tree sits next to the victim, and the links into it cover a file, a directory and a
// link one level further down, so both the top level and the recursion are tested.
TEST(RemoveTree, LinksInsideAreUnlinkedNeverFollowed) {
  TempDir dir;
  auto outside = dir / "outside";
  test_support::write_file(outside / "precious", "keep me");
  test_support::write_file(outside / "sub" / "deep", "keep me too");
  auto victim = dir / "victim";
  test_support::write_file(victim / "a" / "b" / "file", "x");
  fs::create_symlink(outside / "precious", victim / "file-link");
  fs::create_symlink(outside, victim / "dir-link");
  fs::create_symlink(outside / "sub", victim / "a" / "nested-link");
  // Opening a FIFO for reading blocks until a writer appears, so removal has to unlink it without
  // such an open.
  ASSERT_EQ(::mkfifo((victim / "a" / "fifo").c_str(), 0600), 0);

  auto removed = remove_tree(victim.string());
  ASSERT_TRUE(removed) << removed.error().message;
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as still existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_EQ(test_support::read_file(outside / "precious"), "keep me");
  EXPECT_EQ(test_support::read_file(outside / "sub" / "deep"), "keep me too");

  // A missing root is reported as an error, not treated as already removed.
  auto missing = remove_tree((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// An entry goes only if it is a real directory with one of the two exact prefixes, owned by root,
// of mode exactly 0700 and at least 30 minutes old. Apart from the rows that probe the accepted
// forms, each row breaks one of these conditions.
TEST(CleanStaleUpdateDirs, TableOfTmpEntries) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("needs root to give entries a foreign owner");
  }
  TempDir root;
  auto tmp = root / "tmp";
  fs::create_directory(tmp);
  auto outside = root / "precious";
  test_support::write_file(outside / "data", "keep me");

  updater_test::FakeClock clock;
  updater_test::FakeSleeper sleeper(clock);
  sys::FakeProcessRunner runner;
  libquillmar::updater::UpdaterSystem system;
  system.tmp_dir = tmp.string();
  AutoUpdater updater({}, system, clock, sleeper, runner);

  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    enum Kind { Dir, File, Link } kind;
    // Special bits count too: 02700 and 01700 are kept although their permission bits are 0700.
    mode_t mode;
    uid_t owner;
    // Subtracted from the fake clock to give the modification time. 1800s is removed and 1799s
    // kept, so the limit is inclusive; a negative age puts the time in the future, and that entry
    // is kept.
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {".quillmardownload-a1b2c3", Case::Dir, 0700, 0, 31min, true},
      {".quillmarupdate-root-a1b2c3", Case::Dir, 0700, 0, 31min, true},
      {".quillmarupdate-root-", Case::Dir, 0700, 0, 2h, true},
      {".quillmardownload-", Case::Dir, 0700, 0, 2h, true},
      {".quillmardownload-exact1", Case::Dir, 0700, 0, 1800s, true},
      {".quillmardownload-young1", Case::Dir, 0700, 0, 1799s, false},
      {".quillmardownload-young2", Case::Dir, 0700, 0, 29min, false},
      {".quillmardownload-future", Case::Dir, 0700, 0, -1h, false},
      {".quillmardownload-wide01", Case::Dir, 0755, 0, 31min, false},
      {".quillmardownload-setgid", Case::Dir, 02700, 0, 31min, false},
      {".quillmardownload-sticky", Case::Dir, 01700, 0, 31min, false},
      {".quillmardownload-other1", Case::Dir, 0700, OTHER_UID, 31min, false},
      {".quillmardownload-file01", Case::File, 0700, 0, 31min, false},
      {".quillmardownload-link01", Case::Link, 0, 0, 31min, false},
      {".quillmardownloada1b2c3", Case::Dir, 0700, 0, 2h, false},
      {".quillmarupdate-roota1b2c3", Case::Dir, 0700, 0, 2h, false},
      {"quillmardownload-a1b2c3", Case::Dir, 0700, 0, 2h, false},
      {".QUILLMARDOWNLOAD-a1b2c3", Case::Dir, 0700, 0, 2h, false},
  };
  // The danger: a stale root directory holding links to what lies outside.
  auto danger = tmp / ".quillmarupdate-root-danger";
  for (const auto& c : cases) {
    auto p = tmp / c.name;
    if (c.kind == Case::Dir) {
      fs::create_directory(p);
      // A non-empty directory shows that removal is recursive. Creating "inner" also updates the
      // parent's modification time, so the age is set at the end of the loop body.
      test_support::write_file(p / "inner" / "file", "x");
      ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(p.c_str(), c.owner, 0), 0);
    } else if (c.kind == Case::File) {
      test_support::write_file(p, "x");
      ::chmod(p.c_str(), c.mode);
    } else {
      // A link to a directory that would itself qualify.
      fs::create_directory(root / "linked");
      ::chmod((root / "linked").c_str(), 0700);
      // Two hours old, so a check that looked through the link would find a directory worth
      // removing.
      updater_test::set_mtime((root / "linked").string(), clock.t - 2h);
      fs::create_symlink(root / "linked", p);
    }
    updater_test::set_mtime(p.string(), clock.t - c.age);
  }
  fs::create_directory(danger);
  fs::create_symlink(outside / "data", danger / "data-link");
  fs::create_symlink(outside, danger / "dir-link");
  ::chmod(danger.c_str(), 0700);
  // Set after the links are created, since adding entries would make the directory look new again.
  updater_test::set_mtime(danger.string(), clock.t - 1h);

  // Starts after the setup, so it holds only what the sweep logs. Neither skipped entries nor
  // successful removals may produce a message.
  zeb_common::log::Capture capture;
  updater.clean_stale_update_dirs();

  // Looks at the entry itself, because for the link row the target exists whether or not the link
  // was removed.
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(tmp / c.name)), c.removed) << c.name;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(danger)));
  EXPECT_EQ(test_support::read_file(outside / "data"), "keep me");
  EXPECT_TRUE(fs::exists(root / "linked"));
  EXPECT_TRUE(capture.messages().empty());
}

// An absent temporary directory counts as nothing to clean: no exception and no log message.
TEST(CleanStaleUpdateDirs, MissingTmpDoesNothing) {
  updater_test::FakeClock clock;
  updater_test::FakeSleeper sleeper(clock);
  sys::FakeProcessRunner runner;
  TempDir root;
  libquillmar::updater::UpdaterSystem system;
  system.tmp_dir = (root / "absent").string();
  AutoUpdater updater({}, system, clock, sleeper, runner);
  zeb_common::log::Capture capture;
  updater.clean_stale_update_dirs();
  EXPECT_TRUE(capture.messages().empty());
}
