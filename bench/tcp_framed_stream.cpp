// Sealed frames through a loopback pair of TCP framed streams against the
// same work done raw: crypto_secretbox_easy and a blocking write of the same
// frame bytes on one side, a blocking read and crypto_secretbox_open_easy on
// the other, over a loopback TCP pair with the same options. Sender and
// receiver run on threads of their own on both sides; "ratio" is our
// throughput over the raw one in the same run (goal >= 0.85).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "libs/platform/unique_fd.hpp"
#include "libs/zeb_common/src/bytes_codec/cipher.hpp"
#include "libs/zeb_common/src/tcp/tcp.hpp"
#include "tests/support/coroutine_runner.hpp"

namespace asio = boost::asio;
using namespace zeb_common::tcp;
using zeb_common::bytes_codec::frame_nonce;
using zeb_common::bytes_codec::FrameCipher;

namespace {

using Clock = std::chrono::steady_clock;
// Makes 4096 frames of 8 KiB or 512 frames of 64 KiB, so both sizes move the same amount of
// payload.
constexpr std::size_t BYTES_PER_RUN = std::size_t{32} << 20;

zeb_common::SecretBytes bench_key() {
  // Must come before other libsodium calls. A repeated call returns 1, so only a negative result
  // is a failure.
  if (sodium_init() < 0) std::abort();
  zeb_common::SecretBytes k(32);
  randombytes_buf(k.data(), k.size());
  return k;
}

// Turns off Nagle's algorithm, which could hold back the short tail of a frame until earlier data
// is acknowledged.
void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A socket listening on a loopback port of its own.
sys::UniqueFd loopback_listener(sockaddr_in& addr) {
  sys::UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address is zeroed first, so bind gets port 0 and the kernel picks a free one. getsockname
  // then writes the chosen port into addr for the caller.
  if (::bind(l.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l.get(), 4) != 0 ||
      ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  return l;
}

// A connected loopback pair of plain blocking sockets.
struct RawPair {
  // The benchmark sends on a and receives on b.
  sys::UniqueFd a, b;
  static RawPair make() {
    sockaddr_in addr;
    sys::UniqueFd l = loopback_listener(addr);
    RawPair p;
    p.a.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the handshake from the listen queue, so this blocking connect returns
    // before accept is called and one thread can do both.
    if (::connect(p.a.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    p.b.reset(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    no_delay(p.a.get());
    no_delay(p.b.get());
    return p;
  }
};

// Continues after partial sends and aborts on any error, so a return means that all n bytes were
// handed to the kernel.
void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Blocks until n bytes have arrived. A closed peer aborts as well, since the rest of the frame
// would never come.
void read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) std::abort();
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// The limits are 2^6, 2^14 and 2^22, as two bits of the header hold its own length. Sealed frames
// of 8208 bytes need 2 bytes, those of 65552 need 3.
std::size_t header_size(std::size_t n) { return n < 64 ? 1 : n < 16384 ? 2 : n < 4194304 ? 3 : 4; }

// The raw side: seal + one blocking write per frame; read + open per frame.
double run_raw(int send_fd, int recv_fd, const zeb_common::SecretBytes& key, std::size_t payload, std::size_t frames) {
  const std::size_t sealed = payload + crypto_secretbox_MACBYTES;
  const std::size_t header = header_size(sealed);
  const auto t0 = Clock::now();
  // Needs its own thread: a run is far larger than the socket buffers usually are, so a sender
  // with nobody reading would block.
  std::thread receiver([&] {
    std::vector<std::uint8_t> in(header + sealed), plain(payload);
    // Both threads count from 1, so frame i is opened with the nonce that sealed it. Any mismatch
    // makes the open fail and aborts.
    for (std::size_t i = 1; i <= frames; ++i) {
      read_all(recv_fd, in.data(), in.size());
      const auto nonce = frame_nonce(i);
      if (crypto_secretbox_open_easy(plain.data(), in.data() + header, sealed, nonce.data(), key.data()) != 0)
        std::abort();
      benchmark::DoNotOptimize(plain.data());
    }
  });
  std::vector<std::uint8_t> data(payload, 0x5a), out(header + sealed);
  // For 8208 sealed bytes this is 8208 * 4 + 1 = 32833 (0x8041), stored as 0x41 0x80. All frames
  // have the same length, so the header is written once and the loop replaces only what follows
  // it.
  const std::uint32_t value = static_cast<std::uint32_t>(sealed << 2) | static_cast<std::uint32_t>(header - 1);
  for (std::size_t k = 0; k < header; ++k) out[k] = static_cast<std::uint8_t>(value >> (8 * k));
  for (std::size_t i = 1; i <= frames; ++i) {
    const auto nonce = frame_nonce(i);
    crypto_secretbox_easy(out.data() + header, data.data(), payload, nonce.data(), key.data());
    write_all(send_fd, out.data(), out.size());
  }
  // Joined before the clock is read, so the time runs until the last frame has been opened.
  receiver.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct StreamPair {
  // One context for each thread. They are declared before the streams, so they are destroyed after
  // them and outlive the sockets bound to them.
  asio::io_context send_io, recv_io;
  std::optional<TcpFramedStream> sender, receiver;

  StreamPair() {
    sockaddr_in addr;
    sys::UniqueFd l = loopback_listener(addr);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    auto s = test_support::run_until_idle(send_io, framed_stream_new(target, std::nullopt, 2000));
    if (!s) std::abort();
    sender.emplace(std::move(*s));
    // The connection is already waiting in the listen queue, so this does not block. The asio
    // socket below takes over the descriptor and closes it.
    const int fd = ::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    no_delay(fd);
    asio::ip::tcp::socket socket(recv_io, asio::ip::tcp::v4(), fd);
    const Endpoint local = socket.local_endpoint();
    receiver.emplace(framed_stream_new(std::make_unique<TcpByteStream>(std::move(socket)), local, BytesMut{}));
  }

  double run(const zeb_common::SecretBytes& key, std::size_t payload, std::size_t frames) {
    // Both ends get a fresh cipher before each run, so their frame counts start together.
    sender->cipher() = FrameCipher::from_key(key);
    receiver->cipher() = FrameCipher::from_key(key);
    const auto t0 = Clock::now();
    std::thread recv_thread([&] {
      asio::co_spawn(
          recv_io,
          [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < frames; ++i) {
              auto frame = co_await framed_stream_next(*receiver);
              // Aborts on an error, on a stream that ended and on a frame of the wrong length, so
              // a finished run has delivered each frame whole.
              if (!frame || !*frame || (*frame)->size() != payload) std::abort();
              benchmark::DoNotOptimize((*frame)->data());
            }
          },
          asio::detached);
      // A context that has run out of work stays stopped, and run() would return at once from the
      // second iteration on. The coroutine queued before the restart is kept.
      recv_io.restart();
      recv_io.run();
    });
    const std::vector<std::uint8_t> data(payload, 0x5a);
    asio::co_spawn(
        send_io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < frames; ++i) {
            auto sent = co_await framed_stream_send_bytes(*sender, data);
            if (!sent) std::abort();
          }
        },
        asio::detached);
    // The sender runs on the calling thread; run() returns when its coroutine has sent the last
    // frame. The restart is needed here for the same reason as on the receiving side.
    send_io.restart();
    send_io.run();
    recv_thread.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

void BM_SealedFramesThroughLoopback(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  const std::size_t frames = BYTES_PER_RUN / payload;
  const auto key = bench_key();
  // Both pairs are connected once and reused by each iteration, so connecting is left out of the
  // times.
  StreamPair ours;
  RawPair raw = RawPair::make();
  double t_ours = 0, t_raw = 0;
  for (auto _ : state) {
    t_ours += ours.run(key, payload, frames);
    t_raw += run_raw(raw.a.get(), raw.b.get(), key, payload, frames);
  }
  // Payload bytes only, the same for both sides, so the ratio of the times is also the ratio of
  // the throughputs.
  const double total = static_cast<double>(payload * frames) * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = total / t_ours / 1e6;
  state.counters["base_MBps"] = total / t_raw / 1e6;
  state.counters["ratio"] = t_raw / t_ours;
}

}  // namespace

// Real time, because the receiving half works on another thread and would be missing from the CPU
// time of this one.
BENCHMARK(BM_SealedFramesThroughLoopback)->Arg(8 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
