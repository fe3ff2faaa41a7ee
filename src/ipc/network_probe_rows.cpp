#include "src/ipc/network_probe_rows.hpp"

#include <utility>

#include "src/common/probes/latency.hpp"
#include "src/common/probes/runtime.hpp"

namespace libquillmar::ipc {

common::ProbeEnv network_probe_env(PeerFinder find_peer, LocalSettings local) {
  auto env = common::ProbeEnv::process();
  // What the peer answers is stored in `local`; the answer itself is not needed.
  env.nat.refresh_proxy_settings = [find_peer = std::move(find_peer), local = std::move(local)] {
    common::run_on_own_runtime(get_socks_ws_over_ipc(find_peer, local));
  };
  return env;
}

void retest_network_after_write(bool previous) {
  common::retest_network_if_mode_changed(previous, network_probe_env(local_peer_endpoint, process_local_settings()));
}

void start_rendezvous_latency_test() { common::spawn_test_rendezvous_server(); }

}  // namespace libquillmar::ipc
