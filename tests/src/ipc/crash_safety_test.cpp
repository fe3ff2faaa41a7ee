// Configuration pushes while the serving process is killed with SIGKILL at
// random moments: after every restart each settings file parses and holds a
// whole record of one push (Config is written before Config2, so a newer
// Config beside an older Config2 is correct), and no push whose reply reached
// the client is missing from either file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "libs/platform/user_name.hpp"
#include "libs/zeb_common/src/config/config.hpp"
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
using namespace handler_test;
using namespace std::chrono_literals;

namespace {

// The child's log lines, appended to a file the test shows on failure.
class FileLogger final : public zeb_common::log::Logger {
 public:
  explicit FileLogger(std::string path) : path_(std::move(path)) {}
  bool enabled(zeb_common::log::Level, std::string_view) const noexcept override { return true; }
  void write(const zeb_common::log::Record& r) noexcept override {
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fprintf(f, "%d %.*s %.*s\n", ::getpid(), static_cast<int>(r.target.size()), r.target.data(),
                   static_cast<int>(r.message.size()), r.message.data());
      std::fclose(f);
    }
  }

 private:
  std::string path_;
};

[[noreturn]] void serve(const std::string& socket, const std::string& log) {
  zeb_common::log::set_logger(std::make_shared<FileLogger>(log), zeb_common::log::Level::Debug);
  asio::io_context io;
  ipc::ServerLoopOptions o;
  o.socket_path = socket;
  o.endpoint.probe = []() -> asio::awaitable<bool> { co_return false; };
  o.handler = ipc::request_handler(sys::current_username);
  asio::co_spawn(io, ipc::ipc_server_loop_with("_service", std::move(o)), asio::detached);
  io.run();
  ::_exit(3);
}

std::string push_text(int i) {
  cfg::Config c;
  c.keys_confirmed = {{"rs" + std::to_string(i) + ".example.net", true}};
  cfg::Config2 c2;
  c2.rendezvous_server = "rs" + std::to_string(i) + ".example.net:21116";
  c2.serial = i;
  c2.options = {{"n", std::to_string(i)}};
  return ipc::data_to_json(ipc::Data(ipc::data::SyncConfig{ipc::ConfigPair(c, c2)}));
}

bool is_push_ack(const std::string& reply) {
  auto data = ipc::data_from_json(reply);
  if (!data) return false;
  const auto* sync = std::get_if<ipc::data::SyncConfig>(&*data);
  return sync && !sync->value;
}

