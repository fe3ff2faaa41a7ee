// 1 MiB messages one way through a WebRTC data stream on the webrtcbin
// stack (two peers of this process on loopback, in a network namespace of
// its own) beside a TcpFramedStream pair carrying the same bytes unsealed.
// No goal: "ratio" (WebRTC throughput over TCP's) shows where time goes.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "bench/throughput.hpp"
#include "libs/zeb_common/src/tcp/tcp.hpp"
#include "libs/zeb_common/src/webrtc/gst/gst_stack.hpp"
#include "libs/zeb_common/src/webrtc/setup.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/loopback_namespace.hpp"
#include "tests/support/loopback_socket.hpp"
#include "tests/support/webrtc_candidates.hpp"
#include "tests/support/webrtc_runtime.hpp"

namespace asio = boost::asio;
namespace webrtc = zeb_common::webrtc;
using namespace zeb_common::tcp;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MESSAGE = std::size_t{1} << 20;
// One run_once moves 32 x 1,048,576 = 33,554,432 bytes. The product is also the byte count given
// to report_throughput, so both pairs must send exactly this much per run.
constexpr std::size_t MESSAGES = 32;

using test_support::run_until_idle;

// Both WebRTC peers, driven from one io_context. The context holds raw pointers to the runtime and
// to this object's cache and congestion_off, so these must outlive the two streams and the pair
// must stay where it was built.
struct WebRtcPair {
  std::unique_ptr<zeb_common::async::IoRuntime> runtime;
  webrtc::PeerCache cache;
  std::atomic<bool> congestion_off{true};
  webrtc::WebRtcContext context;
  asio::io_context io;
  std::optional<webrtc::WebRtcDataStream> offer, answer;

  WebRtcPair() {
    auto built = zeb_common::async::IoRuntime::build({"webrtc-io", 4, "zeb_common::webrtc", {}});
    if (!built) std::abort();
    runtime = std::move(*built);
    context = {runtime.get(), webrtc::gst::gst_webrtc_stack(), &cache,
               [](std::string_view key) { return key == "ice-servers" ? std::string("stun:127.0.0.1:9") : ""; },
               &congestion_off};
    // The handshake has a fixed order: the offer is made from an empty endpoint, the answer from
    // the offer's local endpoint, and only then can the answer's endpoint and gathered candidates
    // be applied to the offer.
    auto o = run_until_idle(io, webrtc::webrtc_stream_new(context, "", 0, false));
    if (!o) std::abort();
    offer.emplace(std::move(*o));
    auto a = run_until_idle(io, webrtc::webrtc_stream_new(context, offer->local_endpoint(), 0, false));
    if (!a) std::abort();
    answer.emplace(std::move(*a));
    const std::chrono::milliseconds gathering = std::chrono::seconds(2);
    auto texts = run_until_idle(io, test_support::gathered_candidates(*answer, gathering));
    if (!run_until_idle(io, webrtc::webrtc_stream_apply_remote(*offer, answer->local_endpoint(), std::move(texts))))
      std::abort();
  }
  // The streams go first, because the last line gives the runtime away while the context they were
  // built from still points at it.
  ~WebRtcPair() {
    offer.reset();
    answer.reset();
    test_support::stop_and_keep(std::move(runtime));
  }

  // Sender and receiver are coroutines interleaved on the calling thread. They hold data by
  // reference, which works because run() returns only after both have finished; the time therefore
  // ends with the last message received, not the last one sent.
  double run_once() {
    const std::vector<std::uint8_t> data(MESSAGE, 0x5a);
    const auto t0 = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < MESSAGES; ++i)
            if (!co_await webrtc::webrtc_stream_send(*offer, data)) std::abort();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < MESSAGES; ++i) {
            auto m = co_await webrtc::webrtc_stream_next(*answer);
            if (!m || !*m || (*m)->size() != MESSAGE) std::abort();
          }
        },
        asio::detached);
    // A run() that ran out of work leaves the context stopped, and without restart() the next
    // round's run() would return at once with nothing moved.
    io.restart();
    io.run();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

// Each end has its own io_context, since run_once drives them from two threads at the same time.
struct TcpPair {
  asio::io_context send_io, recv_io;
  std::optional<TcpFramedStream> sender, receiver;

  TcpPair() {
    const auto l = test_support::bound_socket("127.0.0.1", 4);
    const std::uint16_t port = l.valid() ? test_support::bound_port(l.get()) : 0;
    if (port == 0) std::abort();
    const std::string target = "127.0.0.1:" + std::to_string(port);
    // The kernel completes the connection from the listen backlog, so a single thread can connect
    // first and accept afterwards.
    auto s = run_until_idle(send_io, framed_stream_new(target, std::nullopt, 2000));
    if (!s) std::abort();
    sender.emplace(std::move(*s));
    const int fd = ::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    asio::ip::tcp::socket socket(recv_io, asio::ip::tcp::v4(), fd);
    // Taken before the move below, which leaves socket without its descriptor.
    const Endpoint local = socket.local_endpoint();
    receiver.emplace(framed_stream_new(std::make_unique<TcpByteStream>(std::move(socket)), local, BytesMut{}));
  }

  double run_once() {
    const std::vector<std::uint8_t> data(MESSAGE, 0x5a);
    const auto t0 = Clock::now();
    std::thread recv_thread([&] {
      asio::co_spawn(
          recv_io,
          [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < MESSAGES; ++i) {
              auto frame = co_await framed_stream_next(*receiver);
              if (!frame || !*frame || (*frame)->size() != MESSAGE) std::abort();
            }
          },
          asio::detached);
      recv_io.restart();
      recv_io.run();
    });
    asio::co_spawn(
        send_io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < MESSAGES; ++i)
            if (!co_await framed_stream_send_bytes(*sender, data)) std::abort();
        },
        asio::detached);
    send_io.restart();
    send_io.run();
    // Joining before the clock is read counts the time until the last frame has arrived, and keeps
    // data and the captured references alive for the thread.
    recv_thread.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

void BM_OneMiBMessagesOneWay(benchmark::State& state) {
  // Only loopback, so that nothing leaves the machine and both peers meet there.
  if (auto why = test_support::enter_loopback_namespace()) {
    state.SkipWithError(("needs a network namespace of its own: " + *why).c_str());
    return;
  }
  // Built after the namespace is entered, as a socket stays in the network namespace it was opened
  // in. Setup is outside the timed loop.
  WebRtcPair rtc;
  TcpPair tcp;
  double t_rtc = 0, t_tcp = 0;
  for (auto _ : state) {
    t_rtc += rtc.run_once();
    t_tcp += tcp.run_once();
  }
  // With 3 iterations the total is 100.66 MB; if TCP took 0.1 s and WebRTC 0.4 s, the counters
  // read about 1007 and 252 MBps, and ratio 0.25.
  bench::report_throughput(state, MESSAGE * MESSAGES, {"tcp", t_tcp}, {"webrtc", t_rtc});
}

}  // namespace

// Real time is used because part of the work runs on other threads, which the main thread's
// processor time would miss.
BENCHMARK(BM_OneMiBMessagesOneWay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
