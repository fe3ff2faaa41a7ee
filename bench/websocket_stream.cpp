// Sealed 8 KiB frames over a WebSocket message stream on loopback against the
// same work done over a raw Beast WebSocket pair: on the raw side the client
// seals with crypto_secretbox_easy and writes each message with Beast's
// asynchronous operations, the server reads and opens it, and the reverse
// way; on ours the client is a WebSocketFramedStream (its reader task, queue
// and cipher) on the same kind of runtime, and the server the same raw Beast
// peer. Both clients keep Nagle's algorithm on and send each message as one
// frame. "ratio" is our throughput over the raw one in the same run (goal
// >= 0.85); send_ratio and recv_ratio split it by direction.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <time.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "libs/zeb_common/src/bytes_codec/cipher.hpp"
#include "libs/zeb_common/src/tls/tls.hpp"
#include "libs/zeb_common/src/websocket/websocket.hpp"
#include "tests/support/coroutine_runner.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;
using zeb_common::bytes_codec::frame_nonce;
using zeb_common::bytes_codec::FrameCipher;
using namespace zeb_common::websocket;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t PAYLOAD = 8 << 10;
constexpr std::size_t FRAMES = 4096;  // 32 MiB each way

zeb_common::SecretBytes bench_key() {
  if (sodium_init() < 0) std::abort();
  zeb_common::SecretBytes k(32);
  randombytes_buf(k.data(), k.size());
  return k;
}

// The server end: takes `frames` sealed messages and opens them, then sends
// as many sealed ones (sequence numbers from 1 both ways).
void serve(ws::stream<tcp::socket>& peer, const zeb_common::SecretBytes& key, std::size_t frames) {
  beast::flat_buffer buffer;
  std::vector<std::uint8_t> plain(PAYLOAD), sealed(PAYLOAD + crypto_secretbox_MACBYTES);
  for (std::size_t i = 1; i <= frames; ++i) {
    peer.read(buffer);
    const auto data = buffer.cdata();
    const auto nonce = frame_nonce(i);
    if (data.size() != sealed.size() ||
        crypto_secretbox_open_easy(plain.data(), static_cast<const unsigned char*>(data.data()), data.size(),
                                   nonce.data(), key.data()) != 0)
      std::abort();
    buffer.consume(buffer.size());
  }
  const std::vector<std::uint8_t> data(PAYLOAD, 0xa5);
  peer.binary(true);
  for (std::size_t i = 1; i <= frames; ++i) {
    const auto nonce = frame_nonce(i);
    crypto_secretbox_easy(sealed.data(), data.data(), data.size(), nonce.data(), key.data());
    peer.write(asio::buffer(sealed));
  }
}

// A server thread that accepts one WebSocket connection and serves `rounds`
// rounds on it.
struct RawServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  RawServer(const zeb_common::SecretBytes& key, std::size_t rounds) {
    thread = std::thread([this, &key, rounds] {
      ws::stream<tcp::socket> peer(acceptor.accept());
      peer.auto_fragment(false);
      peer.accept();
      for (std::size_t r = 0; r < rounds; ++r) serve(peer, key, FRAMES);
      beast::error_code ec;
      peer.close(ws::close_code::normal, ec);
    });
  }
  ~RawServer() { thread.join(); }
  int port() const { return acceptor.local_endpoint().port(); }
};

