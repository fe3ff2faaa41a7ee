// Load on the protected endpoint: 200 clients asking 100 configuration
// queries each while 50 others send random bytes and oversized headers. Every
// answer must be right, the service must keep answering, and no descriptor may
// stay open afterwards. Stops by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "libs/platform/user_name.hpp"
#include "libs/zeb_common/src/config/config.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/handler.hpp"
#include "src/ipc/ipc_server.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
namespace cfg = zeb_common::config;
namespace ipc = libquillmar::ipc;
using namespace handler_test;
using namespace std::chrono_literals;

namespace {

// The iterator's own descriptor is counted too. That is harmless as long as counts are compared
// with each other and not with a fixed number.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST(IpcLoad, ManyClientsAndHostileOnesMeanwhile) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("the peer check admits root or the console user only");
  }
  test_support::TempDir home;
  // The environment and the application name are set before the configuration is first read and
  // before any other thread exists; setenv must not run beside threads that read the environment.
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  cfg::app_name_global().set(test_support::unique_name("Load"));
  (void)cfg::get_config();
  (void)cfg::get_config2();
  const std::string socket = (home / "q-service/ipc_service").string();

  asio::io_context io;
  ipc::ServerLoopOptions o;
  o.socket_path = socket;
  o.endpoint.probe = []() -> asio::awaitable<bool> { co_return false; };
  o.handler = ipc::request_handler(sys::current_username);
  asio::co_spawn(io, ipc::ipc_server_loop_with("_service", std::move(o)), asio::detached);
  // One thread runs the whole service, so all clients below share it. The wait that follows gives
  // the socket file up to 400 times 5 ms, 2 seconds, to appear.
  std::thread server([&] { io.run(); });
  for (int i = 0; i < 400 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(socket));

  const std::string query = ipc::data_to_json(ipc::Data(ipc::data::SyncConfig{}));
  // The first answer becomes the reference for all later ones. It is compared with the live
  // configuration once, so the client threads need just a string comparison.
  std::string expected;
  {
    int fd = connect_unix(socket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_frame(fd, query));
    auto reply = read_frame(fd);
    ASSERT_TRUE(reply);
    expected = *reply;
    ::close(fd);
  }
  auto pair = ipc::data_from_json(expected);
  ASSERT_TRUE(pair);
  ASSERT_EQ(std::get<ipc::data::SyncConfig>(*pair).value->config2, cfg::get_config2());
  // Gives the service time to close its end of the first connection. If that descriptor were still
  // in the baseline, one leaked descriptor could go unnoticed at the end.
  std::this_thread::sleep_for(50ms);
  const std::size_t baseline = open_descriptors();

  constexpr int kClients = 200, kQueries = 100, kHostile = 50;
  std::atomic<int> good{0}, wrong{0}, failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      int fd = -1;
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = connect_unix(socket);
        if (fd < 0) std::this_thread::sleep_for(10ms);  // the listen queue was full
      }
      if (fd < 0) {
        // A client that never connects counts all its 100 queries as failed, while one that breaks
        // off later adds a single failure. The full count of 200 * 100 = 20000 good answers is
        // therefore the strict check.
        failed += kQueries;
        return;
      }
      for (int q = 0; q < kQueries; ++q) {
        if (!send_frame(fd, query)) {
          ++failed;
          break;
        }
        auto reply = read_frame(fd, 30000);
        if (!reply) {
          ++failed;
          break;
        }
        (*reply == expected ? good : wrong)++;
      }
      ::close(fd);
    });
  }
  std::atomic<int> hostile_connections{0};
  for (int h = 0; h < kHostile; ++h) {
    threads.emplace_back([&, h] {
      // The seed depends on the thread number alone, so a given client sends the same bytes in
      // each run.
      std::mt19937 rng(static_cast<unsigned>(h) * 7919u + 1u);
      for (int round = 0; round < 20 && !done.load(); ++round) {
        int fd = connect_unix(socket);
        if (fd < 0) continue;
        ++hostile_connections;
        std::string junk(1 + rng() % 4096, '\0');
        for (auto& ch : junk) ch = static_cast<char>(rng());
        // The 20 rounds give 7 of raw bytes, 7 of oversized headers and 6 of framed junk, less any
        // round whose connect failed.
        switch (round % 3) {
          case 0:  // random bytes
            (void)write_all(fd, junk);
            break;
          // The low two bits of 0xff mean a four-byte header, and the other 30 bits announce
          // 0x3fffffff = 1073741823 bytes. At most 4096 follow before the close.
          case 1:  // a header announcing the largest payload, then a little of it
            (void)write_all(fd, std::string("\xff\xff\xff\xff", 4) + junk);
            break;
          default:  // a well-formed frame that is not a message
            (void)send_frame(fd, junk);
            break;
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;

  EXPECT_EQ(good.load(), kClients * kQueries);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(hostile_connections.load(), 0);

  // Still answering after the storm.
  int fd = connect_unix(socket);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_frame(fd, query));
  EXPECT_EQ(read_frame(fd), std::optional<std::string>(expected));
  ::close(fd);

  std::size_t now = open_descriptors();
  // The service closes its ends on its own thread some time after the clients have gone, so the
  // count gets up to 5 seconds to fall back.
  for (int i = 0; i < 500 && now > baseline; ++i) {
    std::this_thread::sleep_for(10ms);
    now = open_descriptors();
  }
  EXPECT_EQ(now, baseline) << "descriptors left open by the service";
  // The accept loop keeps the context busy, so the join would block without this stop.
  io.stop();
  server.join();
}
