#include "src/ipc/ipc_client.hpp"

#include <sys/stat.h>

#include "libs/platform/peer_cred.hpp"
#include "src/ipc/ipc_connection.hpp"

namespace libquillmar::ipc {

namespace asio = boost::asio;

namespace {

constexpr const char* ALLOW_WEBSOCKET = "allow-websocket";

// The peer's answer to `request` when it is trustworthy and answers in time.
asio::awaitable<std::optional<Data>> ask_peer(const PeerEndpoint& peer, Data request) {
  auto conn = co_await ipc_connect_timeout(peer.socket_path, peer.connect_ms);
  if (!conn) co_return std::nullopt;
  if (!trusted_peer(conn->native_handle(), peer.socket_path, peer.expected_uid)) co_return std::nullopt;
  if (auto sent = co_await ipc_send(*conn, request); !sent) co_return std::nullopt;
  auto reply = co_await ipc_next_timeout(*conn, peer.reply_ms);
  if (!reply || !*reply) co_return std::nullopt;
  co_return std::move(**reply);
}

}  // namespace

bool trusted_peer(int fd, const std::string& socket_path, std::uint32_t uid) {
  auto slash = socket_path.rfind('/');
  if (slash == std::string::npos) return false;
  std::string dir = slash == 0 ? "/" : socket_path.substr(0, slash);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700)
    return false;
  auto peer = ::platform::peer_uid(fd);
  return peer && (*peer == uid || *peer == 0);
}

asio::awaitable<std::pair<std::optional<zeb_common::config::Socks5Server>, std::string>> get_socks_ws_over_ipc(
    PeerEndpoint peer, const LocalSettings& local) {
  auto reply = co_await ask_peer(peer, Data(data::SocksWs{}));
  if (reply) {
    if (auto* socks_ws = std::get_if<data::SocksWs>(&*reply); socks_ws && socks_ws->value) {
      SocksWsPayload payload = *socks_ws->value;
      local.set_socks(payload.socks);
      local.set_option(ALLOW_WEBSOCKET, payload.text);
      co_return std::pair{std::move(payload.socks), std::move(payload.text)};
    }
  }
  co_return std::pair{local.get_socks(), local.get_option(ALLOW_WEBSOCKET)};
}

asio::awaitable<OptionValues> get_options_over_ipc(PeerEndpoint peer, const LocalSettings& local) {
  auto reply = co_await ask_peer(peer, Data(data::Options{}));
  if (reply) {
    if (auto* options = std::get_if<data::Options>(&*reply); options && options->value) {
      local.set_options(*options->value);
      co_return std::move(*options->value);
    }
  }
  co_return local.get_options();
}

bool no_socks_no_websocket(const LocalSettings& local) {
  if (local.get_socks()) return false;
  return local.get_option(ALLOW_WEBSOCKET) != "Y";
}

}  // namespace libquillmar::ipc
