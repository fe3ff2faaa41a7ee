#pragma once
// Requests the shared core sends to the local peer (the per-user main
// process): its proxy setting and its options. What the peer answers is
// stored locally only when the peer is trustworthy; any failure falls back to
// the local configuration without a log line.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/zeb_common/src/config/records.hpp"

namespace libquillmar::ipc {

using OptionValues = std::map<std::string, std::string>;

// The local configuration the requests read and write.
struct LocalSettings {
  std::function<std::optional<zeb_common::config::Socks5Server>()> get_socks;
  std::function<void(std::optional<zeb_common::config::Socks5Server>)> set_socks;
  std::function<std::string(const std::string&)> get_option;
  std::function<void(const std::string&, const std::string&)> set_option;
  std::function<OptionValues()> get_options;
  std::function<void(OptionValues)> set_options;
};

// Where the peer listens and whom it must be.
struct PeerEndpoint {
  std::string socket_path;
  std::uint32_t expected_uid = 0;  // the owner of the socket directory; the peer is it or root
  std::uint64_t connect_ms = 1000;
  std::uint64_t reply_ms = 1000;
};

// The peer's proxy and its "allow-websocket" value, or the local ones.
boost::asio::awaitable<std::pair<std::optional<zeb_common::config::Socks5Server>, std::string>> get_socks_ws_over_ipc(
    PeerEndpoint peer, const LocalSettings& local);
// The peer's options, or the local ones.
boost::asio::awaitable<OptionValues> get_options_over_ipc(PeerEndpoint peer, const LocalSettings& local);

// No proxy and "allow-websocket" is not exactly "Y".
bool no_socks_no_websocket(const LocalSettings& local);

// The socket directory is a real directory of `uid` with mode 0700, and the
// peer on `fd` runs as `uid` or root.
bool trusted_peer(int fd, const std::string& socket_path, std::uint32_t uid);

}  // namespace libquillmar::ipc

#include <expected>

#include "src/ipc/ipc_error.hpp"

namespace libquillmar::ipc {

// The process's own configuration (get_socks, get_option, ... of the store).
const LocalSettings& process_local_settings();
// The local main endpoint as ipc_connect reaches it with the empty postfix,
// with the user it must belong to.
std::expected<PeerEndpoint, IpcError> local_peer_endpoint();

// Names the peer to ask at the moment a request is made.
using PeerFinder = std::function<std::expected<PeerEndpoint, IpcError>()>;
// The proxy request towards the peer that `find_peer` names then, or the
// local values when it names none.
boost::asio::awaitable<std::pair<std::optional<zeb_common::config::Socks5Server>, std::string>> get_socks_ws_over_ipc(
    PeerFinder find_peer, const LocalSettings& local);

// The same requests towards the local main endpoint over the process's own
// configuration.
boost::asio::awaitable<std::pair<std::optional<zeb_common::config::Socks5Server>, std::string>> get_socks_ws_over_ipc();
boost::asio::awaitable<OptionValues> get_options_over_ipc();
bool no_socks_no_websocket();

}  // namespace libquillmar::ipc
