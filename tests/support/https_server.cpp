/*
 * Provides an HTTPS server on the real port 443 for tests, with a certificate authority made on
 * the spot. A test first enters a network namespace of its own, where that port cannot clash with
 * the host's, then creates the certificates, then starts the server with them. Failures come back
 * as text, through the why argument or the server's error_, and no exception is thrown for them
 * here.
 */
#include "tests/support/https_server.hpp"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "libs/platform/process_runner.hpp"

namespace updater_test {

bool enter_private_network(std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("cannot create a network namespace: ") + std::strerror(errno);
    return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    why = std::string("no socket: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that the write below adds to them instead of clearing the
  // rest.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  // The && chain skips the second ioctl after a failed first one, so errno belongs to the call
  // that failed; it is read before close can change it.
  if (!ok) why = std::string("cannot bring loopback up: ") + std::strerror(errno);
  ::close(s);
  return ok;
}

// Fills in the paths of out before any file is made, so after a failure they may name files that
// do not exist. The name is a file prefix, which lets several authorities share one folder: "a"
// gives a-ca.pem and a-leaf.pem.
bool make_test_ca(const std::string& dir, const std::string& name, TestCa& out, std::string& why) {
  sys::RealProcessRunner runner;
  auto ossl = [&](std::vector<std::string> args) {
    auto r = runner.run({"/usr/bin/openssl", std::move(args), std::nullopt});
    if (!r) {
      why = r.error().message;
      return false;
    }
    if (!r->status.success()) {
      why = "openssl: " + r->stderr_bytes;
      return false;
    }
    return true;
  };
  std::string base = dir + "/" + name;
  out.ca_cert = base + "-ca.pem";
  out.leaf_cert = base + "-leaf.pem";
  out.leaf_key = base + "-leaf.key";
  std::string ca_key = base + "-ca.key", csr = base + "-leaf.csr", ext = base + "-leaf.ext";
  FILE* f = std::fopen(ext.c_str(), "w");
  if (!f) {
    why = "cannot write the extension file";
    return false;
  }
  std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", f);
  std::fclose(f);
  // Each step needs the files of the one before: a self-signed authority, a leaf key with its
  // request, then the signature over that request. The && stops at the first failure, and -nodes
  // leaves the keys without a passphrase, so nothing prompts.
  return ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
               "-out", out.ca_cert, "-days", "2", "-subj", "/CN=" + name + " test CA"}) &&
         ossl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.leaf_key,
               "-out", csr, "-subj", "/CN=localhost"}) &&
         ossl({"x509", "-req", "-in", csr, "-CA", out.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
               out.leaf_cert, "-days", "2", "-extfile", ext});
}

HttpsServer::HttpsServer(const test_support::TempDir& dir, const TestCa& ca, const std::string& body, int plain_port) {
  std::string body_file = (dir / "served-body").string();
  test_support::write_file(body_file, body);
  std::string ready = (dir / "server-ready").string();
  sys::RealProcessRunner runner;
  auto pid = runner.start_detached("/usr/bin/python3", {std::string(HTTPS_SERVER_SCRIPT), ca.leaf_cert, ca.leaf_key,
                                                        "443", body_file, ready, std::to_string(plain_port)});
  if (!pid) {
    error_ = pid.error().message;
    return;
  }
  pid_ = *pid;
  // Waits about 5 seconds at most, 500 rounds of 10 ms, for the ready file, and looks for an early
  // exit in each round.
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the process, so its number may be reused and the destructor
      // must not signal it.
      pid_ = -1;
      error_ = "the test server ended early";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After a time-out pid_ is kept, so the destructor still ends the slow server.
  ready_ = std::filesystem::exists(ready);
  if (!ready_) error_ = "the test server did not come up";
}

HttpsServer::~HttpsServer() {
  // The guard matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace updater_test
