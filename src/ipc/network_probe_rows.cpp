#include "src/ipc/network_probe_rows.hpp"

#include <utility>

#include "src/common/probes/latency.hpp"
#include "src/common/probes/runtime.hpp"

namespace libquillmar::ipc {

namespace {

boost::asio::awaitable<void> refresh_from_ipc_peer(std::function<std::expected<PeerEndpoint, IpcError>()> peer,
                                                   LocalSettings local) {
  auto endpoint = peer();
  if (!endpoint) co_return;  // no peer to ask: the local values stand
  (void)co_await get_socks_ws_over_ipc(std::move(*endpoint), local);
}

}  // namespace

common::ProbeEnv network_probe_env(std::function<std::expected<PeerEndpoint, IpcError>()> peer,
                                   LocalSettings local) {
  auto env = common::ProbeEnv::process();
  env.nat.refresh_proxy_settings = [peer = std::move(peer), local = std::move(local)] {
    common::run_on_own_runtime(refresh_from_ipc_peer(peer, local));
  };
  return env;
}

void retest_network_after_write(bool previous) {
  common::retest_network_if_mode_changed(previous, network_probe_env(local_peer_endpoint, process_local_settings()));
}

void start_rendezvous_latency_test() { common::spawn_test_rendezvous_server(); }

}  // namespace libquillmar::ipc
