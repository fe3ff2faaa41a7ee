// The protected "_service" endpoint end to end: the real accept loop, peer
// check and handler on a socket under a temporary root, a client of its own
// framing, and the stored files read back by python3's tomllib.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "libs/platform/user_name.hpp"
#include "libs/zeb_common/src/config/config.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/handler.hpp"
#include "src/ipc/ipc_server.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
namespace cfg = zeb_common::config;
namespace ipc = libquillmar::ipc;
namespace zlog = zeb_common::log;
namespace d = libquillmar::ipc::data;
using namespace handler_test;
using namespace std::chrono_literals;

namespace {

// Returns what the script prints, or an empty string if the shell cannot be started. The exit
// status is dropped, so callers have to check the output. The arguments reach the shell unquoted,
// which is how one string carries two paths.
std::string run_python(const std::string& args) {
  std::string cmd = "/usr/bin/python3 " + std::string(QUILLMAR_TEST_DIR) + "/read_toml.py " + args;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Each test gets its own home directory, application name, socket and server thread, and acts as
// the client from the main thread. The server shares the process, so tests can compare its replies
// with what cfg returns directly.
class ServiceGate : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      QM_SKIP_WITHOUT_PRIVILEGE("the peer check admits root or the console user only");
    }
    // HOME and the application name are process-wide and are set before the server starts, so that
    // its configuration is looked up under this test's directory and not a previous one's.
    ASSERT_EQ(::setenv("HOME", home_.path().c_str(), 1), 0);
    cfg::app_name_global().set(test_support::unique_name("Gate"));
    socket_ = (home_ / "q-service/ipc_service").string();
    ipc::ServerLoopOptions o;
    o.socket_path = socket_;
    o.endpoint.probe = []() -> asio::awaitable<bool> { co_return false; };
    o.handler = ipc::request_handler(sys::current_username);
    asio::co_spawn(io_, ipc::ipc_server_loop_with("_service", std::move(o)), asio::detached);
    server_ = std::thread([this] { io_.run(); });
    // Waits up to 400 times 5 ms, two seconds in all, for the server thread to create the socket.
    for (int i = 0; i < 400 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(socket_));
  }
  void TearDown() override {
    io_.stop();
    // TearDown also runs after a skipped or failed SetUp, when no thread may have been started;
    // joining one then would throw.
    if (server_.joinable()) server_.join();
  }
  int connect() {
    // The socket file appears at bind, a moment before the server listens.
    int fd = connect_unix(socket_);
    // Retries for about two seconds. If that fails, the expectation marks the test as failed and
    // the negative descriptor is still returned. The caller closes the connection.
    for (int i = 0; i < 400 && fd < 0; ++i) {
      std::this_thread::sleep_for(5ms);
      fd = connect_unix(socket_);
    }
    EXPECT_GE(fd, 0);
    return fd;
  }
  // One request, one reply, on a connection the caller keeps. Nothing is returned when sending
  // fails, the server closes without answering, or the reply does not parse; only the last also
  // fails the test here. Requests that are meant to be refused use send_frame and peer_closed
  // instead.
  std::optional<ipc::Data> ask(int fd, const ipc::Data& request) {
    if (!send_frame(fd, ipc::data_to_json(request))) return std::nullopt;
    auto reply = read_frame(fd);
    if (!reply) return std::nullopt;
    auto parsed = ipc::data_from_json(*reply);
    EXPECT_TRUE(parsed) << *reply;
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // Declared first and therefore destroyed last, after the context and the thread that use paths
  // below it.
  test_support::TempDir home_;
  std::string socket_;
  asio::io_context io_;
  std::thread server_;
};

}  // namespace

TEST_F(ServiceGate, QueryReturnsTheStoredPairAndTheConnectionStaysOpen) {
  int fd = connect();
  // A SyncConfig without a value is the query. Repeating it on one descriptor shows that answering
  // does not end the connection.
  for (int round = 0; round < 3; ++round) {
    auto reply = ask(fd, ipc::Data(d::SyncConfig{}));
    ASSERT_TRUE(reply) << "round " << round;
    const auto* sync = std::get_if<d::SyncConfig>(&*reply);
    ASSERT_TRUE(sync && sync->value);
    EXPECT_EQ(sync->value->config, cfg::get_config());
    EXPECT_EQ(sync->value->config2, cfg::get_config2());
  }
  ::close(fd);
}

