#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/zeb_common/src/bytes_codec/codec.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/ipc_client.hpp"
#include "src/ipc/network_probe_rows.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ipc = libquillmar::ipc;
namespace data = libquillmar::ipc::data;
using test_support::run_until_idle;
using zeb_common::config::Socks5Server;

namespace {

constexpr uid_t OTHER_UID = 54321;

// Wraps a payload in the length-prefixed framing the client reads, so a Peer can answer with plain
// JSON text.
std::string frame(std::string_view payload) {
  zeb_common::bytes_codec::BytesMut out;
  (void)zeb_common::bytes_codec::length_prefix_encode(
      false, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), out);
  return std::string(out.view());
}

// Records what the requests store; answers with fixed local values.
struct FakeLocal {
  std::vector<std::string> stored;
  // The setters capture this, so the returned settings must not outlive the FakeLocal. The getters
  // return recognisable "local" values that none of the peers' answers contain.
  ipc::LocalSettings settings() {
    ipc::LocalSettings s;
    s.get_socks = [] { return std::optional<Socks5Server>(Socks5Server{"local:1", "", ""}); };
    s.set_socks = [this](std::optional<Socks5Server> v) { stored.push_back("socks=" + (v ? v->proxy : "none")); };
    s.get_option = [](const std::string& k) { return "local-" + k; };
    s.set_option = [this](const std::string& k, const std::string& v) { stored.push_back(k + "=" + v); };
    s.get_options = [] { return ipc::OptionValues{{"local", "1"}}; };
    // Only the number of entries is recorded; the contents are checked through the request's
    // return value.
    s.set_options = [this](ipc::OptionValues m) { stored.push_back("options=" + std::to_string(m.size())); };
    return s;
  }
};

// A peer in a child process: binds at `path`, optionally becomes another user
// before listening (the credentials a client sees are taken then), answers one
// request with `reply` (nothing: stays silent until killed), and reports the
// request it got through a pipe.
class Peer {
 public:
  // Two pipes link the processes: "ready" tells the parent that the socket is listening, and "p"
  // carries the request back. Child failures end in distinct exit codes through _exit, so the
  // child never returns into the test runner.
  Peer(const std::string& path, std::optional<uid_t> listen_as, std::optional<std::string> reply) {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      ::close(ready[0]);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::copy(path.begin(), path.end(), addr.sun_path);
      // Binding happens before the user switch, because the directory has mode 0700 and belongs to
      // root, so another user could not create the socket there.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      if (listen_as && (::setgroups(0, nullptr) != 0 || ::setgid(*listen_as) != 0 || ::setuid(*listen_as) != 0))
        ::_exit(3);
      if (::listen(fd, 4) != 0) ::_exit(4);
      (void)!::write(ready[1], "r", 1);
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) ::_exit(5);
      char buf[512];
      ssize_t n = ::read(c, buf, sizeof buf);
      // Skips the first byte, which is the whole length header for requests as short as these, so
      // the parent receives bare JSON.
      if (n > 1) (void)!::write(p[1], buf + 1, static_cast<std::size_t>(n - 1));
      ::close(p[1]);
      // The request pipe is already closed at this point, so request() can finish although no
      // answer will come.
      if (!reply) ::pause();
      std::string out = frame(*reply);
      (void)!::write(c, out.data(), out.size());
      char sink;
      (void)!::read(c, &sink, 1);  // until the client closes
      ::_exit(0);
    }
    ::close(p[1]);
    ::close(ready[1]);
    // Returns on the child's byte, or at end of file if the child exited before listening, since
    // the parent has closed its own write end.
    char r;
    (void)!::read(ready[0], &r, 1);
    ::close(ready[0]);
    request_fd_ = p[0];
  }
  // SIGKILL also ends a child that is paused or still waiting in accept, so the waitpid that reaps
  // it cannot hang.
  ~Peer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(request_fd_);
  }
  // The request the peer read (returns once the peer has read it or is gone).
  std::string request() {
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(request_fd_, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  pid_t pid_ = -1;
  int request_fd_ = -1;
};

// Gives each test a root-owned 0700 socket directory, the state in which a root peer is trusted; a
// test spoils one property at a time.
class ClientRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      QM_SKIP_WITHOUT_PRIVILEGE("peer users are switched with setuid (root)");
    }
    ::chmod(root.path().c_str(), 0755);
    dir = (root / "Q-0").string();
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    peer.socket_path = dir + "/ipc";
    // Limits how long the client waits, so the row with a silent peer ends after about 300 ms.
    peer.reply_ms = 300;
  }
  test_support::TempDir root;
  std::string dir;
  ipc::PeerEndpoint peer;
  asio::io_context io;
  FakeLocal local;
};

const std::string SOCKS_REPLY = ipc::data_to_json(
    ipc::Data(data::SocksWs{ipc::SocksWsPayload{Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}, "Y"}}));

