#pragma once
// A WebRTC context on the fake stack for one test (the WebRTC and message
// stream tests): its own WEBRTC_IO_RUNTIME
// (four "webrtc-io" workers), peer cache and congestion switch, options read
// through the real option access (a temporary HOME and a unique application
// name; "ice-servers" names a loopback server), and a single-threaded caller
// runtime as the server communication would have.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/io_runtime.hpp"
#include "libs/zeb_common/src/webrtc/awaiting.hpp"
#include "libs/zeb_common/src/webrtc/fake/fake_stack.hpp"
#include "libs/zeb_common/src/webrtc/setup.hpp"
#include "tests/support/async_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace webrtc_test {

namespace asio = boost::asio;
namespace webrtc = zeb_common::webrtc;
namespace fake = zeb_common::webrtc::fake;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::threads_named;

inline asio::awaitable<std::vector<std::string>> drain(zeb_common::async::UnboundedReceiver<std::string>& rx) {
  std::vector<std::string> texts;
  for (;;) {
    auto [ec, item] = co_await rx.async_receive(webrtc::use_tuple);
    if (ec || !item) break;
    texts.push_back(std::move(*item));
  }
  co_return texts;
}

class Rig {
 public:
  explicit Rig(fake::FakeStackOptions options = {}) : fake(fake::FakeStack::create(std::move(options))) {
    if (::setenv("HOME", home.path().c_str(), 1) != 0) std::abort();
    zeb_common::config::app_name_global().set(test_support::unique_name("WebRtcTest"));
    zeb_common::config::set_option("ice-servers", "stun:127.0.0.1:3478");
    auto built = zeb_common::async::IoRuntime::build({"webrtc-io", 4, "zeb_common::webrtc", {}});
    if (!built) std::abort();
    runtime = std::move(*built);
    context.runtime = runtime.get();
    context.stack = fake;
    context.cache = &cache;
    context.get_option = [](std::string_view key) { return zeb_common::config::get_option(key); };
    context.congestion_control_off = &congestion_off;
  }
  // Every peer is closed first, so that no wait of a test stays parked in a
  // channel, gate or watch beyond the runtimes it would resume on.
  ~Rig() {
    fake->release_closes();
    for (const auto& peer : fake->peers()) peer->close([](sys::Result<void>) {});
    fake->drain();
    runtime->shutdown();
    fake->shutdown();  // what it drops completes onto the stopped runtime, destroyed with it
  }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return test_support::run_task(caller, std::move(task), limit);
  }

  zeb_common::IoResult<webrtc::WebRtcDataStream> stream_new(std::string endpoint, std::uint64_t timeout_ms = 5000,
                                                            bool relay_only = false) {
    return run(webrtc::webrtc_stream_new(context, std::move(endpoint), timeout_ms, relay_only));
  }
  webrtc::WebRtcDataStream must_new(std::string endpoint, std::uint64_t timeout_ms = 5000, bool relay_only = false) {
    auto stream = stream_new(std::move(endpoint), timeout_ms, relay_only);
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      std::abort();
    }
    return std::move(*stream);
  }
  std::shared_ptr<fake::FakePeer> peer(const webrtc::WebRtcDataStream& stream) {
    return fake->peer_of(stream.peer_connection());
  }
  std::vector<std::string> candidates(webrtc::WebRtcDataStream& stream) { return run(drain(stream.local_candidates)); }
  // The offer's answer and the answering side's candidates applied to it.
  zeb_common::IoResult<void> connect(webrtc::WebRtcDataStream& offer, webrtc::WebRtcDataStream& answer) {
    auto texts = candidates(answer);
    return run(webrtc::webrtc_stream_apply_remote(offer, answer.local_endpoint(), std::move(texts)));
  }
  zeb_common::IoResult<void> wait_open(webrtc::WebRtcDataStream& stream) {
    return run(webrtc::webrtc_connection_watch(stream.channel_state));
  }
  // Whether the stream's state says its peer connection ended.
  static bool ended(const webrtc::WebRtcDataStream& stream) {
    return stream.channel_state.borrow().kind == webrtc::ChannelState::Kind::Closed;
  }
  std::size_t cache_size() {
    auto guard = cache.mutex.try_lock();
    return guard ? cache.entries.size() : std::size_t(-1);
  }

  struct Pair {
    webrtc::WebRtcDataStream offer;
    webrtc::WebRtcDataStream answer;
  };
  // An offering and an answering stream connected to each other and open.
  Pair open_pair(std::uint64_t timeout_ms = 5000) {
    auto offer = must_new("", timeout_ms);
    auto answer = must_new(offer.local_endpoint(), timeout_ms);
    if (!connect(offer, answer) || !wait_open(offer) || !wait_open(answer)) {
      ADD_FAILURE() << "the pair did not open";
      std::abort();
    }
    return Pair{std::move(offer), std::move(answer)};
  }

  // Destroyed in reverse: the runtime last, as strands and completions of
  // everything else still point into it.
  test_support::TempDir home;
  std::unique_ptr<zeb_common::async::IoRuntime> runtime;
  asio::io_context caller;
  std::shared_ptr<fake::FakeStack> fake;
  webrtc::PeerCache cache;
  std::atomic<bool> congestion_off{false};
  webrtc::WebRtcContext context;
};

}  // namespace webrtc_test
