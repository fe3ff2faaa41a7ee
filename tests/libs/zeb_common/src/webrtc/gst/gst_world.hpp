#pragma once
// The webrtcbin stack's test world: a network namespace of the test's own
// with only loopback up, a WebRTC context on the real stack (its own
// runtime, peer cache and options), and Debian's aiortc as the other peer
// (aiortc_peer.py), driven by JSON lines. Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/io_runtime.hpp"
#include "libs/zeb_common/src/webrtc/awaiting.hpp"
#include "libs/zeb_common/src/webrtc/endpoint.hpp"
#include "libs/zeb_common/src/webrtc/gst/gst_stack.hpp"
#include "libs/zeb_common/src/webrtc/setup.hpp"
#include "tests/support/async_support.hpp"
#include "tests/support/loopback_namespace.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webrtc_candidates.hpp"
#include "tests/support/webrtc_runtime.hpp"

namespace gst_test {

namespace asio = boost::asio;
namespace webrtc = zeb_common::webrtc;
using namespace std::chrono_literals;
using json = nlohmann::json;

using test_support::enter_loopback_namespace;

// A child process with its stdin and stdout on pipes, killed at the end.
class Aiortc {
 public:
  Aiortc() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", AIORTC_PEER_SCRIPT, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Aiortc() {
    ::close(to_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }

  void send(const json& command) {
    const std::string line = command.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "aiortc gone";
  }
  // The next event, or an empty object when none came in time.
  json next(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        json event = json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return event;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json::object();
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return json::object();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next event named `name`, skipping others (peer state reports).
  json expect(const std::string& name, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      json event = next(std::max(left, 1ms));
      if (event.empty()) {
        ADD_FAILURE() << "aiortc sent no \"" << name << "\" event in time";
        return event;
      }
      if (event.value("event", "") == "error") ADD_FAILURE() << "aiortc: " << event.dump();
      if (event.value("event", "") == name) return event;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// coturn on loopback with one long-term user, its state in `dir`; in the
// test's own network namespace, so its port is ours alone.
class Coturn {
 public:
  Coturn(const std::filesystem::path& dir, const std::string& user, const std::string& password) {
    port_ = free_udp_port();
    const std::string listening = std::to_string(port_);
    const std::string credentials = user + ":" + password;
    const std::string db = (dir / "turndb").string(), pid = (dir / "turnserver.pid").string();
    const std::string log = (dir / "turnserver.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
              ("--listening-port=" + listening).c_str(), "--min-port=40000", "--max-port=40100",
              "--allow-loopback-peers", "--lt-cred-mech", "--realm=quillmar.test", ("--user=" + credentials).c_str(),
              ("--userdb=" + db).c_str(), ("--pidfile=" + pid).c_str(), ("--log-file=" + log).c_str(), "--no-tls",
              "--no-dtls", "--no-cli", "--no-tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up once it answers a STUN binding request.
    ready_ = test_support::eventually([&] { return answers_binding(); }, 10s);
  }
  ~Coturn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  static std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  bool answers_binding() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    // Binding request: type 0x0001, length 0, magic cookie, transaction id.
    const std::uint8_t request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    const bool answered = ::poll(&p, 1, 100) == 1;
    ::close(fd);
    return answered;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// Message n bytes long: byte i is (i * 7 + n) mod 256 (as aiortc_peer.py).
inline std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + n) % 256);
  return out;
}

// A context on the webrtcbin stack with its own runtime, cache and options.
class World {
 public:
  World() {
    if (::setenv("HOME", home.path().c_str(), 1) != 0) std::abort();
    zeb_common::config::app_name_global().set(test_support::unique_name("GstWebRtcTest"));
    zeb_common::config::set_option("ice-servers", "stun:127.0.0.1:9");
    auto built = zeb_common::async::IoRuntime::build({"webrtc-io", 4, "zeb_common::webrtc", {}});
    if (!built) std::abort();
    runtime = std::move(*built);
    context.runtime = runtime.get();
    context.stack = webrtc::gst::gst_webrtc_stack();
    context.cache = &cache;
    context.get_option = [](std::string_view key) { return zeb_common::config::get_option(key); };
    context.congestion_control_off = &congestion_off;
  }
  ~World() { test_support::stop_and_keep(std::move(runtime)); }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 30s) {
    return test_support::run_task(caller, std::move(task), limit);
  }

  zeb_common::IoResult<webrtc::WebRtcDataStream> stream_new(std::string endpoint, std::uint64_t timeout_ms = 10000,
                                                            bool relay_only = false) {
    return run(webrtc::webrtc_stream_new(context, std::move(endpoint), timeout_ms, relay_only));
  }

  // The candidate attributes of the stream's local candidates until the end
  // of gathering or `window`, whichever comes first.
  std::vector<std::string> candidates(webrtc::WebRtcDataStream& stream, std::chrono::milliseconds window = 3s) {
    std::vector<std::string> out;
    for (const auto& text : run(test_support::gathered_candidates(stream, window)))
      out.push_back(json::parse(text).at("candidate").get<std::string>());
    return out;
  }

  // The next whole message of the stream, its end (nothing), or the error text.
  struct Received {
    std::optional<std::vector<std::uint8_t>> message;
    std::string error;
  };
  Received next(webrtc::WebRtcDataStream& stream, std::chrono::milliseconds limit = 30s) {
    auto got = run(webrtc::webrtc_stream_next(stream), limit);
    if (!got) return {std::nullopt, got.error().message};
    if (!*got) return {};
    return {std::vector<std::uint8_t>((*got)->data(), (*got)->data() + (*got)->size()), {}};
  }

  test_support::TempDir home;
  std::unique_ptr<zeb_common::async::IoRuntime> runtime;
  asio::io_context caller;
  webrtc::PeerCache cache;
  std::atomic<bool> congestion_off{false};
  webrtc::WebRtcContext context;
};

// The SDP inside an endpoint text.
inline std::string endpoint_sdp(const std::string& endpoint) {
  auto decoded = webrtc::parse_webrtc_endpoint(endpoint);
  if (!decoded) return {};
  return json::parse(*decoded).at("sdp").get<std::string>();
}

// The "a=candidate:" lines of an SDP, as candidate attributes.
inline std::vector<std::string> sdp_candidates(const std::string& sdp) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = sdp.find("a=candidate:", at)) != std::string::npos) {
    std::size_t end = sdp.find_first_of("\r\n", at);
    out.push_back(sdp.substr(at + 2, end - at - 2));
    at = end;
  }
  return out;
}

}  // namespace gst_test
