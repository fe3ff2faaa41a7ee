/*
 * Runs the auto-updater through whole scheduler passes and through single steps, and checks the
 * waits, log lines, files and service calls that result. World holds both the scripted answers and
 * the records of what was called; its callbacks use it while the updater runs, so a test sets
 * fields, makes an updater, opens a log capture, runs, and then inspects World. A full pass asks
 * about sessions, takes the lock, goes through its gates, downloads, asks about sessions again,
 * installs and then sleeps once. Time is fake, while files and locks are real ones under a
 * temporary root.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/updater/updater.hpp"
#include "tests/src/updater/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace zlog = zeb_common::log;
using namespace std::chrono_literals;
using libquillmar::updater::AutoUpdater;
using libquillmar::updater::CycleEnd;
using libquillmar::updater::DownloadResponse;
using updater_test::FakeClient;
using updater_test::FakeResponse;

namespace {

// Strings at namespace scope are built from top to bottom within a file, so HOST has to stay above
// the two that are put together from it.
const std::string HOST = "code.example.net";
const std::string RELEASE = "https://" + HOST + "/quillmar/quillmar/releases/tag/1.5.1";
// What the updater must derive from RELEASE: tag/1.5.1 turns into download/1.5.1/ followed by an
// image name that carries the version again.
const std::string IMAGE_URL =
    "https://" + HOST + "/quillmar/quillmar/releases/download/1.5.1/quillmar-1.5.1-aarch64.dmg";

// One updater over a temporary root, real mktemp, and scripted services.
struct World {
  test_support::TempDir root;
  // Has to stay above the sleeper, which binds a reference to it while World is being constructed.
  updater_test::FakeClock clock;
  updater_test::FakeSleeper sleeper{clock};
  sys::RealProcessRunner runner;
  libquillmar::updater::UpdaterSystem system;

  std::string option = "Y";
  std::string app = "Quillmar";
  // Left at its default this is a success, as is install_result, so an untouched World goes all
  // the way to the installation.
  sys::Result<void> check_result;
  std::string release_url = RELEASE;
  std::vector<bool> sessions_free{true, true};  // answers in order; then true
  int status = 200;
  std::string body = "image bytes";
  sys::Result<void> install_result;

  // From here on the fields are written by the callbacks in services(). A count of 0 or an empty
  // list shows that the cycle stopped before it reached that service.
  int session_checks = 0;
  int version_checks = 0;
  std::vector<std::string> fetched;
  std::vector<std::pair<std::string, std::string>> installs;
  bool image_present_at_install = false;
  std::string image_at_install;

  // Creates the parent directories but neither the marker nor the lock file, so that a lock file
  // found after a pass must come from that pass or from the test itself.
  World() {
    fs::create_directories(root / "var/root");
    fs::create_directories(root / "var/run");
    fs::create_directories(root / "tmp");
    system.failure_marker = (root / "var/root/.quillmarupdate_failed").string();
    system.lock_file = (root / "var/run/quillmar-update.lock").string();
    system.tmp_dir = (root / "tmp").string();
    system.code_host = HOST;
    // Files made by the test belong to the user running it, so that user takes the place of root
    // and the tests need no privileges.
    system.root_uid = ::geteuid();
  }

  // The callbacks capture this, so World must outlive the updater and stay where it is. They read
  // the fields when called, not when made, so a change to a field shows in the next call.
  libquillmar::updater::UpdaterServices services() {
    libquillmar::updater::UpdaterServices s;
    s.get_option = [this](const std::string& key) { return key == "allow-auto-update" ? option : std::string(); };
    s.app_name = [this] { return app; };
    s.check_software_update = [this] {
      ++version_checks;
      return check_result;
    };
    s.software_update_url = [this] { return release_url; };
    s.no_active_sessions = [this] {
      bool answer = session_checks < static_cast<int>(sessions_free.size()) ? sessions_free[session_checks] : true;
      ++session_checks;
      return answer;
    };
    s.download_client = [this](const std::string&, const libquillmar::updater::DownloadBounds&) {
      auto client = std::make_unique<FakeClient>();
      client->urls = &fetched;
      // The URL is ignored here: status and body are the same for whatever is asked, and the check
      // on the address is made through fetched.
      client->answer = [this](const std::string&)
          -> std::expected<std::unique_ptr<DownloadResponse>, libquillmar::updater::DownloadFailure> {
        return std::make_unique<FakeResponse>(status, std::deque<std::string>{body});
      };
      return client;
    };
    // The image is looked at and read during the call because the download directory is gone once
    // the cycle ends. A later look from the test would find nothing.
    s.install_dmg_update = [this](const std::string& image, const std::string& version) {
      installs.emplace_back(image, version);
      image_present_at_install = fs::exists(image);
      image_at_install = test_support::read_file(image);
      return install_result;
    };
    return s;
  }

  AutoUpdater make() { return AutoUpdater(services(), system, clock, sleeper, runner); }

  // Lists whatever lies in the temporary directory, not just names with the download prefix, so an
  // empty result means that nothing at all was left.
  std::vector<fs::path> download_dirs() const {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(root / "tmp")) dirs.push_back(e.path());
    return dirs;
  }
};

// Keeps to the updater's own log target, so that lines logged by other modules do not upset the
// exact line counts below.
std::vector<std::string> updater_lines(const zlog::Capture& capture) {
  return capture.messages(libquillmar::updater::LOG_TARGET);
}

}  // namespace

// Each row changes one thing in a World that would otherwise install. The waits fall into three
// groups: 600 s when a session is active at the start, 86400 s when there is nothing to do or
// updating is not wanted, and 1800 s after a hand-over or a failure.
TEST(Scheduler, OutcomeTable) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::chrono::seconds wait;
    // False just for the session check at the start, which comes before the lock; the other rows
    // stop later and leave the lock file behind.
    bool lock_taken;
    // A trailing * makes the rest a prefix to match, needed where the line ends in a path with the
    // random part chosen by mktemp.
    std::vector<std::string> lines;  // after "Running scheduled update check..."
    int installs;
  } cases[] = {
      {"session active at the start",
       [](World& w) { w.sessions_free = {false}; },
       600s,
       false,
       {"[root-update] Active session in progress, retrying in 10 min."},
       0},
      {"no update", [](World& w) { w.release_url.clear(); }, 86400s, true, {"[root-update] No update available."}, 0},
      {"updating disabled by a lower-case y",
       [](World& w) { w.option = "y"; },
       86400s,
       true,
       {"[root-update] Auto update is disabled, skipping."},
       0},
      {"updating not set",
       [](World& w) { w.option.clear(); },
       86400s,
       true,
       {"[root-update] Auto update is disabled, skipping."},
       0},
      {"custom client",
       [](World& w) { w.app = "quillmar"; },
       86400s,
       true,
       {"[root-update] Custom client detected, skipping stock update."},
       0},
      {"handed over",
       [](World&) {},
       1800s,
       true,
       {"[root-update] New version: 1.5.1, downloading from " + IMAGE_URL, "[root-update] Downloaded to *"},
       1},
      {"version check fails",
       [](World& w) { w.check_result = sys::fail("connection refused"); },
       1800s,
       true,
       {"[root-update] Update check failed: [root-update] Failed to check for software update: connection refused"},
       0},
      {"download answered 404",
       [](World& w) { w.status = 404; },
       1800s,
       true,
       {"[root-update] New version: 1.5.1, downloading from " + IMAGE_URL,
        "[root-update] Update check failed: [root-update] Failed to download: 404 Not Found"},
       0},
      {"release off the allowlist",
       [](World& w) { w.release_url = "https://other.example.net/quillmar/quillmar/releases/tag/1.5.1"; },
       1800s,
       true,
       {"[root-update] New version: 1.5.1, downloading from "
        "https://other.example.net/quillmar/quillmar/releases/download/1.5.1/quillmar-1.5.1-aarch64.dmg",
        "[root-update] Update check failed: [root-update] URL failed allowlist check: "
        "https://other.example.net/quillmar/quillmar/releases/download/1.5.1/quillmar-1.5.1-aarch64.dmg"},
       0},
      {"session started during the download",
       [](World& w) {
         // The first answer lets the pass begin and the second, asked for after the download,
         // stops it. Hence the Downloaded line is logged although nothing is installed.
         w.sessions_free = {true, false};
       },
       1800s,
       true,
       {"[root-update] New version: 1.5.1, downloading from " + IMAGE_URL, "[root-update] Downloaded to *",
        "[root-update] Update check failed: [root-update] Active session started during download, deferring update."},
       0},
      {"installation fails",
       [](World& w) { w.install_result = sys::fail("[root-update] installation step not built"); },
       1800s,
       true,
       {"[root-update] New version: 1.5.1, downloading from " + IMAGE_URL, "[root-update] Downloaded to *",
        "[root-update] Update check failed: [root-update] installation step not built"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World per row gives a new root, so neither a lock file nor a moved clock carries over
    // from the row before.
    World w;
    c.setup(w);
    auto updater = w.make();
    zlog::Capture capture;
    auto waited = updater.pass();
    EXPECT_EQ(waited, c.wait);
    // One pass sleeps exactly once, and for the same time that it returns. The size has to be
    // asserted before the element is read.
    ASSERT_EQ(w.sleeper.sleeps.size(), 1u);
    EXPECT_EQ(w.sleeper.sleeps[0], c.wait);
    EXPECT_EQ(fs::exists(w.system.lock_file), c.lock_taken);
    auto lines = updater_lines(capture);
    // The extra line is the fixed opening one. Stopping here on a mismatch also keeps the lines[i
    // + 1] below within range.
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[root-update] Running scheduled update check...");
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      if (c.lines[i].ends_with("*")) {
        EXPECT_TRUE(lines[i + 1].starts_with(c.lines[i].substr(0, c.lines[i].size() - 1))) << lines[i + 1];
      } else {
        EXPECT_EQ(lines[i + 1], c.lines[i]);
      }
    }
    EXPECT_EQ(static_cast<int>(w.installs.size()), c.installs);
    // Every path that got a download directory removed it again.
    EXPECT_TRUE(w.download_dirs().empty()) << ::testing::PrintToString(w.download_dirs());
    // The lock is free again after the pass.
    if (c.lock_taken) {
      // Taking the lock anew works only if the pass has let go of it. The file itself stays, as
      // the check above expects, so its mere existence does not mean that an update is running.
      EXPECT_TRUE(libquillmar::updater::acquire_update_lock_at(w.system.lock_file, w.system.root_uid));
    }
  }
}

// The table above compares texts alone; this checks the level and target of the line that ends a
// failed cycle.
TEST(Scheduler, ErrorLinesAreAtErrorLevel) {
  World w;
  w.check_result = sys::fail("boom");
  auto updater = w.make();
  zlog::Capture capture;
  updater.pass();
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, zlog::Level::Error);
  EXPECT_EQ(records.back().target, "libquillmar::updater");
}

TEST(Scheduler, HandedOverImageIsTheDownloadInAPrivateDirectory) {
  World w;
  // At 100003 bytes the body is far larger than one read of 8192, so it takes 13 reads: 12 full
  // ones and a last one of 1699 bytes. The different ending would show a lost or repeated tail.
  w.body = std::string(100000, 'i') + "end";
  auto updater = w.make();
  ASSERT_TRUE(updater.run_update_cycle());
  ASSERT_EQ(w.installs.size(), 1u);
  const auto& [image, version] = w.installs[0];
  EXPECT_EQ(version, "1.5.1");
  EXPECT_EQ(fs::path(image).filename(), "quillmar-1.5.1-aarch64.dmg");
  EXPECT_TRUE(fs::path(image).parent_path().filename().string().starts_with(".quillmardownload-"));
  EXPECT_TRUE(w.image_present_at_install);
  EXPECT_EQ(w.image_at_install, w.body);
  EXPECT_EQ(w.fetched, std::vector<std::string>{IMAGE_URL});
  EXPECT_EQ(w.version_checks, 1);
}

// Covers a lock held by someone else and a symbolic link in the lock's place. Both must end as an
// ordinary failed cycle with the 1800 s wait, and with no version check made.
TEST(Scheduler, LockBusyOrUnsafeFailsTheCycleBeforeAnythingElse) {
  {
    World w;
    // A flock belongs to the open file description, not to the process, so this separate open
    // blocks the updater even though both run in the same test process.
    int holder = ::open(w.system.lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto updater = w.make();
    zlog::Capture capture;
    EXPECT_EQ(updater.pass(), 1800s);
    EXPECT_TRUE(capture.contains("[root-update] Update check failed: [root-update] another update is already running"));
    EXPECT_EQ(w.version_checks, 0);
    ::close(holder);
  }
  {
    World w;
    // The link's target does not exist. Were the link followed when the lock file is created, the
    // file would appear at the target, which the check on elsewhere rules out.
    fs::create_symlink(w.root / "elsewhere", w.system.lock_file);
    auto updater = w.make();
    zlog::Capture capture;
    EXPECT_EQ(updater.pass(), 1800s);
    // The second pass shows that the first did not clear the link away and then succeed on the
    // retry; the refusal holds for as long as the link is there.
    EXPECT_EQ(updater.pass(), 1800s);
    EXPECT_EQ(w.version_checks, 0);
    EXPECT_TRUE(fs::is_symlink(w.system.lock_file));
    EXPECT_FALSE(fs::exists(w.root / "elsewhere"));
    EXPECT_TRUE(capture.contains("[root-update] Update check failed: Too many levels of symbolic links"));
  }
}

// The same old directory must survive a pass that ends at the option gate, and must go in a pass
// that gets beyond it, even when that pass finds no update.
TEST(Scheduler, StaleDirectoriesAreSweptOnlyAfterTheGates) {
  World w;
  auto stale = w.root / "tmp" / ".quillmardownload-OLD123";
  fs::create_directory(stale);
  ::chmod(stale.c_str(), 0700);
  // One hour old for the first pass. That pass sleeps 86400 s on the fake clock, so by the second
  // one the directory is 25 hours old.
  updater_test::set_mtime(stale.string(), w.clock.t - 1h);
  w.option = "N";
  auto updater = w.make();
  updater.pass();
  EXPECT_TRUE(fs::exists(stale));
  w.option = "Y";
  w.release_url.clear();
  auto again = w.make();
  again.pass();
  EXPECT_FALSE(fs::exists(stale));
}

// The marker's age is taken after the start delay of 30 s, and the wait is what is left of 1800 s.
// With 570 s at the start the age is 600 s and the sleep 1200 s; with 570.4 s it is 1199.6 s,
// logged as 1199. An age of 1800 s or more gives no sleep, and a marker dated in the future gives
// the full 1800 s, not more.
TEST(FailureMarker, BackOffFromItsModificationTime) {
  struct Case {
    const char* name;
    // A negative age puts the modification time ahead of the clock: -1h is still 3570 s ahead
    // after the start delay.
    std::optional<std::chrono::nanoseconds> age_at_start;  // none: no marker
    std::vector<std::chrono::nanoseconds> sleeps;          // after the 30 s start delay
    std::vector<std::string> lines;                        // after the start line
  } cases[] = {
      {"no marker", std::nullopt, {}, {}},
      {"570 s old at start, 600 s when looked at",
       570s,
       {1200s},
       {"[root-update] Previous update failed; retrying in 1200 seconds.",
        "[root-update] Previous update retry interval elapsed."}},
      {"fraction cut in the line, kept in the sleep",
       570s + 400ms,
       {1199s + 600ms},
       {"[root-update] Previous update failed; retrying in 1199 seconds.",
        "[root-update] Previous update retry interval elapsed."}},
      {"two hours old", 2h, {}, {"[root-update] Previous update retry interval elapsed."}},
      {"exactly 1800 s when looked at", 1770s, {}, {"[root-update] Previous update retry interval elapsed."}},
      {"dated in the future",
       -1h,
       {1800s},
       {"[root-update] Previous update failed; retrying in 1800 seconds.",
        "[root-update] Previous update retry interval elapsed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.age_at_start) {
      test_support::write_file(w.system.failure_marker, "");
      // Dated against the fake clock, as the updater measures the age with that one.
      updater_test::set_mtime(
          w.system.failure_marker,
          w.clock.t - std::chrono::duration_cast<std::chrono::system_clock::duration>(*c.age_at_start));
    }
    auto updater = w.make();
    zlog::Capture capture;
    updater.start();
    // Without this, begin() + 1 below would step past the end of an empty vector; the check on
    // lines further down serves the same purpose.
    ASSERT_FALSE(w.sleeper.sleeps.empty());
    EXPECT_EQ(w.sleeper.sleeps[0], 30s);
    std::vector<std::chrono::nanoseconds> rest(w.sleeper.sleeps.begin() + 1, w.sleeper.sleeps.end());
    EXPECT_EQ(rest, c.sleeps);
    auto lines = updater_lines(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[root-update] Auto-update scheduler thread started.");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines);
    // Holds for all rows: once the wait is over the marker is removed, so a later start does not
    // back off again for the same failure.
    EXPECT_FALSE(fs::exists(w.system.failure_marker));
  }
}

TEST(FailureMarker, MarkerThatCannotBeRemovedIsAWarning) {
  World w;
  // A directory with something in it takes the marker's place, so removing it as a file fails.
  fs::create_directories(fs::path(w.system.failure_marker) / "inside");
  // Has to come after the creation of the entry inside, which would set the directory's
  // modification time to the present. At two hours old the marker causes no sleep.
  updater_test::set_mtime(w.system.failure_marker, w.clock.t - 2h);
  auto updater = w.make();
  zlog::Capture capture;
  updater.wait_after_failed_update();
  auto records = capture.records();
  // A single record means that the line about the elapsed interval is left out when the marker
  // cannot be cleared.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, zlog::Level::Warn);
  EXPECT_EQ(records[0].message, "[root-update] Failed to clear failure marker: Is a directory");
}

// Statuses 200 to 299 count as success, and 199 and 302 mark the outside of that range. On success
// the directory stays, as the caller still needs the image in it; on a bad status it is removed
// before the error is returned.
TEST(Download, StatusTableAndDirectoryLifetime) {
  struct Case {
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {200, ""},
      {204, ""},
      {299, ""},
      {404, "[root-update] Failed to download: 404 Not Found"},
      {500, "[root-update] Failed to download: 500 Internal Server Error"},
      {302, "[root-update] Failed to download: 302 Found"},
      {199, "[root-update] Failed to download: 199 <unknown status code>"},
      {599, "[root-update] Failed to download: 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    World w;
    w.status = c.status;
    auto updater = w.make();
    auto got = updater.download_update_dmg(RELEASE);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->version, "1.5.1");
      EXPECT_EQ(got->file_path, got->directory + "/quillmar-1.5.1-aarch64.dmg");
      struct stat st {};
      ASSERT_EQ(::lstat(got->directory.c_str(), &st), 0);
      // Compares file type and permission bits together, so a group, other or setgid bit would
      // fail the test as well. Using lstat means a link would not pass for a directory.
      EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
      EXPECT_EQ(test_support::read_file(got->file_path), w.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_TRUE(w.download_dirs().empty());
    }
  }
}

// The body is a piece of 20000 bytes and one of a single byte. Reads of at most 8192 yield 8192,
// 8192, 3616 and 1 bytes, then the end or, in the second half, the error.
TEST(Download, BodyIsCopiedInBoundedPiecesAndABrokenBodyRemovesTheDirectory) {
  World w;
  std::size_t max_request = 0;
  auto services = w.services();
  std::string error_after;
  // Captures by reference, so setting error_after later changes what the next updater receives
  // from the same callbacks.
  services.download_client = [&](const std::string&, const libquillmar::updater::DownloadBounds&) {
    auto client = std::make_unique<FakeClient>();
    client->answer = [&](const std::string&)
        -> std::expected<std::unique_ptr<DownloadResponse>, libquillmar::updater::DownloadFailure> {
      auto r = std::make_unique<FakeResponse>(200, std::deque<std::string>{std::string(20000, 'a'), "b"}, error_after);
      r->max_request = &max_request;
      return r;
    };
    return client;
  };
  {
    AutoUpdater updater(services, w.system, w.clock, w.sleeper, w.runner);
    auto ok = updater.download_update_dmg(RELEASE);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(test_support::read_file(ok->file_path), std::string(20000, 'a') + "b");
    EXPECT_EQ(max_request, 8192u);
    // A successful download leaves its directory to the caller. It has to go here, or the check
    // for an empty temporary directory at the end would find it.
    fs::remove_all(ok->directory);
  }
  error_after = "error decoding response body: connection closed before message completed";
  AutoUpdater updater(services, w.system, w.clock, w.sleeper, w.runner);
  auto cut = updater.download_update_dmg(RELEASE);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, error_after);
  EXPECT_TRUE(w.download_dirs().empty());
}

// With false as the second member of DownloadFailure the error text is passed on unchanged and the
// directory stays behind, to be removed by the sweep of a later cycle.
TEST(Download, SendFailureKeepsTheDirectoryForTheSweep) {
  World w;
  auto services = w.services();
  services.download_client = [](const std::string&, const libquillmar::updater::DownloadBounds&) {
    auto client = std::make_unique<FakeClient>();
    client->answer = [](const std::string&)
        -> std::expected<std::unique_ptr<DownloadResponse>, libquillmar::updater::DownloadFailure> {
      return std::unexpected(libquillmar::updater::DownloadFailure{"error sending request", false});
    };
    return client;
  };
  AutoUpdater updater(services, w.system, w.clock, w.sleeper, w.runner);
  auto got = updater.download_update_dmg(RELEASE);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "error sending request");
  auto dirs = w.download_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].filename().string().starts_with(".quillmardownload-"));
}

// Differs from the test before it in the true of DownloadFailure, which marks a body that broke
// off; here the directory must be gone on return, as it is when a later read fails.
TEST(Download, BodyBrokenBeforeTheStreamIsHandedOverRemovesTheDirectory) {
  World w;
  auto services = w.services();
  services.download_client = [](const std::string&, const libquillmar::updater::DownloadBounds&) {
    auto client = std::make_unique<FakeClient>();
    client->answer = [](const std::string&)
        -> std::expected<std::unique_ptr<DownloadResponse>, libquillmar::updater::DownloadFailure> {
      return std::unexpected(libquillmar::updater::DownloadFailure{"response body broke off", true});
    };
    return client;
  };
  AutoUpdater updater(services, w.system, w.clock, w.sleeper, w.runner);
  auto got = updater.download_update_dmg(RELEASE);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "response body broke off");
  EXPECT_TRUE(w.download_dirs().empty());
}

// Error output is trimmed and made printable, with the byte ff replaced by U+FFFD, while the path
// on standard output must be valid UTF-8. There c3 opens a two-byte sequence that 28 cannot
// continue; the 23 bytes before it give the index in the message. A kill by signal has no output,
// so its text ends after the colon.
TEST(Download, MktempFailuresAreReportedWithTheirTexts) {
  struct Case {
    sys::FakeProcessRunner::Result result;
    std::string error;
  } cases[] = {
      {sys::FakeProcessRunner::cannot_start("/usr/bin/mktemp: No such file or directory"),
       "/usr/bin/mktemp: No such file or directory"},
      {sys::FakeProcessRunner::exits(1, "", "  mktemp: failed to create directory via template: \xff\n"),
       "[root-update] Failed to create private download directory: mktemp: failed to create directory via "
       "template: \xef\xbf\xbd"},
      {sys::FakeProcessRunner::exits(0, "/tmp/.quillmardownload-\xc3\x28\n"),
       "[root-update] mktemp output error: invalid utf-8 sequence of 1 bytes from index 23"},
      {sys::FakeProcessRunner::exits(0, " \n\t"), "[root-update] mktemp returned an empty download directory"},
      {sys::FakeProcessRunner::killed_by(9), "[root-update] Failed to create private download directory: "},
  };
  for (const auto& c : cases) {
    World w;
    sys::FakeProcessRunner fake;
    fake.on_program("/usr/bin/mktemp", c.result);
    AutoUpdater updater(w.services(), w.system, w.clock, w.sleeper, fake);
    auto got = updater.download_update_dmg(RELEASE);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    ASSERT_EQ(fake.calls().size(), 1u);
    // The directory is given as part of the template, so mktemp creates it under the configured
    // tmp_dir and not in a default place.
    EXPECT_EQ(fake.calls()[0].args, (std::vector<std::string>{"-d", w.system.tmp_dir + "/.quillmardownload-XXXXXX"}));
    EXPECT_TRUE(w.fetched.empty());
  }
}

// A plain http address and a version of two dots are both turned down although the host is the
// right one. The factory may return null because the test expects it not to be called at all.
TEST(Download, SchemeAndAllowlistAreCheckedBeforeAnyClientOrDirectory) {
  World w;
  bool client_made = false;
  auto services = w.services();
  services.download_client =
      [&](const std::string&,
          const libquillmar::updater::DownloadBounds&) -> std::unique_ptr<libquillmar::updater::DownloadClient> {
    client_made = true;
    return nullptr;
  };
  AutoUpdater updater(services, w.system, w.clock, w.sleeper, w.runner);
  auto plain = updater.download_update_dmg("http://" + HOST + "/quillmar/quillmar/releases/tag/1.5.1");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "[root-update] URL failed allowlist check: http://" + HOST +
                                       "/quillmar/quillmar/releases/download/1.5.1/quillmar-1.5.1-aarch64.dmg");
  auto dots = updater.download_update_dmg("https://" + HOST + "/quillmar/quillmar/releases/tag/..");
  ASSERT_FALSE(dots);
  EXPECT_TRUE(dots.error().message.starts_with("[root-update] URL failed allowlist check: "));
  EXPECT_FALSE(client_made);
  EXPECT_TRUE(w.download_dirs().empty());
}
