/*
 * Three tests run ipc_server_loop_with on Unix sockets under a temporary directory: one where the
 * endpoint cannot be opened, one where a connection is admitted without a handler, and one where
 * accepting runs out of descriptors. The last two fork and swap roles. First the child is the
 * client while a thread of the parent serves, then the child serves under a lowered limit while
 * the parent connects, with two pipes ordering the steps. Each child tells its outcome by exit
 * status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/ipc_server.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ipc = libquillmar::ipc;
namespace zlog = zeb_common::log;
using namespace std::chrono_literals;

namespace {

// Hands the caller a connected descriptor to close, or -1 with nothing left open. The address
// starts zeroed, so the copied path ends in a null byte as long as it is shorter than sun_path.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The probe answers false without any I/O. The handler stays unset, which the admitted-connection
// test relies on.
ipc::ServerLoopOptions options_at(const std::string& path) {
  ipc::ServerLoopOptions o;
  o.socket_path = path;
  o.endpoint.probe = []() -> asio::awaitable<bool> { co_return false; };
  return o;
}

TEST(ServerLoop, EndpointFailureIsTheLoopsResult) {
  test_support::TempDir root;
  std::string dir = (root / "d").string();
  // A regular file stands where the socket's parent directory belongs, so opening it as a
  // directory gives ENOTDIR, error 20 on Linux.
  test_support::write_file(dir, "a file, not a directory");
  // The runner gives up unless the loop has ended.
  const auto ended = test_support::run_until_idle(ipc::ipc_server_loop_with("", options_at(dir + "/ipc")));
  EXPECT_EQ(ended.text(), "failed to open ipc parent dir (no-follow): postfix=, parent=" + dir +
                              ", err=Not a directory (os error 20)");
}

// Without a request handler an admitted connection is closed after a debug line.
TEST(ServerLoop, AdmittedConnectionOfThisExecutableIsClosed) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("the uid rule admits root or the console user");
  }
  test_support::TempDir root;
  std::string path = (root / "q-service/ipc_uinput_t").string();
  zlog::Capture capture;
  asio::io_context io;
  ipc::ServerLoopOptions o = options_at(path);  // the real executable check: a fork runs this very binary
  asio::co_spawn(io, ipc::ipc_server_loop_with("_uinput_t", std::move(o)), asio::detached);
  std::thread server([&] { io.run(); });
  for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(5ms);
  // Only the calling thread exists in the child, so the server keeps running in the parent alone.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = connect_to(path);
    // Exit code 2 means no connection, 3 means data or a read error, 0 a plain end of stream.
    // _exit skips destructors, so the child does not remove the parent's directory.
    if (fd < 0) ::_exit(2);
    char c;
    ::_exit(::read(fd, &c, 1) == 0 ? 0 : 3);  // closed without a word
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The loop would wait for further clients forever; stopping the context lets run() return and
  // the join finish before the log is examined.
  io.stop();
  server.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(capture.contains("Closing admitted ipc connection without a request handler: postfix=_uinput_t"));
  EXPECT_TRUE(capture.messages("libquillmar::ipc::ipc_auth").empty());
}

// Out of descriptors, accepting is retried after a pause, not in a busy loop.
TEST(ServerLoop, AcceptOutOfDescriptorsPausesBeforeRetrying) {
#if defined(__SANITIZE_ADDRESS__)
  // Its checks open pipes of their own, which the exhausted process cannot.
  GTEST_SKIP() << "needs a process without the sanitizer runtime (run in the default build)";
#endif
  test_support::TempDir root;
  std::string path = (root / "q-0/ipc").string();
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t child = ::fork();
  if (child == 0) {
    asio::io_context io;
    asio::co_spawn(io, ipc::ipc_server_loop_with("", options_at(path)), asio::detached);
    io.run_for(100ms);  // the endpoint stands
    // No descriptor above the lowest free one may be created any more.
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    // The limit is one above the highest number allowed. If the probe got 9, then 0 to 8 are taken
    // and a limit of 9 leaves none for accept, while open descriptors keep working.
    rlimit lim{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    zlog::Capture capture;
    (void)!::write(from_child[1], "r", 1);
    char c;
    (void)!::read(to_child[0], &c, 1);  // the parent has connected
    io.run_for(450ms);
    std::string report;
    for (const auto& m : capture.messages("libquillmar::ipc")) report += m + "\n";
    (void)!::write(from_child[1], report.data(), report.size());
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  // The child is blocked on its pipe and not accepting yet; the kernel completes the connection
  // from the listen queue.
  int client = connect_to(path);
  ASSERT_GE(client, 0);
  (void)!::write(to_child[1], "c", 1);
  ::close(from_child[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(from_child[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(client);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::size_t lines = std::count(report.begin(), report.end(), '\n');
  // Two lines prove at least one retry; at most eight within 450 ms rule out a busy loop.
  EXPECT_GE(lines, 2u) << report;
  EXPECT_LE(lines, 8u) << report;
  EXPECT_TRUE(report.starts_with("Couldn't get client: code=24, kind=Other, message=Too many open files\n")) << report;
}

}  // namespace
