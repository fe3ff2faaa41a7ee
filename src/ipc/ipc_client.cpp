#include "src/ipc/ipc_client.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include "libs/platform/peer_cred.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "src/ipc/ipc_connection.hpp"

namespace libquillmar::ipc {

namespace asio = boost::asio;

namespace {

constexpr const char* ALLOW_WEBSOCKET = "allow-websocket";

// The peer's answer to `request` when it is trustworthy and answers in time.
asio::awaitable<std::optional<Data>> ask_peer(const PeerEndpoint& peer, Data request) {
  auto conn = co_await ipc_connect_timeout(peer.socket_path, peer.connect_ms);
  if (!conn) co_return std::nullopt;
  // The check needs the connected descriptor to learn the peer's user. It comes before the send,
  // so a peer that fails it gets no request and none of its data is stored.
  if (!trusted_peer(conn->native_handle(), peer.socket_path, peer.expected_uid)) co_return std::nullopt;
  if (auto sent = co_await ipc_send(*conn, request); !sent) co_return std::nullopt;
  auto reply = co_await ipc_next_timeout(*conn, peer.reply_ms);
  // The outer result is empty on an error or a time-out, the inner one for an unreadable frame;
  // both count as no answer.
  if (!reply || !*reply) co_return std::nullopt;
  co_return std::move(**reply);
}

}  // namespace

bool trusted_peer(int fd, const std::string& socket_path, std::uint32_t uid) {
  auto slash = socket_path.rfind('/');
  if (slash == std::string::npos) return false;
  // "/run/a/ipc" gives "/run/a", while "/ipc" gives "/" and not an empty name.
  std::string dir = slash == 0 ? "/" : socket_path.substr(0, slash);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the directory fails. The mask
  // keeps the setuid, setgid and sticky bits, so 01700 is refused just like 0755.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700)
    return false;
  auto peer = ::sys::peer_uid(fd);
  return peer && (*peer == uid || *peer == 0);
}

asio::awaitable<std::pair<std::optional<zeb_common::config::Socks5Server>, std::string>> get_socks_ws_over_ipc(
    PeerEndpoint peer, const LocalSettings& local) {
  auto reply = co_await ask_peer(peer, Data(data::SocksWs{}));
  if (reply) {
    if (auto* socks_ws = std::get_if<data::SocksWs>(&*reply); socks_ws && socks_ws->value) {
      SocksWsPayload payload = *socks_ws->value;
      // Stored before the return below, whose moves empty the payload.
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
      // A map that is present but empty is still an answer and is stored; only a missing value
      // leads to the fallback.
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

namespace libquillmar::ipc {

const LocalSettings& process_local_settings() {
  // Built once on first use and never deleted, so the reference stays valid across suspended
  // coroutines and during static destruction.
  static const LocalSettings* settings = [] {
    auto* s = new LocalSettings();
    s->get_socks = [] { return zeb_common::config::get_socks(); };
    s->set_socks = [](std::optional<zeb_common::config::Socks5Server> v) {
      zeb_common::config::set_socks(std::move(v));
    };
    s->get_option = [](const std::string& key) { return zeb_common::config::get_option(key); };
    s->set_option = [](const std::string& key, const std::string& value) {
      zeb_common::config::set_option(key, value);
    };
    s->get_options = [] { return zeb_common::config::get_options(); };
    s->set_options = [](OptionValues values) { zeb_common::config::set_options(std::move(values)); };
    return s;
  }();
  return *settings;
}

std::expected<PeerEndpoint, IpcError> local_peer_endpoint() {
  PeerEndpoint peer;
  UserMainIpcEnv env;
  // This choice has to stay in step with ipc_connect_path for the empty postfix. The expected user
  // is then the one found, not root.
  if (::geteuid() == 0 && use_user_main_ipc()) {
    auto uid = QM_TRY(user_main_ipc_uid(env));
    peer.expected_uid = uid;
    peer.socket_path = zeb_common::config::ipc_dir(uid, "") + "/ipc";
    return peer;
  }
  peer.expected_uid = static_cast<std::uint32_t>(::geteuid());
  peer.socket_path = zeb_common::config::ipc_path("");
  return peer;
}

asio::awaitable<std::pair<std::optional<zeb_common::config::Socks5Server>, std::string>> get_socks_ws_over_ipc(
    PeerFinder find_peer, const LocalSettings& local) {
  auto peer = find_peer();
  if (!peer) co_return std::pair{local.get_socks(), local.get_option(ALLOW_WEBSOCKET)};
  co_return co_await get_socks_ws_over_ipc(std::move(*peer), local);
}

asio::awaitable<std::pair<std::optional<zeb_common::config::Socks5Server>, std::string>> get_socks_ws_over_ipc() {
  const PeerFinder find_peer = local_peer_endpoint;
  co_return co_await get_socks_ws_over_ipc(find_peer, process_local_settings());
}

asio::awaitable<OptionValues> get_options_over_ipc() {
  const LocalSettings& local = process_local_settings();
  auto peer = local_peer_endpoint();
  if (!peer) co_return local.get_options();
  co_return co_await get_options_over_ipc(std::move(*peer), local);
}

bool no_socks_no_websocket() { return no_socks_no_websocket(process_local_settings()); }

}  // namespace libquillmar::ipc
