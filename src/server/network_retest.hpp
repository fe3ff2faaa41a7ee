#pragma once
// The hand-over from option and proxy writes to the network probes.
namespace libquillmar::server {

// Called after an options or proxy write with the network mode
// (no_socks_no_websocket) from before the write. The network probes that it
// restarts when the mode changed are not built yet: it does nothing so far.
void retest_network_if_mode_changed(bool previous);

}  // namespace libquillmar::server
