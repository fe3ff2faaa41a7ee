// The image download against a loopback HTTPS server on port 443 of a
// network namespace of the test's own, through the real blocking client.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/tls/backend.hpp"
#include "src/updater/http_download.hpp"
#include "tests/src/updater/fakes.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace http = libquillmar::zebs_http::http_client;
using libquillmar::updater::AutoUpdater;

namespace {

std::string random_body(std::size_t size) {
  std::mt19937 gen(1234);
  std::string body(size, '\0');
  for (auto& c : body) c = static_cast<char>(gen());
  return body;
}

std::string release(const std::string& tag) { return "https://localhost/quillmar/quillmar/releases/tag/" + tag; }
std::string image_url(const std::string& tag) {
  return "https://localhost/quillmar/quillmar/releases/download/" + tag + "/quillmar-" + tag + "-aarch64.dmg";
}

// A network of our own, a CA the client trusts, a server and an updater whose
// allow-listed host is "localhost".
struct HttpsWorld {
  test_support::TempDir root;
  updater_test::TestCa trusted;
  updater_test::TestCa foreign;
  std::string body = random_body(300000);
  std::unique_ptr<updater_test::HttpsServer> server;
  std::optional<zeb_common::tls::OpenSslBackend> builtin, system;
  zeb_common::tls::TlsCache cache{[](const std::string&) { return std::string(); }};
  http::HeartbeatLogCounters counters;
  std::unique_ptr<http::HttpClients> clients;
  updater_test::FakeClock clock;
  updater_test::FakeSleeper sleeper{clock};
  sys::RealProcessRunner runner;
  libquillmar::updater::UpdaterSystem system_paths;
  std::string skip;
  bool privileged = false;  // the skip is for want of a network namespace

  // serve_foreign: the server's certificate comes from a CA the client does not trust.
  explicit HttpsWorld(bool serve_foreign = false, int plain_port = 0) {
    if (!updater_test::enter_private_network(skip)) {
      privileged = true;
      return;
    }
    if (!updater_test::make_test_ca(root.path().string(), "trusted", trusted, skip)) return;
    if (!updater_test::make_test_ca(root.path().string(), "foreign", foreign, skip)) return;
    server = std::make_unique<updater_test::HttpsServer>(root, serve_foreign ? foreign : trusted, body, plain_port);
    if (!server->ready()) {
      skip = "the loopback HTTPS server did not start: " + server->error();
      return;
    }
    zeb_common::verifier::TrustSources only_test_ca;
    only_test_ca.ssl_cert_file = trusted.ca_cert;
    only_test_ca.system_file = trusted.ca_cert;
    builtin.emplace(zeb_common::tls::OpenSslBackend::builtin(only_test_ca));
    system.emplace(zeb_common::tls::OpenSslBackend::system(only_test_ca));
    http::HttpClientEnv env;
    env.get_socks = [] { return std::optional<zeb_common::config::Socks5Server>(); };
    env.backend = [this](zeb_common::tls::TlsType t) -> const zeb_common::tls::TlsBackend* {
      if (t == zeb_common::tls::TlsType::BuiltinTls) return &*builtin;
      if (t == zeb_common::tls::TlsType::NativeTls) return &*system;
      return nullptr;
    };
    env.tls_cache = &cache;
    env.counters = &counters;
    env.now = [] { return std::chrono::steady_clock::now(); };
    clients = std::make_unique<http::HttpClients>(env);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "var");
    system_paths.tmp_dir = (root / "tmp").string();
    system_paths.lock_file = (root / "var/quillmar-update.lock").string();
    system_paths.failure_marker = (root / "var/.quillmarupdate_failed").string();
    system_paths.root_uid = ::geteuid();
    system_paths.code_host = "localhost";
  }

  AutoUpdater updater() {
    libquillmar::updater::UpdaterServices s;
    s.download_client = [this](const std::string& url, const libquillmar::updater::DownloadBounds& bounds) {
      return libquillmar::updater::image_download_client(*clients, cache, url, bounds);
    };
    return AutoUpdater(s, system_paths, clock, sleeper, runner);
  }

  // A whole update cycle that finds `release_url` announced; an image that
  // arrives would be handed to an installation step that only counts it.
  AutoUpdater cycle_updater(const std::string& release_url) {
    libquillmar::updater::UpdaterServices s;
    s.get_option = [](const std::string& key) { return key == "allow-auto-update" ? "Y" : ""; };
    s.app_name = [] { return std::string("Quillmar"); };
    s.check_software_update = [] { return sys::Result<void>(); };
    s.software_update_url = [release_url] { return release_url; };
    s.no_active_sessions = [] { return true; };
    s.download_client = [this](const std::string& url, const libquillmar::updater::DownloadBounds& bounds) {
      return libquillmar::updater::image_download_client(*clients, cache, url, bounds);
    };
    s.install_dmg_update = [this](const std::string&, const std::string&) {
      ++installs;
      return sys::Result<void>();
    };
    return AutoUpdater(s, system_paths, clock, sleeper, runner);
  }
  int installs = 0;

  std::vector<fs::path> download_dirs() const {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(root / "tmp")) dirs.push_back(e.path());
    return dirs;
  }
};

