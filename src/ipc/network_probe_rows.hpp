#pragma once
// What the request rows start of the network probes: the re-test after an
// options or proxy write, and the rendezvous latency test.
#include "src/common/probes/nat_test.hpp"
#include "src/ipc/ipc_client.hpp"

namespace libquillmar::ipc {

// The probes as a write restarts them: the process's, with a NAT test that
// first takes the proxy and "allow-websocket" of the IPC peer that
// `find_peer` names when it runs into `local`.
common::ProbeEnv network_probe_env(PeerFinder find_peer, LocalSettings local);

// Restarts the probes when the network mode differs from `previous`; the NAT
// test first takes the local IPC peer's proxy and "allow-websocket".
void retest_network_after_write(bool previous);
// TestRendezvousServer: the latency test on a detached thread; not waited for.
void start_rendezvous_latency_test();

}  // namespace libquillmar::ipc
