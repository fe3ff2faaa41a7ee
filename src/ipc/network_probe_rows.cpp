/*
 * Connects IPC requests to the shared network probes, giving the NAT test a proxy refresh that
 * asks the IPC peer.
 */
#include "src/ipc/network_probe_rows.hpp"

#include "src/common/probes/latency.hpp"
#include "src/common/probes/nat_test.hpp"
#include "src/common/probes/runtime.hpp"
#include "src/ipc/ipc_client.hpp"

namespace libquillmar::ipc {

namespace {

boost::asio::awaitable<void> refresh_from_ipc_peer() { (void)co_await get_socks_ws_over_ipc(); }

}  // namespace

void retest_network_after_write(bool previous) {
  auto env = common::ProbeEnv::process();
  // Must be set before env is moved away; the hook runs the coroutine for its effects and drops
  // its result.
  env.nat.refresh_proxy_settings = [] { common::run_on_own_runtime(refresh_from_ipc_peer()); };
  common::retest_network_if_mode_changed(previous, std::move(env));
}

void start_rendezvous_latency_test() { common::spawn_test_rendezvous_server(); }

}  // namespace libquillmar::ipc
