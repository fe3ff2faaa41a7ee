/*
 * Runs helper servers as child processes and lets a test find out when they can be used. Child
 * owns one process from fork to reaping, and HttpPeer builds on it for the Python server. HttpPeer
 * and its server talk through files in a shared folder: the server announces its port and records
 * requests there, and the test leaves the reply there. For a daemon that must be told its port,
 * take one from free_port, start a Child, then call wait_listening before connecting.
 */
#pragma once
// Real peers of the HTTP tests, all on loopback and stopped with the test:
// the python3 HTTP(S) server (http_peer.py), tinyproxy, dante and stunnel4,
// each a child process in its own process group.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace http_test {

inline bool have(const char* path) { return std::filesystem::exists(path); }

// Move-only owner of one process; a pid_ of -1 means it holds none.
class Child {
 public:
  Child() = default;
  // A failed start is not reported here: after a failed fork pid_ stays -1, and a program that
  // cannot be executed shows only as a child that exits with 127.
  explicit Child(std::vector<std::string> argv, const std::filesystem::path& log = "/dev/null") {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      // The kernel kills the child when the thread that forked it ends, so a crashed test leaves
      // no server behind. The setting survives execv.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      FILE* out = std::fopen(log.c_str(), "a");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
      // would run and flush a second time.
      _exit(127);
    }
    // Set on both sides of the fork: whichever runs first, the group exists before stop() signals
    // it.
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  // Stops the process held so far, then empties the source so that its destructor does not kill
  // the one just taken over.
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Child() { stop(); }
  // Signals the whole group, so helpers the server started end too, then blocks until the child
  // itself is reaped. A second call does nothing.
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// A port that was free a moment ago (for daemons that need one in advance).
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel choose one, which getsockname then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits until something accepts on address:port (127.0.0.1 or ::1).
inline bool wait_listening(int port, const std::string& address = "127.0.0.1",
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // A colon occurs in IPv6 addresses only, never in dotted IPv4 ones.
  const bool v6 = address.find(':') != std::string::npos;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// python3 http_peer.py in its own folder; TLS when cert and key are given.
class HttpPeer {
 public:
  explicit HttpPeer(const std::filesystem::path& cert = {}, const std::filesystem::path& key = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/http_peer.py",
                                  dir_.path().string()};
    if (!cert.empty()) {
      argv.push_back(cert.string());
      argv.push_back(key.string());
    }
    child_ = Child(argv, dir_ / "server.log");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(dir_ / "port"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_ = std::atoi(test_support::read_file(dir_ / "port").c_str());
  }
  int port() const { return port_; }
  const test_support::TempDir& dir() const { return dir_; }
  std::string url(const std::string& scheme, const std::string& path, const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  // Reads the record from the start on each call, so the list grows over the peer's life; with no
  // file yet it is empty.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The reply stays in place until the next call, so set it before sending the request it is meant
  // for.
  void set_reply(const std::string& body, int status = 200) const {
    test_support::write_file(dir_ / "reply", body);
    test_support::write_file(dir_ / "reply_status", std::to_string(status));
  }

 private:
  // Declared before child_, so the server is stopped before its folder object is destroyed.
  test_support::TempDir dir_;
  Child child_;
  int port_ = 0;
};

}  // namespace http_test