TEST_F(ServiceGate, PushStoresBothFilesAndRepliesWithoutPayload) {
  int fd = connect();
  // Starts from the current records and changes selected fields, so the rest of the push equals
  // what is already stored.
  cfg::Config config = cfg::get_config();
  config.id = "123456789";
  config.key_confirmed = true;
  cfg::Config2 config2 = cfg::get_config2();
  config2.rendezvous_server = "rs.example.net:21116";
  config2.nat_type = 1;
  config2.serial = 7;
  config2.options = {{"allow-websocket", "Y"}, {"stop-service", "N"}};
  auto reply = ask(fd, ipc::Data(d::SyncConfig{ipc::ConfigPair(config, config2)}));
  ASSERT_TRUE(reply);
  // A push is acknowledged with the same variant carrying null, which tells it apart from the
  // answer to a query.
  EXPECT_EQ(*reply, ipc::Data(d::SyncConfig{}));
  EXPECT_EQ(ipc::data_to_json(*reply), R"({"t":"SyncConfig","c":null})");

  // The script is given both files, and its output is split at the first newline: the JSON before
  // it belongs to the main file, the JSON after it to the one with suffix "2".
  std::string out = run_python(cfg::config_file_path("").string() + " " + cfg::config_file_path("2").string());
  auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  auto first = nlohmann::json::parse(out.substr(0, newline));
  auto second = nlohmann::json::parse(out.substr(newline + 1));
  EXPECT_EQ(first["key_confirmed"], true);
  EXPECT_NE(first["enc_id"].get<std::string>(), "") << "the id is stored in its sealed form";
  EXPECT_EQ(second["rendezvous_server"], "rs.example.net:21116");
  EXPECT_EQ(second["nat_type"], 1);
  EXPECT_EQ(second["serial"], 7);
  EXPECT_EQ(second["options"]["allow-websocket"], "Y");
  // The connection stays open for the next request.
  auto again = ask(fd, ipc::Data(d::SyncConfig{}));
  ASSERT_TRUE(again);
  // The query returns the id in plain form, although the file was just seen to hold a sealed
  // enc_id.
  EXPECT_EQ(std::get<d::SyncConfig>(*again).value->config.id, "123456789");
  ::close(fd);
}

TEST_F(ServiceGate, OtherVariantIsNotAnsweredAndClosesTheConnection) {
  zlog::Capture capture;
  int fd = connect();
  ASSERT_TRUE(send_frame(fd, ipc::data_to_json(ipc::Data(d::SystemInfo{}))));
  EXPECT_TRUE(peer_closed(fd));
  ::close(fd);
  std::string line =
      "Rejected non-sync data on protected _service IPC channel: postfix=_service, data_kind=Discriminant(3), "
      "peer_uid=Some(" +
      std::to_string(::geteuid()) + ")";
  // The client can see the close before the server thread has written its line, so the log is
  // polled for up to half a second.
  for (int i = 0; i < 100 && !capture.contains(line); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(capture.contains(line));

  // A push of options is refused the same way and stores nothing.
  fd = connect();
  ASSERT_TRUE(send_frame(fd, R"({"t":"Options","c":{"stop-service":"Y"}})"));
  EXPECT_TRUE(peer_closed(fd));
  ::close(fd);
  // An empty string means the option is unset, so the refused "Y" never reached the store.
  EXPECT_EQ(cfg::get_option("stop-service"), "");
}

TEST_F(ServiceGate, FrameThatIsNotJsonClosesSilently) {
  zlog::Capture capture;
  int fd = connect();
  ASSERT_TRUE(send_frame(fd, "this is not json"));
  EXPECT_TRUE(peer_closed(fd));
  ::close(fd);
  // The absence of a line cannot be waited for, so the server gets a short while to log something
  // before the records are checked.
  std::this_thread::sleep_for(20ms);
  for (const auto& r : capture.records()) {
    EXPECT_FALSE(r.target == "libquillmar::ipc" && r.level <= zlog::Level::Debug) << r.message;
  }
}

TEST_F(ServiceGate, PushWithUnreadableFieldsWarnsWithTheCountOnly) {
  zlog::Capture capture;
  int fd = connect();
  // "serial" and "nat_type" of the wrong type fall back to 0.
  std::string push = R"({"t":"SyncConfig","c":[{"id":"","enc_id":"","password":"","salt":"","key_pair":[[],[]],)"
                     R"("key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"secret-host.example.net",)"
                     R"("nat_type":"x","serial":"y","unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})";
  ASSERT_TRUE(send_frame(fd, push));
  // Read as raw text, not through ask, so that the exact bytes of the acknowledgement are
  // compared.
  auto reply = read_frame(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"t":"SyncConfig","c":null})");
  // Read the log before closing: the server logs the closed connection too.
  auto lines = capture.messages("libquillmar::ipc");
  ::close(fd);
  ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
  // The two are "nat_type" with "x" and "serial" with "y". Matching the whole line also shows that
  // neither field names nor pushed values such as the host are logged.
  EXPECT_EQ(lines[0], "Pushed configuration had 2 field(s) that fell back to their empty value");
  // The readable fields of the same push are still stored; two bad ones do not reject the record.
  EXPECT_EQ(cfg::get_config2().rendezvous_server, "secret-host.example.net");
}
