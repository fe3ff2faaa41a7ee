#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/tls/backend.hpp"
#include "libs/zeb_common/src/verifier/anchors.hpp"
#include "libs/zeb_common/src/verifier/verifier.hpp"
#include "tests/libs/zeb_common/src/tls/tls_peer.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zeb_common;
using verifier::TrustSources;

namespace {

class TlsHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tls_test::have_cert_tools()) GTEST_SKIP() << "needs /usr/bin/openssl and python3-cryptography";
    ASSERT_TRUE(tls_test::make_certs(dir.path(), std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/make_certs.py"));
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  std::filesystem::path pem(const std::string& stem) const { return dir / (stem + ".pem"); }
  std::filesystem::path key(const std::string& stem) const { return dir / (stem + ".key"); }
  // Trust the test CA only, as SSL_CERT_FILE would.
  TrustSources test_ca() const {
    TrustSources s;
    s.ssl_cert_file = pem("ca").string();
    return s;
  }
  test_support::TempDir dir;
};

}  // namespace

TEST_F(TlsHandshake, BuiltinBackEndAgainstEachCertificate) {
  struct Row {
    const char* cert;
    const char* host;
    bool verified_ok;  // accept_invalid false
  };
  const Row rows[] = {
      {"good", "localhost", true},          {"good", "127.0.0.1", true},
      {"good", "other.example.net", false},  // name mismatch
      {"wrongname", "localhost", false},    {"expired", "localhost", false},
      {"self", "localhost", false},         {"self_ed25519", "localhost", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.cert) + " as " + row.host);
    tls_test::SServer server(pem(row.cert), key(row.cert));
    ASSERT_NE(server.port(), 0) << "openssl s_server did not start";
    for (bool accept_invalid : {false, true}) {
      auto config = verifier::build_tls_client_config(accept_invalid, test_ca());
      ASSERT_TRUE(config.has_value()) << config.error().message;
      auto r = tls_test::handshake(*config, server.port(), row.host);
      EXPECT_EQ(r.has_value(), accept_invalid || row.verified_ok)
          << "accept_invalid=" << accept_invalid << ": " << (r ? "connected" : r.error().message);
    }
  }
}

