// A SyncConfig query round trip through the real service loop (accept loop,
// peer check, handler, framing, JSON) over its Unix socket, against a raw
// Unix-socket ping-pong of the same byte counts in the same run. Goal: the
// service's median at most 1.5 times the raw one. Needs root (the peer check
// of "_service" admits root or the console user).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "libs/platform/user_name.hpp"
#include "libs/zeb_common/src/config/config.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/handler.hpp"
#include "src/ipc/ipc_server.hpp"

namespace asio = boost::asio;
namespace ipc = libquillmar::ipc;

namespace {

// Returns a descriptor that the caller must close, or -1 if the connection fails.
int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, so the zeroed last byte still ends the
  // path.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream socket may take only part of the data, so this goes on from where the last send
// stopped. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would
// end the process.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A return of 0 from recv means that the peer has closed, which counts as failure here because
// bytes are still due.
bool read_exact(int fd, char* p, std::size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Puts a little-endian header before the payload: the low two bits hold the header length minus
// one, the rest the payload length. For 100 bytes, len is 2 and v is 100 * 4 + 1 = 401 (0x191),
// sent as 0x91 0x01.
std::string frame(std::string_view payload) {
  std::size_t n = payload.size();
  std::string out;
  std::uint32_t v;
  // Two bits go to the header length, so 1, 2, 3 and 4 bytes leave 6, 14, 22 and 30 bits for the
  // size.
  int len = n <= 0x3f ? 1 : n <= 0x3fff ? 2 : n <= 0x3fffff ? 3 : 4;
  v = static_cast<std::uint32_t>(n << 2 | static_cast<std::size_t>(len - 1));
  for (int i = 0; i < len; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  out.append(payload);
  return out;
}

// Reads one frame; its total size (header included), 0 on failure.
std::size_t read_frame(int fd, std::string& payload) {
  unsigned char first;
  if (!read_exact(fd, reinterpret_cast<char*>(&first), 1)) return 0;
  // The first byte alone tells how many more belong to the header. With 0x91 the low bits are 1,
  // so one more byte follows; 0x01 makes v 0x191, and v >> 2 gives back 100.
  int len = (first & 3) + 1;
  std::uint32_t v = first;
  for (int i = 1; i < len; ++i) {
    unsigned char b;
    if (!read_exact(fd, reinterpret_cast<char*>(&b), 1)) return 0;
    v |= std::uint32_t{b} << (8 * i);
  }
  payload.resize(v >> 2);
  // An empty payload needs no read. The result is then still 1 or more for the header, so 0 is
  // free to mean failure.
  if (!payload.empty() && !read_exact(fd, payload.data(), payload.size())) return 0;
  return static_cast<std::size_t>(len) + payload.size();
}

struct Fixture {
  std::filesystem::path root;
  std::string socket;
  asio::io_context io;
  std::thread server;

  Fixture() {
    char tmpl[] = "/tmp/quillmar-bench-XXXXXX";
    // The environment and the app name are set before the server thread starts, because changing
    // the environment while another thread reads it is not safe.
    root = ::mkdtemp(tmpl);
    ::setenv("HOME", root.c_str(), 1);
    zeb_common::config::app_name_global().set("QuillmarBench" + std::to_string(::getpid()));
    socket = (root / "q-service/ipc_service").string();
    ipc::ServerLoopOptions o;
    o.socket_path = socket;
    o.endpoint.probe = []() -> asio::awaitable<bool> { co_return false; };
    o.handler = ipc::request_handler(sys::current_username);
    // This only queues the loop; it starts to run when the server thread calls io.run().
    asio::co_spawn(io, ipc::ipc_server_loop_with("_service", std::move(o)), asio::detached);
    server = std::thread([this] { io.run(); });
    // Waits up to 400 * 5 ms = 2 s for the socket file. If it does not appear, construction still
    // finishes and the benchmark reports the failed connection.
    for (int i = 0; i < 400 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)zeb_common::config::get_config();
  }
  ~Fixture() {
    io.stop();
    server.join();
    std::filesystem::remove_all(root);
  }
};

Fixture& fixture() {
  // Built on first use, which comes after the root check, so a run without root starts no service.
  // It is never deleted, and the service goes on for later repetitions.
  static auto* f = new Fixture();
  return *f;
}

// Carry the frame sizes from the service benchmark to the raw one; zero means not measured.
std::size_t g_request_bytes = 0;
std::size_t g_reply_bytes = 0;

void BM_SyncConfigQueryThroughService(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: the peer check of _service admits root or the console user");
    return;
  }
  // One connection serves the whole loop, so connecting and the peer check at its start are not
  // part of the measured round trip.
  int fd = connect_unix(fixture().socket);
  if (fd < 0) {
    state.SkipWithError("cannot connect to the service socket");
    return;
  }
  const std::string request = frame(ipc::data_to_json(ipc::Data(ipc::data::SyncConfig{})));
  std::string payload;
  std::size_t reply = 0;
  for (auto _ : state) {
    if (!write_all(fd, request.data(), request.size()) || (reply = read_frame(fd, payload)) == 0) {
      state.SkipWithError("the service did not answer");
      break;
    }
  }
  // Each repetition overwrites the sizes. After a failed read, reply is 0 and the raw benchmark
  // skips itself.
  g_request_bytes = request.size();
  g_reply_bytes = reply;
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["reply_bytes"] = static_cast<double>(reply);
  ::close(fd);
}

// The same byte counts over a plain socket pair, answered by a thread.
void BM_RawUnixPingPong(benchmark::State& state) {
  std::size_t request = g_request_bytes, reply = g_reply_bytes;
  if (request == 0 || reply == 0) {
    state.SkipWithError("run after the service benchmark, which measures the byte counts");
    return;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  // Answers each full request with a full reply until a read or write fails.
  std::thread echo([fd = sv[1], request, reply] {
    std::string in(request, '\0'), out(reply, 'x');
    while (read_exact(fd, in.data(), in.size()) && write_all(fd, out.data(), out.size())) {}
  });
  std::string out(request, 'q'), in(reply, '\0');
  for (auto _ : state) {
    if (!write_all(sv[0], out.data(), out.size()) || !read_exact(sv[0], in.data(), in.size())) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  ::shutdown(sv[0], SHUT_RDWR);
  // The shutdown above makes the thread's recv return 0 and so ends its loop; without it this join
  // would wait forever. The descriptors are closed only afterwards, when the thread no longer uses
  // them.
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  state.counters["request_bytes"] = static_cast<double>(request);
  state.counters["reply_bytes"] = static_cast<double>(reply);
}

}  // namespace

// Must stay registered before the raw benchmark, which needs its byte counts. Real time is used
// because the answers are made on another thread, whose work the CPU time of this one would miss.
BENCHMARK(BM_SyncConfigQueryThroughService)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RawUnixPingPong)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