#define SKIP_WITHOUT_WORLD(w)            \
  if ((w).privileged) {                  \
    QM_SKIP_WITHOUT_PRIVILEGE((w).skip); \
  }                                      \
  if (!(w).skip.empty()) GTEST_SKIP() << (w).skip

}  // namespace

TEST(DownloadHttps, ImageArrivesByteIdenticalInAPrivateDirectory) {
  HttpsWorld w;
  SKIP_WITHOUT_WORLD(w);
  auto updater = w.updater();
  zeb_common::log::Capture capture;
  auto got = updater.download_update_dmg(release("1.5.1"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->version, "1.5.1");
  EXPECT_EQ(fs::path(got->file_path).filename(), "quillmar-1.5.1-aarch64.dmg");
  EXPECT_TRUE(test_support::read_file(got->file_path) == w.body) << "the image differs from what was served";
  struct stat st {};
  ASSERT_EQ(::lstat(got->directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(capture.contains("[root-update] New version: 1.5.1, downloading from " + image_url("1.5.1")));
  EXPECT_TRUE(capture.contains("[root-update] Downloaded to " + got->file_path));
  // The verified back-end is remembered for the host, never accept-invalid.
  EXPECT_EQ(w.cache.accept_invalid_cache().get("localhost"), false);
}

TEST(DownloadHttps, FailedStatusesAndACutBodyRemoveTheDirectory) {
  HttpsWorld w;
  SKIP_WITHOUT_WORLD(w);
  struct Case {
    const char* tag;
    std::string error_prefix;
  } cases[] = {
      {"missing", "[root-update] Failed to download: 404 Not Found"},
      {"odd", "[root-update] Failed to download: 599 <unknown status code>"},
      {"cut", "response body from " + image_url("cut") + " broke off: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto updater = w.updater();
    auto got = updater.download_update_dmg(release(c.tag));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(c.error_prefix)) << got.error().message;
    if (std::string(c.tag) != "cut") {
      EXPECT_EQ(got.error().message, c.error_prefix);
    }
    EXPECT_TRUE(w.download_dirs().empty()) << ::testing::PrintToString(w.download_dirs());
  }
}

TEST(DownloadHttps, UntrustedCertificateIsNeverAccepted) {
  HttpsWorld w(/*serve_foreign=*/true);
  SKIP_WITHOUT_WORLD(w);
  auto updater = w.updater();
  auto got = updater.download_update_dmg(release("1.5.1"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("request to " + image_url("1.5.1") + " could not be sent: "))
      << got.error().message;
  EXPECT_FALSE(w.cache.accept_invalid_cache().get("localhost").value_or(false));
  // A send failure leaves the (empty) directory to the stale sweep.
  auto dirs = w.download_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dirs[0]));
}

TEST(DownloadHttps, RedirectsStayOnHttps) {
  HttpsWorld w(false, 8080);
  SKIP_WITHOUT_WORLD(w);
  // "hopN" answers N+1 redirects in a row before the image; the plain-HTTP
  // trap on 8080 would serve the image too, so following it would succeed.
  struct Case {
    const char* tag;
    bool followed;
    std::string error_prefix;
  } cases[] = {
      {"hop0", true, ""},
      {"hop3", true, ""},
      {"hop4", true, ""},
      {"hop5", false, "request to " + image_url("hop5") + " was redirected too often: "},
      {"hop9", false, "request to " + image_url("hop9") + " was redirected too often: "},
      {"to-http", false, "request to " + image_url("to-http") + " could not be built: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto updater = w.updater();
    auto got = updater.download_update_dmg(release(c.tag));
    if (c.followed) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(test_support::read_file(got->file_path) == w.body) << "the image differs from what was served";
    } else {
      ASSERT_FALSE(got) << "followed to " << got->file_path;
      EXPECT_TRUE(got.error().message.starts_with(c.error_prefix)) << got.error().message;
    }
  }
}

// A server that keeps the answer coming a few bytes a second never trips the
// stall bound; the overall bounds of the probe and of the image end the cycle
// (the server would trickle for a minute).
TEST(DownloadHttps, TricklingServerEndsTheCycleWithinTheBounds) {
  using namespace std::chrono_literals;
  struct Case {
    const char* tag;
    std::string error_prefix;
    std::chrono::seconds least;  // what the bounds add up to
  } cases[] = {
      {"trickle-body", "response body from " + image_url("trickle-body") + " broke off: Operation timed out after ",
       2s},
      // Both probe attempts (built-in, then system TLS) and the GET.
      {"trickle-head", "request to " + image_url("trickle-head") + " could not be sent: Operation timed out after ",
       4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // A world each: a probe that succeeded would leave the TLS choice
    // remembered, and the next cycle would not probe at all.
    HttpsWorld w;
    SKIP_WITHOUT_WORLD(w);
    w.system_paths.download_bounds = {.probe = 1s, .image = 2s};
    auto updater = w.cycle_updater(release(c.tag));
    const auto started = std::chrono::steady_clock::now();
    auto end = updater.run_update_cycle();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().message.starts_with(c.error_prefix)) << end.error();
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.least + 20s);
    EXPECT_EQ(w.installs, 0);
  }
}