TEST_F(ClientRequests, SocksWsIsStoredOnlyFromATrustedPeer) {
  struct Row {
    std::string what;
    std::function<void(const std::string& dir)> arrange;
    std::optional<uid_t> listen_as;
    std::optional<std::string> reply;
    bool stored;
  };
  // The first row is the trusted baseline. The next three spoil the directory mode, the directory
  // owner or the peer's user, and the last four keep the trust but spoil the answer.
  const Row rows[] = {
      {"trusted", [](auto&) {}, std::nullopt, SOCKS_REPLY, true},
      {"directory open to others", [](auto& d) { ::chmod(d.c_str(), 0755); }, std::nullopt, SOCKS_REPLY, false},
      {"directory of another user", [](auto& d) { (void)!::chown(d.c_str(), OTHER_UID, 0); }, std::nullopt, SOCKS_REPLY,
       false},
      {"peer is another user", [](auto&) {}, OTHER_UID, SOCKS_REPLY, false},
      {"answer without payload", [](auto&) {}, std::nullopt, ipc::data_to_json(ipc::Data(data::SocksWs{})), false},
      {"another answer", [](auto&) {}, std::nullopt, ipc::data_to_json(ipc::Data(data::Close{})), false},
      {"unreadable answer", [](auto&) {}, std::nullopt, std::string("{"), false},
      {"no answer in time", [](auto&) {}, std::nullopt, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // bind fails on a path that already exists, and the previous row's socket file outlives its
    // process.
    fs::remove(peer.socket_path);
    ::chmod(dir.c_str(), 0700);
    (void)!::chown(dir.c_str(), 0, 0);
    local.stored.clear();
    std::optional<Peer> server;
    server.emplace(peer.socket_path, row.listen_as, row.reply);
    // Runs after the peer is listening, so the changed directory affects what the client sees and
    // not the peer's bind.
    row.arrange(dir);
    auto [socks, ws] = run_until_idle(io, ipc::get_socks_ws_over_ipc(peer, local.settings()));
    if (row.stored) {
      // Asked only in this branch: a peer the client never contacted would still sit in accept
      // with its pipe end open, and request() would block.
      EXPECT_EQ(server->request(), R"({"t":"SocksWs","c":null})");
      ASSERT_TRUE(socks);
      EXPECT_EQ(*socks, (Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}));
      EXPECT_EQ(ws, "Y");
      EXPECT_EQ(local.stored, (std::vector<std::string>{"socks=socks5://127.0.0.1:1080", "allow-websocket=Y"}));
    } else {
      // A refused answer and a missing one look the same to the caller: the local values come back
      // and nothing is written.
      ASSERT_TRUE(socks);
      EXPECT_EQ(socks->proxy, "local:1");
      EXPECT_EQ(ws, "local-allow-websocket");
      EXPECT_TRUE(local.stored.empty());
    }
  }
}

TEST_F(ClientRequests, TheNetworkRetestAsksThePeerForTheProxyBeforeTheNatTest) {
  // The environment an options or proxy write restarts the probes with: its
  // NAT test first takes the peer's proxy and "allow-websocket".
  int asked_for_peer = 0;
  auto env = ipc::network_probe_env(
      [&]() -> std::expected<ipc::PeerEndpoint, ipc::IpcError> {
        ++asked_for_peer;
        return peer;
      },
      local.settings());
  ASSERT_TRUE(env.nat.refresh_proxy_settings);
  Peer server(peer.socket_path, std::nullopt, SOCKS_REPLY);
  env.nat.refresh_proxy_settings();
  EXPECT_EQ(asked_for_peer, 1);
  EXPECT_EQ(server.request(), R"({"t":"SocksWs","c":null})");
  EXPECT_EQ(local.stored, (std::vector<std::string>{"socks=socks5://127.0.0.1:1080", "allow-websocket=Y"}));
}

TEST_F(ClientRequests, OptionsFromThePeerBecomeTheLocalOptions) {
  {
    // The inner scope ends this peer before the second half, which needs a path where nobody
    // listens.
    Peer server(peer.socket_path, std::nullopt,
                ipc::data_to_json(ipc::Data(data::Options{ipc::OptionValues{{"a", "1"}, {"b", "2"}}})));
    auto got = run_until_idle(io, ipc::get_options_over_ipc(peer, local.settings()));
    EXPECT_EQ(server.request(), R"({"t":"Options","c":null})");
    EXPECT_EQ(got, (ipc::OptionValues{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(local.stored, std::vector<std::string>{"options=2"});
  }
  fs::remove(peer.socket_path);
  local.stored.clear();
  auto alone = run_until_idle(io, ipc::get_options_over_ipc(peer, local.settings()));  // nobody listens
  EXPECT_EQ(alone, (ipc::OptionValues{{"local", "1"}}));
  EXPECT_TRUE(local.stored.empty());
}

// True only without a proxy and with an option value other than exactly "Y"; "y" and "YY" do not
// count as allowing websockets.
TEST(NoSocksNoWebsocket, ProxyOrExactlyY) {
  struct Row {
    bool proxy;
    std::string allow_websocket;
    bool expected;
  };
  for (const Row& row : {Row{false, "", true}, Row{false, "y", true}, Row{false, "Y", false}, Row{false, "YY", true},
                         Row{true, "", false}, Row{true, "Y", false}}) {
    // Just the two getters are filled in. The other callbacks stay empty, so the function under
    // test must not call them.
    ipc::LocalSettings s;
    s.get_socks = [&] { return row.proxy ? std::optional<Socks5Server>(Socks5Server{"h:1", "", ""}) : std::nullopt; };
    s.get_option = [&](const std::string& key) { return key == "allow-websocket" ? row.allow_websocket : ""; };
    EXPECT_EQ(ipc::no_socks_no_websocket(s), row.expected) << row.proxy << " " << row.allow_websocket;
  }
}

}  // namespace
