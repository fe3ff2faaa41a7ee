#pragma once
// A loopback HTTPS server on port 443 of a network namespace of the test's
// own, with a certificate for "localhost" from a test CA.
#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace updater_test {

// Moves the calling process into a fresh network namespace with loopback up;
// false (with the reason) when the system does not allow it.
bool enter_private_network(std::string& why);

struct TestCa {
  std::string ca_cert;    // PEM of the CA the client is told to trust
  std::string leaf_cert;  // for localhost and 127.0.0.1
  std::string leaf_key;
};

// Makes a CA and a leaf under `dir` with openssl; false with the reason.
bool make_test_ca(const std::string& dir, const std::string& name, TestCa& out, std::string& why);

class HttpsServer {
 public:
  // Starts https_server.py on 127.0.0.1:443 serving `body`; plain_port > 0
  // also opens the plain-HTTP trap a redirect may point at.
  HttpsServer(const test_support::TempDir& dir, const TestCa& ca, const std::string& body, int plain_port = 0);
  ~HttpsServer();
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
};

}  // namespace updater_test
