#pragma once
// Public IPv6 discovery: the source address the system would use towards the
// internet, then a race of STUN Binding requests whose first answer is taken
// as the public address. At most one discovery per 60 s.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/platform/error.hpp"

namespace libquillmar::common {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using MonotonicClock = std::chrono::steady_clock;

struct PublicIpv6 {
  std::optional<UdpEndpoint> public_addr;  // always with port 0
  std::optional<MonotonicClock::time_point> last_check;
};

struct PublicIpv6State {
  std::mutex mutex;
  PublicIpv6 value;
};
PublicIpv6State& PUBLIC_IPV6();

// "stun:host:port", the built-in STUN servers (build settings).
const std::vector<std::string>& DEFAULT_STUN_SERVERS();

// What a discovery reads and where it stores; the process's by default,
// tests give their own servers, probe target, clock and bounds.
struct Ipv6Env {
  PublicIpv6State* state = nullptr;
  std::vector<std::string> stun_servers;
  // The public resolver the local probe "connects" to (nothing is sent).
  UdpEndpoint resolver_probe;
  std::function<MonotonicClock::time_point()> now;
  std::chrono::milliseconds min_interval{60000};
  std::chrono::milliseconds race_bound{5000};
  std::chrono::milliseconds query_bound{10000};
  std::chrono::milliseconds retransmit_interval{1000};

  static Ipv6Env process();
};

// A spawned task that can be waited for on the runtime it runs on.
class TaskHandle {
 public:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : wake(executor) {}
    bool done = false;
    boost::asio::steady_timer wake;
  };
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  boost::asio::awaitable<void> join();

 private:
  std::shared_ptr<State> state_;
};

// The throttle and the local probe; then the STUN race spawned on the
// current runtime, whose handle is returned (none when skipped).
boost::asio::awaitable<std::optional<TaskHandle>> discover_public_ipv6(Ipv6Env env);
boost::asio::awaitable<void> stun_ipv6_race(Ipv6Env env);
// One Binding exchange with `server` ("host:port") over IPv6: the mapped
// address and the server text.
boost::asio::awaitable<sys::Result<std::pair<UdpEndpoint, std::string>>> stun_query_ipv6(std::string server,
                                                                                         Ipv6Env env);

// The body of the discovery thread: a runtime of its own for one discovery
// and its race.
void public_ipv6_thread(Ipv6Env env);

}  // namespace libquillmar::common
