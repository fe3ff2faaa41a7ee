// One update cycle as the root service runs it, inside the sandbox: the
// real lock, stale-directory sweep, download directory, allowlist and
// installation step (real mktemp, hdiutil, ditto, PlistBuddy, chmod, bash at
// their system paths, the real signature check and script). Stood in for:
// the version check (the release URL is given), the image download (the
// file given is served as the response body) and the session check (the
// sandbox's stand-in agents do not speak the IPC protocol).
//
//   update_e2e_driver RELEASE_URL IMAGE_FILE [hold | https=CA_FILE]
// prints "handed over", "idle" or "error: <text>"; exit 0 only when handed
// over. With "hold" the installation step creates /sandbox/holding and waits
// for /sandbox/release instead of installing. With "https=CA_FILE" the image
// is downloaded for real by the updater's HTTPS client from the host
// "localhost", trusting only that CA (IMAGE_FILE is then unused).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "libs/zeb_common/src/tls/backend.hpp"
#include "src/platform/macos/gui_sessions.hpp"
#include "src/platform/macos/install_update.hpp"
#include "src/updater/http_download.hpp"
#include "src/updater/updater.hpp"

namespace fs = std::filesystem;
namespace updater = libquillmar::updater;
namespace macos = libquillmar::platform::macos;

namespace {

constexpr char CODE_HOST[] = "downloads.example.net";

class FileResponse final : public updater::DownloadResponse {
 public:
  explicit FileResponse(const std::string& path) : in_(path, std::ios::binary) {}
  int status() const override { return in_ ? 200 : 404; }
  sys::Result<std::size_t> read(char* buffer, std::size_t size) override {
    in_.read(buffer, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

class FileClient final : public updater::DownloadClient {
 public:
  explicit FileClient(std::string path) : path_(std::move(path)) {}
  std::expected<std::unique_ptr<updater::DownloadResponse>, updater::DownloadFailure> get(const std::string&) override {
    return std::make_unique<FileResponse>(path_);
  }

 private:
  std::string path_;
};

class NoSleep final : public updater::Sleeper {
 public:
  void sleep(std::chrono::nanoseconds) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: update_e2e_driver RELEASE_URL IMAGE_FILE [hold]\n", stderr);
    return 2;
  }
  const std::string release_url = argv[1];
  const std::string image_file = argv[2];
  const std::string mode = argc > 3 ? argv[3] : "";
  const bool hold = mode == "hold";
  const std::string ca_file = mode.starts_with("https=") ? mode.substr(6) : "";

  // The HTTPS clients of the service, trusting only the test CA.
  namespace http = libquillmar::zebs_http::http_client;
  std::optional<zeb_common::tls::OpenSslBackend> builtin, system_tls;
  zeb_common::tls::TlsCache cache{[](const std::string&) { return std::string(); }};
  http::HeartbeatLogCounters counters;
  std::unique_ptr<http::HttpClients> clients;
  if (!ca_file.empty()) {
    zeb_common::verifier::TrustSources only_test_ca;
    only_test_ca.ssl_cert_file = ca_file;
    only_test_ca.system_file = ca_file;
    builtin.emplace(zeb_common::tls::OpenSslBackend::builtin(only_test_ca));
    system_tls.emplace(zeb_common::tls::OpenSslBackend::system(only_test_ca));
    http::HttpClientEnv env;
    env.get_socks = [] { return std::optional<zeb_common::config::Socks5Server>(); };
    env.backend = [&](zeb_common::tls::TlsType t) -> const zeb_common::tls::TlsBackend* {
      if (t == zeb_common::tls::TlsType::BuiltinTls) return &*builtin;
      if (t == zeb_common::tls::TlsType::NativeTls) return &*system_tls;
      return nullptr;
    };
    env.tls_cache = &cache;
    env.counters = &counters;
    env.now = [] { return std::chrono::steady_clock::now(); };
    clients = std::make_unique<http::HttpClients>(env);
  }

  macos::InstallServices install;
  install.app_name = [] { return std::string("Quillmar"); };
  install.no_active_sessions = [] { return true; };
  install.gui_session_uids = [] { return macos::gui_session_uids(); };
  install.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  install.check_signature = [](const fs::path& staged, const fs::path& installed) {
    return ::sys::check_same_signer(staged, installed);
  };
  install.render_script = [](const macos::UpdateScriptParams& p) { return macos::render_update_script(p); };
  macos::DmgInstaller installer(std::move(install), {}, {}, ::sys::real_process_runner());

  updater::UpdaterServices s;
  s.get_option = [](const std::string& key) { return key == "allow-auto-update" ? std::string("Y") : std::string(); };
  s.app_name = [] { return std::string("Quillmar"); };
  s.check_software_update = []() -> sys::Result<void> { return {}; };
  s.software_update_url = [&] { return release_url; };
  s.no_active_sessions = [] { return true; };
  s.download_client = [&](const std::string& url,
                          const updater::DownloadBounds& bounds) -> std::unique_ptr<updater::DownloadClient> {
    if (clients) return updater::image_download_client(*clients, cache, url, bounds);
    return std::make_unique<FileClient>(image_file);
  };
  s.install_dmg_update = [&](const std::string& image, const std::string& version) -> sys::Result<void> {
    if (hold) {
      std::ofstream("/sandbox/holding") << getpid() << "\n";
      while (!fs::exists("/sandbox/release")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return sys::fail("held");
    }
    return installer.install_dmg_update(image, version);
  };
  updater::UpdaterSystem system;
  system.code_host = clients ? "localhost" : CODE_HOST;
  updater::RealClock clock;
  NoSleep sleeper;
  updater::AutoUpdater au(std::move(s), system, clock, sleeper, ::sys::real_process_runner());
  auto end = au.run_update_cycle();
  if (!end) {
    std::printf("error: %s\n", end.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", *end == updater::CycleEnd::HandedOver ? "handed over" : "idle");
  return *end == updater::CycleEnd::HandedOver ? 0 : 1;
}
