#pragma once
// The rendezvous latency test: one connection to every server of the list,
// timed, so that the store keeps the fastest reachable one.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/socket_client/socket_client.hpp"

namespace libquillmar::common {

struct LatencyEnv {
  zeb_common::config::OptionAccess* options = nullptr;
  // connect_stream with the connect time-out.
  std::function<boost::asio::awaitable<zeb_common::IoResult<zeb_common::stream::MessageStream>>(std::string target)>
      connect;
  // The uptime clock (it stands still while the machine sleeps).
  std::function<std::chrono::nanoseconds()> now;

  static LatencyEnv process();
};

// Whole microseconds between two readings; 0 when the second is earlier.
std::int64_t elapsed_micros(std::chrono::nanoseconds start, std::chrono::nanoseconds end);

boost::asio::awaitable<void> measure_rendezvous_latency(std::string server, LatencyEnv env);
// Nothing with fewer than two servers; else every server measured at once
// and the latencies forgotten once all are in.
boost::asio::awaitable<void> test_rendezvous_servers(LatencyEnv env);
// A detached thread running test_rendezvous_servers on a runtime of its own.
void spawn_test_rendezvous_server(LatencyEnv env);
void spawn_test_rendezvous_server();

}  // namespace libquillmar::common
