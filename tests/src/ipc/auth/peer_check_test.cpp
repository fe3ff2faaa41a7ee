/*
 * Runs real peer processes against in-process IPC servers and checks who gets served. The fixture
 * starts the servers on a background thread; a test then launches the peer driver under a chosen
 * uid and executable path, and compares what that peer received with what the ipc_auth log
 * captured. Time comes from a fake atomic clock, so the rejection limiter moves on when a test
 * advances it, not with real time. The remaining tests call the path, pid and postfix helpers of
 * ipc_auth directly and start no server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "libs/platform/process_runner.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/auth/ipc_auth.hpp"
#include "src/ipc/ipc_server.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ipc = libquillmar::ipc;
namespace auth = libquillmar::ipc::ipc_auth;
namespace zlog = zeb_common::log;
using namespace std::chrono_literals;

namespace {

// Neither uid needs an account, since the driver switches by number. The limiter test spells both
// numbers out in its expected text, so a change here has to be made there too.
constexpr uid_t CONSOLE_UID = 54400;
constexpr uid_t OTHER_UID = 54401;
const std::string UID_LINE = "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=";
const std::string EXE_LINE =
    "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: postfix=";

// Works byte by byte and leaves bytes outside a-z alone, so a leading two-byte "Ä" passes through:
// "Äq1" becomes "ÄQ1". The result differs from its input in ASCII case only.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Three servers ("_service", "_uinput_t" and the unprotected "") on one
// runtime thread, with the running executable injected as a copy of the
// driver at <base>/Contents/MacOS/service.
class PeerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest still calls TearDown after a skip, so everything below may be unset when the
    // teardown runs.
    if (::geteuid() != 0) {
      QM_SKIP_WITHOUT_PRIVILEGE("setuid peers need root");
    }
    ::chmod(root.path().c_str(), 0755);
    // The first character takes exactly two bytes, which lets app.substr(2) drop it and put "ä"
    // (C3 A4) in its place. That gives a name differing from this one in non-ASCII case only.
    app = "\xC3\x84" + test_support::unique_name("q");  // "Ä" + an ASCII rest
    macos_dir = root / (app + ".app/Contents/MacOS");
    elsewhere = root / "elsewhere";
    fs::create_directories(macos_dir);
    fs::create_directories(elsewhere);
    own = (macos_dir / "service").string();
    // These are separate copies with inodes of their own, so a match with the service binary has
    // to come from the path and not from file identity.
    for (const auto& dest : {own, (macos_dir / app).string(), (macos_dir / ascii_upper(app)).string(),
                             (macos_dir / ("\xC3\xA4" + app.substr(2))).string(), (macos_dir / "helper").string(),
                             (elsewhere / "service").string()})
      fs::copy_file(IPC_PEER_DRIVER, dest, fs::copy_options::overwrite_existing);
    // Shares the inode of the service binary under an unrelated path and name, where comparing
    // paths alone would find a mismatch.
    ASSERT_EQ(::link(own.c_str(), (elsewhere / "hardlink").c_str()), 0);
    // The kernel resolves the link at exec, so a peer started through it runs the service binary
    // itself.
    ASSERT_EQ(::symlink(own.c_str(), (elsewhere / "symlink").c_str()), 0);
    console = (root / "console").string();
    make_console(true);

    sock_dir = (root / (app + "-service")).string();
    ipc::ServerLoopOptions base;
    base.auth.console_path = console;
    // The path is captured by value, so the callback does not read the fixture's string from the
    // server thread.
    base.auth.own_executable = [own = own]() -> sys::Result<std::string> { return own; };
    base.auth.app_name = [app = app] { return app; };
    // The options are copied for each server below but this pointer stays the same, so the servers
    // share one rejection count.
    base.auth.rejections = &counter;
    base.auth.now = [this] { return now.load(); };
    base.endpoint.probe = []() -> asio::awaitable<bool> { co_return false; };
    // The connection belongs to this coroutine and goes away when it returns. The driver reads
    // until end of file, so a connection kept open here would leave it waiting.
    base.handler = [](ipc::IpcConnection conn, std::string) -> asio::awaitable<void> {
      (void)!::send(conn.native_handle(), "OK", 2, MSG_NOSIGNAL);
      co_return;
    };
    for (const std::string postfix : {"_service", "_uinput_t", ""}) {
      ipc::ServerLoopOptions o = base;
      o.socket_path = socket_of(postfix);
      // The loop is expected to run until the io_context is stopped, so completion at any point
      // before that is reported as a failure.
      asio::co_spawn(io, ipc::ipc_server_loop_with(postfix, std::move(o)),
                     [](std::exception_ptr, ipc::IpcError e) { ADD_FAILURE() << "server ended: " << e.text(); });
    }
    // Started after the loops are spawned; with no work queued, run() would return at once.
    server = std::thread([this] { io.run(); });
    // Polls for at most 200 x 5 ms, about one second, because the sockets are created on the other
    // thread. Running out of time is not reported here; a later connection attempt would show it.
    for (int i = 0; i < 200 && !(fs::exists(socket_of("")) && fs::exists(socket_of("_service")) &&
                                 fs::exists(socket_of("_uinput_t")));
         ++i)
      std::this_thread::sleep_for(5ms);
  }

  void TearDown() override {
    // Stopping comes first because the server loops do not end by themselves and join would block.
    // The joinable test covers a setup that ended before the thread was started.
    io.stop();
    if (server.joinable()) server.join();
  }

  // For "_service" this gives <root>/<app>-service/ipc_service, and for the empty postfix
  // <root>/<app>-service-plain/ipc.
  std::string socket_of(const std::string& postfix) const {
    // Unprotected postfixes get a directory of their own.
    return (postfix.empty() ? sock_dir + "-plain" : sock_dir) + "/ipc" + postfix;
  }

  // The owner of this file stands for the active console user. It is removed first, so each call
  // starts from no file, and present = false leaves it that way, which the log shows as
  // active_uid=None.
  void make_console(bool present) {
    ::unlink(console.c_str());
    if (!present) return;
    test_support::write_file(console, "");
    // A fatal assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(::chown(console.c_str(), CONSOLE_UID, 0), 0);
  }

  // What each of `count` connections got from the server: "[OK]" when served.
  std::string connect_as(const std::string& exe, std::optional<uid_t> uid, const std::string& postfix, int count = 1) {
    // Blocks until the driver exits. Start and driver failures come back as text of their own, so
    // they cannot be mistaken for "[]", a connection closed without data.
    sys::RealProcessRunner runner;
    // Without a uid the driver gets "-" and keeps the root identity of the test process.
    auto out =
        runner.run({exe, {socket_of(postfix), uid ? std::to_string(*uid) : "-", std::to_string(count)}, std::nullopt});
    if (!out) return "cannot start: " + out.error().message;
    if (!out->status.success()) return "driver failed: " + out->status.description() + " " + out->stderr_bytes;
    return out->stdout_bytes;
  }

  std::vector<std::string> warnings() const { return capture.messages("libquillmar::ipc::ipc_auth"); }

  test_support::TempDir root;
  std::string app, own, console, sock_dir;
  fs::path macos_dir, elsewhere;
  zeb_common::IntervalCounter counter{5s};
  // Atomic because the test thread advances it while the server thread reads it through the auth
  // options.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{} + 1000s};
  asio::io_context io;
  std::thread server;
  zlog::Capture capture;
};

// Checks the uid rule and the executable rule together, since a rejected row must show the log
// line of the rule that refused it and nothing else.
TEST_F(PeerCheck, RootOrConsoleUserRunningThisExecutableOrASibling) {
  enum class Expect { Served, UidRejected, ExeRejected };
  struct Row {
    std::string what;
    std::string exe;  // relative to the temporary root
    std::optional<uid_t> uid;
    bool console_present;
    std::string postfix;
    Expect expect;
  };
  const std::string m = app + ".app/Contents/MacOS/";
  // The main executable is accepted on "_service" but not on "_uinput_t", whereas the service
  // binary passes on both. Root needs no console user, yet still has to run an accepted
  // executable. The empty postfix serves even the helper.
  const Row rows[] = {
      {"itself as root", m + "service", std::nullopt, true, "_service", Expect::Served},
      {"itself as console user", m + "service", CONSOLE_UID, true, "_service", Expect::Served},
      {"itself on uinput", m + "service", CONSOLE_UID, true, "_uinput_t", Expect::Served},
      {"itself as another user", m + "service", OTHER_UID, true, "_service", Expect::UidRejected},
      {"main executable", m + app, CONSOLE_UID, true, "_service", Expect::Served},
      {"main executable on uinput", m + app, CONSOLE_UID, true, "_uinput_t", Expect::ExeRejected},
      {"ASCII case differs", m + ascii_upper(app), CONSOLE_UID, true, "_service", Expect::Served},
      {"non-ASCII case differs", m + "\xC3\xA4" + app.substr(2), CONSOLE_UID, true, "_service", Expect::ExeRejected},
      {"other name beside", m + "helper", std::nullopt, true, "_service", Expect::ExeRejected},
      {"copy elsewhere", "elsewhere/service", std::nullopt, true, "_service", Expect::ExeRejected},
      {"hard link", "elsewhere/hardlink", CONSOLE_UID, true, "_uinput_t", Expect::Served},
      {"symbolic link", "elsewhere/symlink", std::nullopt, true, "_service", Expect::Served},
      {"unprotected", m + "helper", std::nullopt, true, "", Expect::Served},
      {"no console, root", m + "service", std::nullopt, false, "_service", Expect::Served},
      {"no console, user", m + "service", CONSOLE_UID, false, "_service", Expect::UidRejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    make_console(row.console_present);
    capture.clear();
    // 10 s is more than the 5 s interval, so a second uid rejection in the table is logged again
    // and not merely counted.
    now = now.load() + 10s;  // every row starts a fresh limiter interval
    std::string exe = (root / row.exe).string();
    std::string got = connect_as(exe, row.uid, row.postfix);
    EXPECT_EQ(got, row.expect == Expect::Served ? "[OK]" : "[]");
    auto lines = warnings();
    if (row.expect == Expect::Served) {
      // The streamed lines[0] is evaluated only when the expectation fails, that is, when there is
      // a first line.
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else if (row.expect == Expect::UidRejected) {
      std::string active = row.console_present ? "Some(" + std::to_string(CONSOLE_UID) + ")" : "None";
      EXPECT_EQ(lines, std::vector<std::string>{UID_LINE + row.postfix + ", peer_uid=Some(" + std::to_string(*row.uid) +
                                                "), active_uid=" + active});
    } else {
      // Fatal, because lines[0] is read next.
      ASSERT_EQ(lines.size(), 1u);
      const std::string& line = lines[0];
      std::string canonical = fs::canonical(exe).string();
      // The peer's pid is not known to the test, so the line is matched in three pieces around it:
      // start, middle and end.
      EXPECT_TRUE(line.starts_with(EXE_LINE + row.postfix + ", peer_pid=Some(")) << line;
      EXPECT_NE(line.find("), err=Peer executable path mismatch on ipc channel '" + row.postfix + "': peer_pid="),
                std::string::npos)
          << line;
      EXPECT_TRUE(line.ends_with(", peer_exe='" + canonical + "', current_exe='" + own + "'")) << line;
    }
  }
}

// Traces one limiter interval. Of the first 30 rejections 1 is logged and 29 are held back; one
// more at 4999 ms makes 30, and the one at 5000 ms is logged with 30 + 1 = 31.
TEST_F(PeerCheck, UidRejectionsAreLoggedOncePerFiveSecondsWithTheirCount) {
  std::string thirty_closed;
  for (int i = 0; i < 30; ++i) thirty_closed += "[]";
  EXPECT_EQ(connect_as(own, OTHER_UID, "_service", 30), thirty_closed);
  const std::string first = UID_LINE + "_service, peer_uid=Some(54401), active_uid=Some(54400)";
  EXPECT_EQ(warnings(), std::vector<std::string>{first});

  now = now.load() + 4999ms;
  EXPECT_EQ(connect_as(own, OTHER_UID, "_uinput_t"), "[]");  // one limiter for every postfix
  EXPECT_EQ(warnings().size(), 1u);

  // Brings the total to exactly 5000 ms, which already counts as a new interval.
  now = now.load() + 1ms;
  EXPECT_EQ(connect_as(own, OTHER_UID, "_service"), "[]");
  EXPECT_EQ(warnings(), (std::vector<std::string>{first, first + " (x31)"}));

  // Executable mismatches are never rate limited.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connect_as((macos_dir / "helper").string(), std::nullopt, "_service"), "[]");
  // The two uid lines from before plus three mismatches. The helper runs as root, so it passes the
  // uid rule and reaches the executable rule.
  EXPECT_EQ(warnings().size(), 5u);
}

TEST(SameExecutablePath, ComponentsOrTheSameFile) {
  test_support::TempDir dir;
  std::string a = (dir / "a").string();
  test_support::write_file(a, "x");
  ASSERT_EQ(::link(a.c_str(), (dir / "b").c_str()), 0);
  ASSERT_EQ(::symlink(a.c_str(), (dir / "c").c_str()), 0);
  // Same bytes as "a" but an inode of its own, so equal content must not count as the same file.
  test_support::write_file(dir / "d", "x");
  struct Row {
    std::string x, y;
    bool same;
  };
  const std::string d = dir.path().string();
  // Repeated slashes, "." and a trailing slash drop out of the comparison, but ".." is not
  // resolved. When the components differ, both files have to exist for a match.
  const Row rows[] = {
      {"/nonexistent//x/./y", "/nonexistent/x/y", true},  // equal components need no file
      {"/nonexistent/x/", "/nonexistent/x", true},
      {"/nonexistent/x", "nonexistent/x", false},
      {"/nonexistent/x/../y", "/nonexistent/y", false},
      {d + "/a", d + "/b", true},   // hard link
      {d + "/a", d + "/c", true},   // symbolic link followed
      {d + "/a", d + "/d", false},  // same content, other file
      {d + "/a", d + "/absent", false},
  };
  for (const Row& row : rows) EXPECT_EQ(auth::same_executable_path(row.x, row.y), row.same) << row.x << " vs " << row.y;
}

TEST(PeerExecutablePath, CanonicalPathOrTheQueryError) {
  // The test asks about its own process, whose executable can be checked independently through
  // /proc/self/exe.
  auto self = auth::peer_executable_path(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_EQ(*self, fs::canonical("/proc/self/exe").string());

  pid_t child = ::fork();
  // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);  // reaped: the pid names nothing now
  auto gone = auth::peer_executable_path(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Failed to query peer process path from pid " + std::to_string(child));
}

// "_service" has to match exactly, including case, while "_uinput_" is a prefix that needs its
// trailing underscore and must stand at the start.
TEST(ProtectedPostfix, ServiceAndEveryUinputPostfix) {
  for (auto [postfix, expected] : std::initializer_list<std::pair<std::string_view, bool>>{{"_service", true},
                                                                                           {"_uinput_", true},
                                                                                           {"_uinput_1", true},
                                                                                           {"", false},
                                                                                           {"_Service", false},
                                                                                           {"_service2", false},
                                                                                           {"_uinput", false},
                                                                                           {"x_uinput_", false}})
    EXPECT_EQ(auth::is_protected_postfix(postfix), expected) << postfix;
}

}  // namespace
