#pragma once
// What the request rows start of the network probes: the re-test after an
// options or proxy write, and the rendezvous latency test.
namespace libquillmar::ipc {

// Restarts the probes when the network mode differs from `previous`; the NAT
// test first takes the local IPC peer's proxy and "allow-websocket".
void retest_network_after_write(bool previous);
// TestRendezvousServer: the latency test on a detached thread; not waited for.
void start_rendezvous_latency_test();

}  // namespace libquillmar::ipc