struct Times {
  double send = 0, recv = 0;
  double cpu = 0;  // the client thread's processor time, both ways
  Times& operator+=(const Times& o) {
    send += o.send;
    recv += o.recv;
    cpu += o.cpu;
    return *this;
  }
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The raw client on the same runtime as ours: seal + write each message,
// then read + open each, with Beast's asynchronous operations.
Times run_raw(asio::io_context& io, ws::stream<tcp::socket>& client, const zeb_common::SecretBytes& key) {
  Times times;
  const double cpu0 = thread_cpu();
  test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
    auto t0 = Clock::now();
    const std::vector<std::uint8_t> data(PAYLOAD, 0x5a);
    std::vector<std::uint8_t> sealed(PAYLOAD + crypto_secretbox_MACBYTES), plain(PAYLOAD);
    client.binary(true);
    for (std::size_t i = 1; i <= FRAMES; ++i) {
      const auto nonce = frame_nonce(i);
      crypto_secretbox_easy(sealed.data(), data.data(), data.size(), nonce.data(), key.data());
      co_await client.async_write(asio::buffer(sealed), asio::use_awaitable);
    }
    times.send = since(t0);
    t0 = Clock::now();
    beast::flat_buffer buffer;
    for (std::size_t i = 1; i <= FRAMES; ++i) {
      co_await client.async_read(buffer, asio::use_awaitable);
      const auto in = buffer.cdata();
      const auto nonce = frame_nonce(i);
      if (crypto_secretbox_open_easy(plain.data(), static_cast<const unsigned char*>(in.data()), in.size(),
                                     nonce.data(), key.data()) != 0)
        std::abort();
      benchmark::DoNotOptimize(plain.data());
      buffer.consume(buffer.size());
    }
    times.recv = since(t0);
  }());
  times.cpu = thread_cpu() - cpu0;
  return times;
}

// Ours: the same through ws_framed_stream_send_bytes and ws_framed_stream_next.
Times run_ours(asio::io_context& io, WebSocketFramedStream& stream, const zeb_common::SecretBytes& key) {
  stream.cipher() = FrameCipher::from_key(key);
  Times times;
  auto t0 = Clock::now();
  const double cpu0 = thread_cpu();
  test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> data(PAYLOAD, 0x5a);
    for (std::size_t i = 0; i < FRAMES; ++i) {
      auto sent = co_await ws_framed_stream_send_bytes(stream, data);
      if (!sent) std::abort();
    }
    times.send = since(t0);
    t0 = Clock::now();
    for (std::size_t i = 0; i < FRAMES; ++i) {
      auto got = co_await ws_framed_stream_next(stream);
      if (!got || !*got || (*got)->size() != PAYLOAD) std::abort();
      benchmark::DoNotOptimize((*got)->data());
    }
  }());
  times.cpu = thread_cpu() - cpu0;
  times.recv = since(t0);
  return times;
}

void BM_SealedFramesOverWebSocket(benchmark::State& state) {
  const auto key = bench_key();
  const std::size_t rounds = static_cast<std::size_t>(state.max_iterations);
  RawServer raw_server(key, rounds), our_server(key, rounds);

  asio::io_context raw_io;
  ws::stream<tcp::socket> raw(raw_io);
  raw.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), raw_server.port()));
  raw.auto_fragment(false);
  raw.handshake("127.0.0.1", "/");

  asio::io_context io;
  zeb_common::tls::TlsCache cache([](const std::string&) { return std::string(); });
  const zeb_common::tls::TlsEnv env{&cache, [](zeb_common::tls::TlsType) { return nullptr; }};
  std::optional<WebSocketFramedStream> ours;
  const std::string url = "ws://127.0.0.1:" + std::to_string(our_server.port()) + "/";
  auto made = test_support::run_until_done(io, ws_framed_stream_new(env, url, 5000));
  if (!made) std::abort();
  ours.emplace(std::move(*made));

  Times ours_t, raw_t;
  for (auto _ : state) {
    ours_t += run_ours(io, *ours, key);
    raw_t += run_raw(raw_io, raw, key);
  }
  const double t_ours = ours_t.send + ours_t.recv, t_raw = raw_t.send + raw_t.recv;
  beast::error_code ec;
  raw.close(ws::close_code::normal, ec);
  ours.reset();
  const double total = 2.0 * static_cast<double>(PAYLOAD * FRAMES) * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = total / t_ours / 1e6;
  state.counters["base_MBps"] = total / t_raw / 1e6;
  state.counters["ratio"] = t_raw / t_ours;
  state.counters["send_ratio"] = raw_t.send / ours_t.send;
  state.counters["recv_ratio"] = raw_t.recv / ours_t.recv;
  // Work per byte on the client's thread, less sensitive to a loaded machine.
  state.counters["cpu_ratio"] = raw_t.cpu / ours_t.cpu;
}

}  // namespace

BENCHMARK(BM_SealedFramesOverWebSocket)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
