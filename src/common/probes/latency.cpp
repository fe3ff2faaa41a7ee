/*
 * Times a connection to each rendezvous server and records the result through the option access. A
 * separate thread runs test_rendezvous_servers, which starts one measuring task per server, waits
 * until all have ended and then calls reset_server_latencies.
 */
#include "src/common/probes/latency.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "libs/platform/thread.hpp"
#include "libs/platform/uptime_clock.hpp"
#include "src/common/address/address.hpp"
#include "src/common/probes/runtime.hpp"

namespace libquillmar::common {

namespace asio = boost::asio;
namespace cfg = zeb_common::config;

LatencyEnv LatencyEnv::process() {
  LatencyEnv env;
  env.options = &cfg::process_option_access();
  env.connect = [](std::string target) {
    return zeb_common::socket_client::connect_stream(std::move(target), CONNECT_TIMEOUT_MS);
  };
  env.now = [] { return sys::uptime_now(); };
  return env;
}

std::int64_t elapsed_micros(std::chrono::nanoseconds start, std::chrono::nanoseconds end) {
  // Never negative, because -1 is what a failed connection records.
  if (end < start) return 0;
  const auto ns = (end - start).count();
  // Whole seconds and the remainder are converted apart: 1500002500 ns gives 1000000 + 500002 =
  // 1500002.
  return (ns / 1000000000) * 1000000 + (ns % 1000000000) / 1000;
}

asio::awaitable<void> measure_rendezvous_latency(std::string server, LatencyEnv env) {
  const auto start = env.now();
  auto target = with_default_port(server);
  auto connected = co_await env.connect(std::move(target));
  // The result is recorded under the server name as configured, not under the target with its
  // port.
  if (!connected) {
    env.options->update_server_latency(server, -1);
    co_return;
  }
  { auto closed = std::move(*connected); }
  env.options->update_server_latency(server, elapsed_micros(start, env.now()));
}

asio::awaitable<void> test_rendezvous_servers(LatencyEnv env) {
  auto servers = env.options->get_rendezvous_servers();
  // With fewer than two servers nothing is measured or reset.
  if (servers.size() < 2) co_return;
  struct Join {
    explicit Join(const asio::any_io_executor& executor, std::size_t tasks) : wake(executor), left(tasks) {}
    asio::steady_timer wake;
    std::size_t left;
  };
  auto executor = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(executor, servers.size());
  // The timer never expires by itself; only the cancel by the last task wakes the waiter.
  join->wake.expires_at(asio::steady_timer::time_point::max());
  for (auto& server : servers) {
    auto task = measure_rendezvous_latency(std::move(server), env);
    // A task that ended abnormally counts like one that ended normally.
    asio::co_spawn(executor, std::move(task), [join](std::exception_ptr) {
      if (--join->left == 0) join->wake.cancel();
    });
  }
  // The count decides, not the wake-up: if every task has already ended, there is no wait that a
  // past cancel could have missed.
  while (join->left != 0) {
    boost::system::error_code ec;
    co_await join->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  env.options->reset_server_latencies();
}

void spawn_test_rendezvous_server(LatencyEnv env) {
  // The thread owns its copy of env, since the caller does not wait for it.
  auto body = [env = std::move(env)] { run_on_own_runtime(test_rendezvous_servers(env)); };
  if (!sys::spawn_thread("", std::nullopt, std::move(body))) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

void spawn_test_rendezvous_server() { spawn_test_rendezvous_server(LatencyEnv::process()); }

}  // namespace libquillmar::common
