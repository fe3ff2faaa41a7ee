// The update end to end inside the sandbox: an installed, signed old release
// with its daemon and alice's agent running, a disk image of the new release
// made and signed here. Two forms: one updater cycle run by a driver
// (driver.cpp) that downloads, mounts, copies, walks, checks the signer and
// the version, writes the script and starts it; and the built service's own
// updater thread doing the same against a loopback version service and
// download host. Either way the script then brings the new daemon up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/platform/code_signature.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/sandbox/sandbox.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using sandbox::ALICE;
using sandbox::WHEEL_GID;
using sandbox::stock::AGENT_LABEL;
using sandbox::stock::AGENT_PLIST;
using sandbox::stock::APP;
using sandbox::stock::DAEMON_LABEL;
using sandbox::stock::DAEMON_PLIST;
using sandbox::stock::DAEMON_SOCKET;
using sandbox::stock::MARKER;

namespace {

constexpr const char* RELEASE_URL = "https://downloads.example.net/quillmar/quillmar/releases/tag/2.0";
constexpr const char* IMAGE = "/sandbox/release.tar";
constexpr const char* DRIVER = "/sandbox/update_e2e_driver";

struct Seed {
  std::uint8_t bytes[32];
  explicit Seed(std::uint8_t fill) { std::fill(std::begin(bytes), std::end(bytes), fill); }
};
const Seed RELEASE_KEY(0x5a), OTHER_KEY(0xa5);

class UpdateEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto why = sandbox::Sandbox::unavailable()) {
      QM_SKIP_WITHOUT_PRIVILEGE("sandbox unavailable: " << *why);
    }
    auto started = sandbox::Sandbox::start(options());
    ASSERT_TRUE(started.has_value()) << started.error();
    box_ = std::move(*started);
    fs::copy_file(UPDATE_E2E_DRIVER, box().host_path(DRIVER));
    ::chmod(box().host_path(DRIVER).c_str(), 0755);
  }

  virtual sandbox::Options options() const { return {}; }

  sandbox::Sandbox& box() { return *box_; }

  // A signed (unless `key` is null) bundle of `version` whose agent and user
  // application are the stand-in and whose daemon is `daemon`: the stand-in
  // by default, or the built service.
  void make_bundle(const std::string& inside, const std::string& version, const Seed* key,
                   const char* daemon = SANDBOX_APP) {
    const fs::path root = box().host_path(inside);
    fs::create_directories(root / "Contents/MacOS");
    fs::create_directories(root / "Contents/Resources");
    fs::copy_file(daemon, root / "Contents/MacOS/service");
    fs::copy_file(SANDBOX_APP, root / "Contents/MacOS/Quillmar");
    box().write(inside + "/Contents/Info.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
                    version + "</string>\n</dict>\n</plist>\n");
    box().write(inside + "/Contents/Resources/standin.conf", "version=" + version + "\n");
    const fs::path fw = root / "Contents/Frameworks/Core.framework";
    fs::create_directories(fw / "Versions/A");
    box().write(inside + "/Contents/Frameworks/Core.framework/Versions/A/Core", "core " + version);
    fs::create_directory_symlink("A", fw / "Versions/Current");
    fs::create_symlink("Versions/Current/Core", fw / "Core");
    if (key) {
      auto r = sys::sign_bundle(root, key->bytes);
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }

  std::string must_run(const std::vector<std::string>& argv) {
    auto r = box().run(argv);
    EXPECT_EQ(r.rc, 0) << argv.front() << ": " << r.err;
    return r.out;
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
  }

  // The job runs executable `exe` of the installed bundle, that bundle is of
  // `version`, and the job's socket takes connections.
  bool installed_runs(const std::string& domain, const std::string& label, const std::string& exe,
                      const std::string& version, const std::string& socket) {
    std::optional<int> pid;
    for (const auto& j : box().jobs())
      if (j["domain"] == domain && j["label"] == label && !j["pid"].is_null()) pid = j["pid"].get<int>();
    if (!pid) return false;
    struct stat st {};
    const std::string path = box().host_path(std::string(APP) + "/Contents/MacOS/" + exe).string();
    if (::stat(path.c_str(), &st) != 0 || box().exe_inode(*pid) != st.st_ino) return false;
    const std::string plist = box().read(std::string(APP) + "/Contents/Info.plist");
    return plist.find("<string>" + version + "</string>") != std::string::npos && box().connects(socket);
  }
  bool daemon_is(const std::string& version) {
    return installed_runs("system", DAEMON_LABEL, "service", version, DAEMON_SOCKET);
  }
  bool agent_is(const std::string& version) {
    return installed_runs("gui/501", AGENT_LABEL, "Quillmar", version, "/tmp/Quillmar-501/ipc");
  }

  // The old release running: daemon, alice's agent, alice on the console.
  void install_old(const Seed* key, const char* daemon = SANDBOX_APP) {
    box().set_knobs({{"gui_sessions", {ALICE}}, {"login_asid", 100007}});
    box().write("/sandbox/who", "alice    console  Dec 21 18:00\n");
    must_run({"/usr/lib/quillmar-sandbox/real/chown", "501", "/dev/console"});
    make_bundle(APP, "1.0", key, daemon);
    must_run({std::string(APP) + "/Contents/MacOS/service", "--write-plists"});
    ASSERT_EQ(box().launchctl({"bootstrap", "system", DAEMON_PLIST}).rc, 0);
    ASSERT_EQ(box().launchctl({"bootstrap", "gui/501", AGENT_PLIST}).rc, 0);
    ASSERT_TRUE(eventually([&] { return daemon_is("1.0"); }, std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([&] { return agent_is("1.0"); }, std::chrono::seconds(20)));
  }

  void make_image(const std::string& version, const Seed* key, const char* daemon = SANDBOX_APP) {
    make_bundle("/sandbox/image-root/Quillmar.app", version, key, daemon);
    must_run({"/bin/tar", "-cf", IMAGE, "-C", "/sandbox/image-root", "Quillmar.app"});
    fs::remove_all(box().host_path("/sandbox/image-root"));
  }

  // Runs one updater cycle; returns its exit status and what it printed.
  std::pair<int, std::string> cycle(const std::string& out, bool hold = false) {
    sandbox::SpawnOptions o;
    o.stdout_path = out;
    o.stderr_path = out + ".err";
    std::vector<std::string> argv{DRIVER, RELEASE_URL, IMAGE};
    if (hold) argv.push_back("hold");
    auto pid = box().spawn(argv, o);
    EXPECT_TRUE(pid.has_value()) << pid.error();
    auto status = box().wait(pid.value_or(-1), std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value()) << "the updater cycle did not end";
    return {status.value_or(-1000), box().read(out)};
  }

  std::vector<std::string> update_dirs() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(box().host_path("/tmp"))) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".quillmar")) out.push_back(n);
    }
    return out;
  }

  // A CA made here and a leaf certificate it signed for `names` (a
  // subjectAltName value): /sandbox/tls/{ca,leaf}.pem and leaf.key. Empty
  // when made; otherwise why not.
  std::optional<std::string> make_test_ca(const std::string& names) {
    box().write("/sandbox/tls/leaf.ext", "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              "/sandbox/tls/ca.key", "-out", "/sandbox/tls/ca.pem", "-days", "2", "-subj", "/CN=e2e test CA"},
             {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              "/sandbox/tls/leaf.key", "-out", "/sandbox/tls/leaf.csr", "-subj", "/CN=e2e test server"},
             {"x509", "-req", "-in", "/sandbox/tls/leaf.csr", "-CA", "/sandbox/tls/ca.pem", "-CAkey",
              "/sandbox/tls/ca.key", "-CAcreateserial", "-out", "/sandbox/tls/leaf.pem", "-days", "2", "-extfile",
              "/sandbox/tls/leaf.ext"}}) {
      std::vector<std::string> argv{"/usr/bin/openssl"};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = box().run(argv);
      if (r.rc != 0) return "openssl cannot make the test CA: " + r.err;
    }
    return std::nullopt;
  }

  std::unique_ptr<sandbox::Sandbox> box_;
};

