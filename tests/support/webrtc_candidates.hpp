#pragma once
// Collecting a WebRTC stream's local candidates as they are gathered, for
// tests and benchmarks on a real stack (no test framework needed).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zeb_common/src/webrtc/awaiting.hpp"
#include "libs/zeb_common/src/webrtc/data_stream.hpp"

namespace test_support {

// The candidate JSON texts of `stream` until the end of gathering or `window`,
// whichever comes first: a real stack may keep gathering for a long time.
inline boost::asio::awaitable<std::vector<std::string>> gathered_candidates(
    zeb_common::webrtc::WebRtcDataStream& stream, std::chrono::milliseconds window) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> out;
  asio::steady_timer timer(co_await asio::this_coro::executor, window);
  for (;;) {
    auto got = co_await (stream.local_candidates.async_receive(zeb_common::webrtc::use_tuple) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) break;
    auto [ec, item] = std::get<0>(std::move(got));
    if (ec || !item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

}  // namespace test_support