TEST_F(TlsHandshake, EnvironmentCertificatesReplaceTheSystemOnes) {
  tls_test::SServer server(pem("good"), key("good"));
  ASSERT_NE(server.port(), 0);
  // Without the test CA anywhere, the built-in back-end rejects the server.
  auto plain = verifier::build_tls_client_config(false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(tls_test::handshake(*plain, server.port(), "localhost").has_value());

  setenv("SSL_CERT_FILE", pem("ca").c_str(), 1);
  auto by_file = verifier::build_tls_client_config(false);
  ASSERT_TRUE(by_file.has_value());
  EXPECT_TRUE(tls_test::handshake(*by_file, server.port(), "localhost").has_value());
  // The process-wide built-in back-end reads the environment the same way;
  // the system back-end does not look at it.
  auto builtin = tls::tls_backend(tls::TlsType::BuiltinTls)->client_config(false);
  ASSERT_TRUE(builtin.has_value());
  EXPECT_TRUE(tls_test::handshake(*builtin, server.port(), "localhost").has_value());
  auto system = tls::tls_backend(tls::TlsType::NativeTls)->client_config(false);
  ASSERT_TRUE(system.has_value());
  EXPECT_FALSE(tls_test::handshake(*system, server.port(), "localhost").has_value());
  unsetenv("SSL_CERT_FILE");

  // A folder of PEM files works like the file.
  test_support::write_file(dir / "certs" / "ca.pem", test_support::read_file(pem("ca")));
  setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
  auto by_dir = verifier::build_tls_client_config(false);
  ASSERT_TRUE(by_dir.has_value());
  EXPECT_TRUE(tls_test::handshake(*by_dir, server.port(), "localhost").has_value());
}

TEST_F(TlsHandshake, SystemBackEndTrustsItsStore) {
  tls_test::SServer server(pem("good"), key("good"));
  ASSERT_NE(server.port(), 0);
  TrustSources store;
  store.system_file = pem("ca").string();
  auto trusting = tls::OpenSslBackend::system(store).client_config(false);
  ASSERT_TRUE(trusting.has_value());
  EXPECT_TRUE(tls_test::handshake(*trusting, server.port(), "localhost").has_value());
  // The environment never adds to the system back-end's store, while the
  // built-in back-end takes it from the same environment.
  setenv("SSL_CERT_FILE", pem("ca").c_str(), 1);
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  auto system_default = tls::OpenSslBackend::system().client_config(false);
  ASSERT_TRUE(system_default.has_value());
  EXPECT_FALSE(tls_test::handshake(*system_default, server.port(), "localhost").has_value());
  auto builtin = tls::OpenSslBackend::builtin().client_config(false);
  ASSERT_TRUE(builtin.has_value());
  EXPECT_TRUE(tls_test::handshake(*builtin, server.port(), "localhost").has_value());
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  auto accepting = tls::OpenSslBackend::system(TrustSources::system_only()).client_config(true);
  ASSERT_TRUE(accepting.has_value());
  EXPECT_TRUE(tls_test::handshake(*accepting, server.port(), "localhost").has_value());
}

TEST_F(TlsHandshake, UnverifiedSessionsLogAWarningNamingTheHost) {
  tls_test::SServer server(pem("self"), key("self"));
  ASSERT_NE(server.port(), 0);
  log::Capture capture;
  auto config = verifier::build_tls_client_config(true, test_ca());
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(tls_test::handshake(*config, server.port(), "localhost").has_value());
  EXPECT_EQ(capture.messages("zeb_common::verifier"),
            std::vector<std::string>{"accepting the TLS certificate of localhost without verification"});
  auto verified = verifier::build_tls_client_config(false, test_ca());
  ASSERT_TRUE(verified.has_value());
  capture.clear();
  EXPECT_FALSE(tls_test::handshake(*verified, server.port(), "localhost").has_value());
  EXPECT_TRUE(capture.messages("zeb_common::verifier").empty());
}

TEST(TlsTrust, LoadingErrorsAreLoggedAndTheBuiltInAnchorsStay) {
  test_support::TempDir dir;
  // One unreadable source and one file with a broken block before a good one.
  const auto& first = verifier::PUBLIC_TRUST_ANCHORS.front();
  test_support::write_file(dir / "mixed.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" +
                                                  std::string(first.pem));
  TrustSources sources;
  sources.ssl_cert_file = (dir / "missing.pem").string();
  sources.ssl_cert_dir = dir.path().string();
  auto loaded = verifier::load_native_certs(sources);
  EXPECT_EQ(loaded.certs.size(), 1u);
  ASSERT_EQ(loaded.errors.size(), 2u);
  EXPECT_NE(loaded.errors[0].find("missing.pem: cannot be read"), std::string::npos) << loaded.errors[0];
  EXPECT_NE(loaded.errors[1].find("mixed.pem: certificate 1 cannot be parsed"), std::string::npos) << loaded.errors[1];

  log::Capture capture;
  TrustSources nothing;
  nothing.ssl_cert_file = (dir / "missing.pem").string();
  auto config = verifier::build_tls_client_config(false, nothing);
  ASSERT_TRUE(config.has_value());
  auto warnings = capture.messages("zeb_common::verifier");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("native root CA certificate loading errors: [\"")) << warnings[0];

  // With nothing loaded from outside, every public root still verifies.
  X509_STORE* store = SSL_CTX_get_cert_store(config->ctx());
  for (std::size_t i : {std::size_t{0}, verifier::PUBLIC_TRUST_ANCHORS.size() / 2}) {
    const auto& anchor = verifier::PUBLIC_TRUST_ANCHORS[i];
    BIO* bio = BIO_new_mem_buf(anchor.pem.data(), static_cast<int>(anchor.pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << anchor.name;
    X509_STORE_CTX_free(ctx);
    X509_free(cert);
  }
}

TEST(TlsTrust, EveryBuiltInAnchorParses) {
  EXPECT_GT(verifier::PUBLIC_TRUST_ANCHORS.size(), 100u);
  EXPECT_EQ(verifier::public_anchor_certs().size(), verifier::PUBLIC_TRUST_ANCHORS.size());
}

// NoVerifier itself, not the session's skipped name check, lets an invalid
// certificate through: both contexts get sessions that check the name.
TEST_F(TlsHandshake, NoVerifierAcceptsWhatTheVerifyingSetUpRefuses) {
  for (const char* cert : {"self", "expired", "self_ed25519"}) {
    SCOPED_TRACE(cert);
    tls_test::SServer server(pem(cert), key(cert));
    ASSERT_NE(server.port(), 0);
    auto accepting = verifier::new_client_ctx();
    ASSERT_TRUE(accepting.has_value());
    ASSERT_TRUE(verifier::NoVerifier::install(accepting->get()).has_value());
    auto r = tls_test::handshake(verifier::TlsClientConfig(*accepting, false), server.port(), "localhost");
    EXPECT_TRUE(r.has_value()) << r.error();

    auto verifying = verifier::new_client_ctx();
    ASSERT_TRUE(verifying.has_value());
    ASSERT_TRUE(verifier::configure_verification(verifying->get(), false, verifier::public_anchor_certs(), test_ca())
                    .has_value());
    EXPECT_FALSE(tls_test::handshake(verifier::TlsClientConfig(*verifying, false), server.port(), "localhost"));
  }
}