std::optional<nlohmann::json> read_toml(const std::filesystem::path& path) {
  std::string cmd =
      "/usr/bin/python3 " + std::string(QUILLMAR_TEST_DIR) + "/read_toml.py '" + path.string() + "' 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0 || out.empty()) return std::nullopt;
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace

TEST(IpcCrashSafety, KilledDuringPushesLeavesWholeRecords) {
  if (::geteuid() != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("the peer check admits root or the console user only");
  }
  test_support::TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  std::string app = test_support::unique_name("Crash");
  cfg::app_name_global().set(app);
  const std::string socket = (home / "q-service/ipc_service").string();
  const auto file1 = cfg::config_file_path(""), file2 = cfg::config_file_path("2");

  // More rounds on request (QUILLMAR_CRASH_ROUNDS) for a longer local run.
  int rounds = 15;
  if (const char* env = std::getenv("QUILLMAR_CRASH_ROUNDS"); env && std::atoi(env) > 0) rounds = std::atoi(env);
  std::mt19937 rng(12345);
  int sent = 0;
  int acked = 0;  // the last push whose reply reached the client, over all rounds
  int rounds_with_files = 0, rounds_with_acks = 0;
  int last1 = 0, last2 = 0;  // the pushes the files held after the last round
  for (int round = 0; round < rounds; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) serve(socket, (home / "child.log").string());
    // An assertion that ends the test early must not leave the child serving.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    } reaper{child};
    int fd = -1;
    for (int i = 0; i < 400 && fd < 0; ++i) {
      fd = connect_unix(socket);
      if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(fd, 0) << "round " << round;

    // The restarted service reads back what the files hold.
    if (std::filesystem::exists(file2)) {
      ASSERT_TRUE(send_frame(fd, ipc::data_to_json(ipc::Data(ipc::data::SyncConfig{})))) << std::strerror(errno);
      auto reply = read_frame(fd);
      ASSERT_TRUE(reply) << "round " << round;
      auto pair = ipc::data_from_json(*reply);
      ASSERT_TRUE(pair);
      const auto& c2 = std::get<ipc::data::SyncConfig>(*pair).value->config2;
      auto stored2 = read_toml(file2);
      ASSERT_TRUE(stored2 && !stored2->is_discarded()) << "round " << round;
      EXPECT_EQ(c2.serial, (*stored2)["serial"].get<int>());
    }

    if (round == 0) {
      for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(send_frame(fd, push_text(++sent)));
        auto reply = read_frame(fd, 2000);
        ASSERT_TRUE(reply && is_push_ack(*reply));
        acked = sent;
        auto f2 = read_toml(file2);
        auto f1 = read_toml(file1);
        ASSERT_TRUE(f1 && f2);
        EXPECT_EQ((*f2)["serial"].get<int>(), sent) << f2->dump();
        EXPECT_EQ((*f1)["keys_confirmed"].begin().key(), "rs" + std::to_string(sent) + ".example.net") << f1->dump();
      }
      last1 = last2 = sent;
    }
    const int sent_before = sent, acked_before = acked;
    std::string odd_reply;
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
      while (!stop.load()) {
        if (!send_frame(fd, push_text(++sent))) break;
        auto reply = read_frame(fd, 2000);
        if (!reply) break;
        // Only the payload-less SyncConfig acknowledges a push.
        if (!is_push_ack(*reply)) {
          odd_reply = *reply;
          break;
        }
        acked = sent;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    reaper.pid = -1;
    stop = true;
    pusher.join();
    ::close(fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(odd_reply, "") << "round " << round << ": a push was answered with something else";
    if (acked > acked_before) ++rounds_with_acks;

    if (!std::filesystem::exists(file2)) {
      EXPECT_EQ(acked, 0) << "round " << round << ": pushes were acknowledged but no Config2 file exists";
      continue;
    }
    ++rounds_with_files;
    auto c1 = read_toml(file1);
    auto c2 = read_toml(file2);
    ASSERT_TRUE(c1 && !c1->is_discarded()) << "round " << round << ": the Config file does not parse";
    ASSERT_TRUE(c2 && !c2->is_discarded()) << "round " << round << ": the Config2 file does not parse";
    int i2 = (*c2)["serial"].get<int>();
    // One push's record throughout each file.
    EXPECT_EQ((*c2)["options"]["n"], std::to_string(i2));
    EXPECT_EQ((*c2)["rendezvous_server"], "rs" + std::to_string(i2) + ".example.net:21116");
    ASSERT_EQ((*c1)["keys_confirmed"].size(), 1u);
    std::string key = (*c1)["keys_confirmed"].begin().key();
    int i1 = std::stoi(key.substr(2));
    // Each file holds its record from before the round or one of this round's
    // pushes; Config, written first, is never older than Config2. (Two kills
    // in a row, each between the two writes, leave Config two pushes ahead.)
    SCOPED_TRACE("round " + std::to_string(round) + ": Config of push " + std::to_string(i1) + ", Config2 of push " +
                 std::to_string(i2) + ", acknowledged " + std::to_string(acked) + ", sent " + std::to_string(sent));
    EXPECT_TRUE(i1 == last1 || (i1 > sent_before && i1 <= sent));
    EXPECT_TRUE(i2 == last2 || (i2 > sent_before && i2 <= sent));
    EXPECT_GE(i1, i2);
    // An answered push is on disk: neither file is older than the last reply.
    EXPECT_GE(i1, acked) << "the Config file lost an acknowledged push";
    EXPECT_GE(i2, acked) << "the Config2 file lost an acknowledged push";
    last1 = i1;
    last2 = i2;
  }
  EXPECT_GT(rounds_with_files, rounds * 2 / 3);
  // Some kills landed after a reply of their round, so the durability check had work.
  EXPECT_GT(rounds_with_acks, 0);
  EXPECT_GE(sent, 15) << "pushes made across the rounds";
}
