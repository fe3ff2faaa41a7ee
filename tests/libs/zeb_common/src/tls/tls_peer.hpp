#pragma once
// Test peers for TLS: certificates made by Debian's python3 `cryptography`
// (make_certs.py), an `openssl s_server` on a loopback port, and a blocking
// client handshake through one of our client configurations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/zeb_common/src/verifier/verifier.hpp"

namespace tls_test {

inline bool have_cert_tools() {
  return std::filesystem::exists("/usr/bin/openssl") && std::filesystem::exists("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") == 0;
}

// Writes ca, good, expired, wrongname, self and self_ed25519 (.pem/.key).
inline bool make_certs(const std::filesystem::path& dir, const std::string& script) {
  const std::string cmd = "/usr/bin/python3 " + script + " " + dir.string();
  return std::system(cmd.c_str()) == 0;
}

// `openssl s_server -www` on 127.0.0.1 with a kernel-chosen port.
class SServer {
 public:
  SServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      execl("/usr/bin/openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
            key.c_str(), "-www", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The first lines say "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string text;
    char buf[256];
    while (port_ == 0) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      auto at = text.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 17);
      }
    }
    output_fd_ = out[0];
  }
  ~SServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0) close(output_fd_);
  }
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int output_fd_ = -1;
};

// Connects to 127.0.0.1:port and completes a TLS handshake presenting `host`
// as the server name; then fetches one page to show data flows.
inline sys::Result<void> handshake(const zeb_common::verifier::TlsClientConfig& config, int port,
                                   const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return sys::fail("socket");
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return sys::fail("connect");
  }
  auto ssl = config.new_session(host);
  if (!ssl) {
    close(fd);
    return std::unexpected(ssl.error());
  }
  SSL_set_fd(ssl->get(), fd);
  sys::Result<void> result;
  if (SSL_connect(ssl->get()) != 1) {
    const long verify = SSL_get_verify_result(ssl->get());
    result = sys::fail(std::string("handshake failed: ") + X509_verify_cert_error_string(verify));
    ERR_clear_error();
  } else {
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    char buf[64];
    if (SSL_write(ssl->get(), req, sizeof req - 1) <= 0 || SSL_read(ssl->get(), buf, sizeof buf) <= 0) {
      result = sys::fail("no data after the handshake");
    }
    SSL_shutdown(ssl->get());
  }
  ssl->reset();
  close(fd);
  return result;
}

}  // namespace tls_test
