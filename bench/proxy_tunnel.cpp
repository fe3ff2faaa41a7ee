// Sealed 8 KiB frames over a TCP message stream through tinyproxy (HTTP
// CONNECT) against the same stream made directly, both to a loopback sink
// that reads the frames. "ratio" is the proxied throughput over the direct
// one in the same run; there is no goal, the figure is for the record.
// Skipped when Debian's tinyproxy is not installed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "bench/throughput.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zeb_common/src/socket_client/socket_client.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/loopback_socket.hpp"

namespace asio = boost::asio;
using namespace zeb_common::socket_client;
using zeb_common::bytes_codec::FrameCipher;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t PAYLOAD = 8 << 10;
// One run carries 4096 * 8 KiB = 32 MiB of payload.
constexpr std::size_t FRAMES = 4096;
// 8192 + 2 + 16 = 8210 bytes. The sink counts on this exact size, so a payload that needs a header
// of another length must change the 2 as well.
constexpr std::size_t FRAME_BYTES = 2 + PAYLOAD + 16;  // 2-byte header, sealed payload

// Gives a listening socket and writes its port to the argument. Failure aborts, so callers need no
// check.
sys::UniqueFd listen_loopback(int& port) {
  auto fd = test_support::bound_socket("127.0.0.1", 8);
  port = fd.valid() ? test_support::bound_port(fd.get()) : 0;
  if (port == 0) std::abort();
  return fd;
}

// Accepts `streams` connections and reads `rounds` runs of frames from each
// on a thread of its own; answers one byte after each run.
struct Sink {
  sys::UniqueFd fd;
  int port = 0;
  std::thread thread;
  Sink(std::size_t streams, std::size_t rounds) {
    // The socket must be ready before the thread starts, since the thread accepts on it at once.
    fd = listen_loopback(port);
    thread = std::thread([this, streams, rounds] {
      std::vector<std::thread> readers;
      for (std::size_t s = 0; s < streams; ++s) {
        const int c = ::accept(fd.get(), nullptr, nullptr);
        readers.emplace_back([c, rounds] {
          std::vector<char> buf(1 << 16);
          for (std::size_t r = 0; r < rounds; ++r) {
            // Frames are not parsed, only counted as bytes: 4096 * 8210 = 33,628,160 for each run.
            std::size_t left = FRAMES * FRAME_BYTES;
            while (left > 0) {
              const ssize_t n = ::recv(c, buf.data(), std::min(buf.size(), left), 0);
              // A connection that ends in the middle of a run would make the figures worthless, so
              // the process stops.
              if (n <= 0) std::abort();
              left -= static_cast<std::size_t>(n);
            }
            // Sent only after the last byte of the run has been read, so the sender's clock covers
            // delivery and not just filling the socket buffers.
            const char ack = 1;
            (void)::send(c, &ack, 1, MSG_NOSIGNAL);
          }
          ::close(c);
        });
      }
      for (auto& r : readers) r.join();
    });
  }
  // Waits for the readers, which finish only after `rounds` full runs on each stream. The
  // benchmark must therefore send all of them before the sink goes out of scope.
  ~Sink() { thread.join(); }
};

// Runs a tinyproxy process for the lifetime of the object. A port of 0 after construction means
// that the proxy is not available.
struct Tinyproxy {
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path dir;
  Tinyproxy() {
    char tmpl[] = "/tmp/bench-tinyproxy-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    (void)listen_loopback(port);
    // The listener that found the port was a discarded temporary and is closed by now, leaving the
    // port for tinyproxy. The file stream is a temporary too, so the configuration is on disk
    // before the fork.
    std::ofstream(dir / "tinyproxy.conf") << "Port " << port
                                          << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 4\n"
                                             "LogLevel Critical\n";
    pid = ::fork();
    // The child asks to be killed when its parent dies, so that an aborted benchmark leaves no
    // proxy behind. If the exec fails, _exit ends it without running the parent's exit handlers.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string conf = (dir / "tinyproxy.conf").string();
      ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Tries to connect up to 200 times with 20 ms between tries, about 4 s. A missing binary shows
    // up here too, as no connection ever succeeds.
    for (int i = 0; i < 200; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port = 0;
  }
  ~Tinyproxy() {
    // The check matters: kill with a pid of -1 would signal every process it may reach. The proxy
    // is reaped before its directory is removed.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Sends one run of frames and returns the seconds until the sink has confirmed it.
double send_run(asio::io_context& io, MessageStream& stream) {
  auto& tcp = std::get<zeb_common::tcp::TcpFramedStream>(stream.kind());
  const std::vector<std::uint8_t> data(PAYLOAD, 0x5a);
  const auto t0 = Clock::now();
  // The lambda lives until the end of this full expression, and run_until_done drives the
  // coroutine within it, so the captured references stay valid.
  auto sent = test_support::run_until_done(io, [&]() -> asio::awaitable<bool> {
    for (std::size_t i = 0; i < FRAMES; ++i) {
      if (!co_await zeb_common::tcp::framed_stream_send_bytes(tcp, data)) co_return false;
    }
    // The sink's one byte says it has read everything.
    std::uint8_t ack = 0;
    // The answer is a bare byte without a header, so it is read from the byte stream below the
    // framing.
    auto got = co_await tcp.byte_stream().read_some(std::span(&ack, 1), std::nullopt);
    co_return got&&* got == 1;
  }());
  if (!sent) std::abort();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ProxiedAgainstDirect(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  Tinyproxy proxy;
  if (proxy.port == 0) {
    state.SkipWithError("needs /usr/bin/tinyproxy");
    return;
  }
  // The sink must know the number of runs in advance. The fixed iteration count of the
  // registration supplies it, and each iteration sends one run on each stream.
  const std::size_t rounds = static_cast<std::size_t>(state.max_iterations);
  Sink sink(2, rounds);
  const std::string target = "127.0.0.1:" + std::to_string(sink.port);
  zeb_common::tls::TlsCache cache([](const std::string&) { return std::string(); });
  StreamEnv direct_env{
      {}, [] { return std::optional<zeb_common::config::Socks5Server>(); }, zeb_common::tls::TlsEnv{&cache, {}}};
  // A copy in which only the proxy lookup is replaced, so the two connections differ in nothing
  // else.
  StreamEnv proxied_env = direct_env;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
  proxied_env.get_socks = [proxy_url] { return std::optional(zeb_common::config::Socks5Server{proxy_url, "", ""}); };

  asio::io_context io;
  const std::optional<Endpoint> local;
  auto direct = test_support::run_until_done(io, connect_tcp_direct_or_proxy(direct_env, target, local, 5000));
  auto proxied = test_support::run_until_done(io, connect_tcp_direct_or_proxy(proxied_env, target, local, 5000));
  if (!direct || !proxied) std::abort();
  zeb_common::SecretBytes key(32);
  randombytes_buf(key.data(), key.size());
  // Set before the first frame, because the sink expects sealed ones. Unsealed frames would be 16
  // bytes shorter, and the sink would wait for the rest without ever answering.
  std::get<2>(direct->kind()).cipher() = FrameCipher::from_key(key);
  std::get<2>(proxied->kind()).cipher() = FrameCipher::from_key(key);
  double t_direct = 0, t_proxied = 0;
  for (auto _ : state) {
    t_direct += send_run(io, *direct);
    t_proxied += send_run(io, *proxied);
  }
  // Counts payload only, without headers and seals.
  bench::report_throughput(state, PAYLOAD * FRAMES, {"direct", t_direct}, {"proxied", t_proxied});
}

}  // namespace

BENCHMARK(BM_ProxiedAgainstDirect)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