TEST_F(UpdateEndToEnd, NewReleaseEndsUpRunningAndHealthy) {
  install_old(&RELEASE_KEY);
  make_image("2.0", &RELEASE_KEY);
  auto [rc, out] = cycle("/sandbox/cycle.out");
  ASSERT_EQ(rc, 0) << out << box().read("/sandbox/cycle.out.err");
  EXPECT_EQ(out, "handed over\n");

  // The script runs on after the cycle: wait for the new daemon and agent.
  ASSERT_TRUE(eventually([&] { return daemon_is("2.0"); }, std::chrono::seconds(90))) << box().jobs().dump();
  ASSERT_TRUE(eventually([&] { return agent_is("2.0"); }, std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([&] { return update_dirs().empty(); }, std::chrono::seconds(60)))
      << "the download, mount and root temp directories must all be gone";
  EXPECT_FALSE(box().exists(MARKER));
  EXPECT_FALSE(box().exists(std::string(APP) + ".bak"));
  EXPECT_EQ(box().read(std::string(APP) + "/Contents/Frameworks/Core.framework/Versions/A/Core"), "core 2.0");
  struct stat st {};
  ASSERT_EQ(::stat(box().host_path(std::string(APP) + "/Contents/MacOS/service").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, WHEEL_GID);
  // The installed release still names its signer after the transaction
  // changed owners and modes, so the next update can be checked.
  auto signer = sys::verified_signer(box().host_path(APP));
  ASSERT_TRUE(signer.has_value()) << signer.error().message;
}

TEST_F(UpdateEndToEnd, RefusedImagesLeaveTheOldReleaseRunning) {
  struct Row {
    const char* name;
    const Seed* installed_key;
    const Seed* image_key;
    std::string version;
    std::string error_start;
  };
  const Row rows[] = {
      {"other signer", &RELEASE_KEY, &OTHER_KEY, "2.0",
       "error: [root-update] update bundle is not signed by the installed application's signer: "},
      {"unsigned image", &RELEASE_KEY, nullptr, "2.0", "error: [root-update] update bundle signature is invalid: "},
      {"unsigned installation", nullptr, &RELEASE_KEY, "2.0",
       "error: [root-update] installed application has no valid signature, refusing every update: "},
      {"version mismatch", &RELEASE_KEY, &RELEASE_KEY, "2.1",
       "error: [root-update] staged bundle version mismatch: expected 2.0, found 2.1"},
  };
  bool first = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!first) {
      // A fresh machine per row.
      box_.reset();
      SetUp();
    }
    first = false;
    install_old(row.installed_key);
    make_image(row.version, row.image_key);
    auto [rc, out] = cycle("/sandbox/cycle.out");
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(out.starts_with(row.error_start)) << out;
    EXPECT_TRUE(update_dirs().empty()) << "nothing left in /tmp";
    EXPECT_TRUE(daemon_is("1.0"));
    EXPECT_EQ(box().read(std::string(APP) + "/Contents/Resources/standin.conf"), "version=1.0\n");
  }
}

