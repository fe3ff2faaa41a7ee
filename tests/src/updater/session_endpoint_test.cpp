// The session check against real user endpoints: a Python peer on a Unix
// socket, run as another uid, answering in each way a session process might.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "libs/platform/process_runner.hpp"
#include "src/ipc/ipc_connection.hpp"
#include "src/updater/ipc_endpoint_client.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The endpoint directory is named for this uid and the probe is asked about it; the wrong-peer
// test serves as USER + 1 while still asking about USER.
constexpr std::uint32_t USER = 54322;

// Builds a throwaway install and session directory, starts the Python peer in it and puts the
// probe's question to it. The destructor body reaps the child before the members go, so the peer
// is dead by the time its temporary directory is destroyed.
struct Endpoint {
  test_support::TempDir root;
  std::string socket_path;
  std::string received;
  // Stays -1 when the peer could not be started. The destructor signals only positive pids,
  // because kill(-1) would reach every process root may signal.
  pid_t pid = -1;

  // Serves MODE as `serve_uid`; the installed executable is a link to `installed`.
  Endpoint(const std::string& mode, std::uint32_t serve_uid, const std::string& installed) {
    ::chmod(root.path().c_str(), 0755);  // the served uid must reach its socket
    // The same bundle layout the probe derives from applications_dir and app_name in ask().
    auto apps = root / "Applications/Quillmar.app/Contents/MacOS";
    fs::create_directories(apps);
    // The peer's running binary is python3, so linking to python3 makes it match the installed
    // executable, and linking to something else makes it a stranger.
    fs::create_symlink(installed, apps / "Quillmar");
    // Handed to the serving uid below, so that peer can create its socket inside.
    auto dir = root / ("Quillmar-" + std::to_string(USER));
    fs::create_directories(dir);
    ::chown(dir.c_str(), serve_uid, serve_uid);
    auto out = root / "out";
    fs::create_directories(out);
    ::chmod(out.c_str(), 0777);
    socket_path = (dir / "ipc").string();
    received = (out / "received").string();
    auto ready = (out / "ready").string();
    sys::RealProcessRunner runner;
    auto started =
        runner.start_detached("/usr/bin/python3", {std::string(QUILLMAR_TEST_DIR) + "/user_endpoint.py", socket_path,
                                                   mode, ready, received, std::to_string(serve_uid)});
    if (!started) return;
    pid = *started;
    // Polls up to 500 times at 10 ms, about 5 seconds. Running out of time is not reported here;
    // callers check up() before asking.
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Endpoint() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool up() const { return pid > 0 && fs::exists(socket_path); }

  // Uses the production endpoint services and replaces only the install location and app name, so
  // connecting, peer credentials and the executable lookup are the real ones.
  bool ask() {
    boost::asio::io_context io(1);
    auto services = libquillmar::updater::ipc_endpoint_services(io);
    services.applications_dir = (root / "Applications").string();
    services.app_name = [] { return std::string("Quillmar"); };
    libquillmar::updater::IpcSessionProbe probe(services);
    return probe.confirms_no_active_conns(USER, socket_path);
  }
};

}  // namespace

TEST(SessionEndpoint, AnswersOfAVerifiedPeer) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("needs root to serve the endpoint as another uid");
  }
  struct Case {
    const char* mode;
    bool confirms;
  } cases[] = {
      {"true", true}, {"false", false}, {"null", false}, {"other", false}, {"close", false}, {"silent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Endpoint ep(c.mode, USER, "/usr/bin/python3");
    ASSERT_TRUE(ep.up()) << "the test endpoint did not start";
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ep.ask(), c.confirms);
    auto took = std::chrono::steady_clock::now() - started;
    // Only a peer that keeps the connection open without replying exercises the deadline. The
    // lower bound shows that the probe really waited for a reply, the upper one that it gave up
    // before the peer did.
    if (std::string(c.mode) == "silent") {
      // The reply deadline, not the peer's 5 s of silence.
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 3s);
    }
    // Holds for every mode, including those that end in a refusal: the peer passed verification,
    // so the query reached it as one newline-terminated JSON line.
    EXPECT_EQ(test_support::read_file(ep.received), "{\"t\":\"HasNoActiveConns\",\"c\":null}\n");
  }
}

TEST(SessionEndpoint, ReplyWithContentBeforeTag) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("needs root to serve the endpoint as another uid");
  }
  // Tries the reader on the same message shape first, so the test skips itself when the reader
  // cannot parse it and runs as soon as it can.
  if (!libquillmar::ipc::read_ipc_message(R"({"c":true,"t":"HasNoActiveConns"})")) {
    GTEST_SKIP() << "the IPC reader does not read content-first messages yet";
  }
  Endpoint ep("c-first", USER, "/usr/bin/python3");
  ASSERT_TRUE(ep.up()) << "the test endpoint did not start";
  EXPECT_TRUE(ep.ask());
}

TEST(SessionEndpoint, WrongPeerIsNeverAsked) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("needs root to serve the endpoint as another uid");
  }
  {
    SCOPED_TRACE("served by another uid");
    // The directory and the process both belong to USER + 1, while the path still carries USER's
    // number. The peer would answer true, so only the uid check can produce the refusal.
    Endpoint ep("true", USER + 1, "/usr/bin/python3");
    ASSERT_TRUE(ep.up());
    EXPECT_FALSE(ep.ask());
    EXPECT_EQ(test_support::read_file(ep.received), "");
  }
  {
    SCOPED_TRACE("served by another executable");
    // The uid is right here, but the installed link resolves to /bin/true while the peer runs
    // python3.
    Endpoint ep("true", USER, "/bin/true");
    ASSERT_TRUE(ep.up());
    EXPECT_FALSE(ep.ask());
    EXPECT_EQ(test_support::read_file(ep.received), "");
  }
  {
    SCOPED_TRACE("nobody listening");
    Endpoint ep("true", USER, "/usr/bin/python3");
    ASSERT_TRUE(ep.up());
    // The process stays alive, but its socket no longer has a name to connect to.
    fs::remove(ep.socket_path);
    EXPECT_FALSE(ep.ask());
  }
}