TEST_F(UpdateEndToEnd, SecondUpdaterIsBlockedByTheLockWhileTheFirstRuns) {
  install_old(&RELEASE_KEY);
  make_image("2.0", &RELEASE_KEY);
  sandbox::SpawnOptions o;
  o.stdout_path = "/sandbox/first.out";
  auto first = box().spawn({DRIVER, RELEASE_URL, IMAGE, "hold"}, o);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(eventually([&] { return box().exists("/sandbox/holding"); }, std::chrono::seconds(30)))
      << "the first cycle never reached the installation step";

  auto [rc, out] = cycle("/sandbox/second.out");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "error: [root-update] another update is already running\n");

  box().write("/sandbox/release", "");
  auto status = box().wait(*first, std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(box().read("/sandbox/first.out"), "error: held\n");
  // Once the first has let go, a cycle gets the lock again.
  fs::remove(box().host_path("/sandbox/holding"));
  auto [rc3, out3] = cycle("/sandbox/third.out", true);
  EXPECT_EQ(out3, "error: held\n");
  struct stat st {};
  ASSERT_EQ(::lstat(box().host_path("/var/run/quillmar-update.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The download for real: the updater's HTTPS client fetches the image from a
// loopback server on port 443 (a network namespace of its own inside the
// sandbox) whose certificate comes from a CA made here and trusted alone.
TEST_F(UpdateEndToEnd, DownloadsOverHttpsAndInstalls) {
  install_old(&RELEASE_KEY);
  make_image("1.5.1", &RELEASE_KEY);
  if (auto why = make_test_ca("DNS:localhost,IP:127.0.0.1")) GTEST_SKIP() << *why;
  fs::copy_file(std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/https_server.py",
                box().host_path("/sandbox/https_server.py"));
  const std::string url = "https://localhost/quillmar/quillmar/releases/tag/1.5.1";
  const std::string shell =
      "ip link set lo up || exit 77\n"
      "/usr/bin/python3 /sandbox/https_server.py /sandbox/tls/leaf.pem /sandbox/tls/leaf.key 443 " +
      std::string(IMAGE) +
      " /sandbox/https.ready &\n"
      "server=$!\n"
      "n=0; while [ ! -e /sandbox/https.ready ] && [ $n -lt 2000000 ]; do n=$((n+1)); done\n"
      "rm -f " +
      IMAGE + ".unused\n" + DRIVER + " " + url +
      " /nonexistent https=/sandbox/tls/ca.pem\n"
      "rc=$?\nkill $server\nexit $rc\n";
  box().write("/sandbox/https-cycle.sh", shell);
  sandbox::SpawnOptions o;
  o.stdout_path = "/sandbox/https.out";
  o.stderr_path = "/sandbox/https.err";
  auto pid = box().spawn({"/usr/bin/unshare", "-n", "/bin/sh", "/sandbox/https-cycle.sh"}, o);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  auto status = box().wait(*pid, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the updater cycle did not end";
  if (*status == 77 || (*status != 0 && box().read("/sandbox/https.err").find("unshare") != std::string::npos)) {
    QM_SKIP_WITHOUT_PRIVILEGE("no private network inside the sandbox: " << box().read("/sandbox/https.err"));
  }
  ASSERT_EQ(*status, 0) << box().read("/sandbox/https.out") << box().read("/sandbox/https.err");
  EXPECT_EQ(box().read("/sandbox/https.out"), "handed over\n");
  ASSERT_TRUE(eventually([&] { return daemon_is("1.5.1"); }, std::chrono::seconds(90))) << box().jobs().dump();
  ASSERT_TRUE(eventually([&] { return update_dirs().empty(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(box().exists(MARKER));
}

// The service updating itself: the built service is the daemon of both
// releases, and its own updater thread does every step after its start
// delay: the session check with alice's agent, the lock, the version check
// at the maker's API, the download from the code-hosting host, the
// installation. Both hosts are one loopback HTTPS server in the sandbox's own
// network; the sandbox's /etc/hosts points their names there and its system
// trust store holds the test CA, so the service runs exactly as built.
class ServiceUpdatesItself : public UpdateEndToEnd {
 public:
  sandbox::Options options() const override {
    sandbox::Options o;
    o.private_network = true;
    return o;
  }

  void SetUp() override {
    if (auto why = sandbox::Sandbox::private_network_unavailable()) {
      QM_SKIP_WITHOUT_PRIVILEGE("sandbox unavailable: " << *why);
    }
    UpdateEndToEnd::SetUp();
  }

  // The root service's settings say that it may update itself.
  void allow_auto_update() {
    box().write("/var/root/Library/Preferences/com.fenwold.Quillmar/Quillmar2.toml",
                "[options]\nallow-auto-update = \"Y\"\n");
  }

  // Serves release `tag`, whose image must be made already.
  void serve_release(const std::string& tag) {
    if (auto why = make_test_ca("DNS:api.example.net,DNS:downloads.example.net")) GTEST_SKIP() << *why;
    box().write("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 api.example.net downloads.example.net\n");
    const std::string trust = "/etc/ssl/certs/ca-certificates.crt";
    box().write(trust, box().read(trust) + box().read("/sandbox/tls/ca.pem"));
    fs::copy_file(std::string(QUILLMAR_TEST_DIR) + "/release_server.py", box().host_path("/sandbox/release_server.py"));
    fs::create_directories(box().host_path("/sandbox/server"));
    sandbox::SpawnOptions o;
    o.stdout_path = "/sandbox/server.out";
    o.stderr_path = "/sandbox/server.err";
    auto pid = box().spawn({"/usr/bin/python3", "/sandbox/release_server.py", "/sandbox/tls/leaf.pem",
                            "/sandbox/tls/leaf.key", tag, IMAGE, "/sandbox/server"},
                           o);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    ASSERT_TRUE(eventually([&] { return box().exists("/sandbox/server/ready"); }, std::chrono::seconds(20)))
        << box().read("/sandbox/server.err");
  }

  // Everything the root service has logged so far.
  std::string service_log() {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(box().host_path("/var/root/Library/Logs/Quillmar"), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) all += test_support::read_file(it->path());
    return all;
  }

  bool logged(const std::string& line) { return service_log().find(line) != std::string::npos; }
};

TEST_F(ServiceUpdatesItself, ItsUpdaterThreadInstallsTheNewRelease) {
  allow_auto_update();
  make_image("1.5.1", &RELEASE_KEY, SANDBOX_SERVICE);
  serve_release("1.5.1");
  if (IsSkipped() || HasFatalFailure()) return;
  install_old(&RELEASE_KEY, SANDBOX_SERVICE);

  // The thread's start delay is 30 s of real time; then the cycle and the
  // transaction, which starts the new daemon and agent.
  ASSERT_TRUE(eventually([&] { return daemon_is("1.5.1") || logged("[root-update] Update check failed: "); },
                         std::chrono::seconds(240)));
  ASSERT_TRUE(daemon_is("1.5.1")) << service_log() << box().jobs().dump();
  ASSERT_TRUE(eventually([&] { return agent_is("1.5.1"); }, std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([&] { return update_dirs().empty(); }, std::chrono::seconds(60)))
      << "the download, mount and root temp directories must all be gone";
  EXPECT_FALSE(box().exists(MARKER));
  EXPECT_EQ(box().read(std::string(APP) + "/Contents/Frameworks/Core.framework/Versions/A/Core"), "core 1.5.1");

  const std::string log = service_log();
  for (const char* line :
       {"[root-update] Auto-update scheduler thread started.", "[root-update] Running scheduled update check...",
        "[root-update] New version: 1.5.1, downloading from "
        "https://downloads.example.net/quillmar/quillmar/releases/download/1.5.1/quillmar-1.5.1-aarch64.dmg",
        "[root-update] Downloaded to /tmp/.quillmardownload-"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // The version check described this machine in the fixed form.
  const std::string requests = box().read("/sandbox/server/version-requests");
  const std::string first = requests.substr(0, requests.find('\n'));
  ASSERT_TRUE(first.starts_with("application/json {")) << requests;
  auto body = nlohmann::ordered_json::parse(first.substr(first.find('{')), nullptr, false);
  ASSERT_TRUE(body.is_object()) << first;
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "os_version", "arch", "device_id", "typ"}));
  EXPECT_EQ(body.value("os", ""), "macos");
  EXPECT_TRUE(body["os_version"].is_string());
  EXPECT_EQ(body.value("arch", ""), "aarch64");
  EXPECT_EQ(body.value("typ", ""), "quillmar-client");
  // The fingerprint goes as its 96 byte values.
  const auto& id = body["device_id"];
  ASSERT_TRUE(id.is_array()) << first;
  EXPECT_EQ(id.size(), 96u);
  for (const auto& b : id) EXPECT_TRUE(b.is_number_unsigned() && b.get<unsigned>() <= 255) << b;
  EXPECT_NE(
      box()
          .read("/sandbox/server/image-requests")
          .find("GET downloads.example.net /quillmar/quillmar/releases/download/1.5.1/quillmar-1.5.1-aarch64.dmg"),
      std::string::npos);
}

TEST_F(ServiceUpdatesItself, ItsUpdaterThreadKeepsAwayWhileAnotherUpdateHoldsTheLock) {
  allow_auto_update();
  make_image("1.5.1", &RELEASE_KEY, SANDBOX_SERVICE);
  serve_release("1.5.1");
  if (IsSkipped() || HasFatalFailure()) return;
  // Another updater holds the machine-wide lock until told to let go.
  box().write("/sandbox/hold_lock.py",
              "import fcntl, os, time\n"
              "fd = os.open('/var/run/quillmar-update.lock', os.O_RDWR | os.O_CREAT, 0o600)\n"
              "fcntl.flock(fd, fcntl.LOCK_EX)\n"
              "open('/sandbox/locked', 'w').close()\n"
              "while not os.path.exists('/sandbox/unlock'):\n"
              "    time.sleep(0.05)\n");
  auto holder = box().spawn({"/usr/bin/python3", "/sandbox/hold_lock.py"});
  ASSERT_TRUE(holder.has_value()) << holder.error();
  ASSERT_TRUE(eventually([&] { return box().exists("/sandbox/locked"); }, std::chrono::seconds(20)));
  install_old(&RELEASE_KEY, SANDBOX_SERVICE);

  ASSERT_TRUE(eventually(
      [&] { return logged("[root-update] Update check failed: [root-update] another update is already running"); },
      std::chrono::seconds(180)))
      << service_log();
  // The lock comes before the version check: nothing was asked or fetched,
  // nothing was staged, the old release runs on.
  EXPECT_FALSE(box().exists("/sandbox/server/version-requests"));
  EXPECT_FALSE(box().exists("/sandbox/server/image-requests"));
  EXPECT_TRUE(update_dirs().empty());
  EXPECT_TRUE(daemon_is("1.0"));
  box().write("/sandbox/unlock", "");
}

}  // namespace
