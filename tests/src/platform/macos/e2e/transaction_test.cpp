// The rendered update script run for real by /bin/bash inside the sandbox:
// an installed old bundle with its daemon, agents and a user application, a
// staged new bundle, and one run of the transaction per row.
//
// The daemon of both bundles is the built service itself (its plist mode
// writes the plists, its daemon mode serves the protected endpoint); only
// the agent and the user application are the stand-in of tests/support/sandbox. A
// new daemon that keeps dying is the real one killed by the fake launchd's
// crash_loop knob; three rows keep the stand-in as the new bundle's daemon,
// for faults the real one has no way to play: a plist mode that fails or
// hangs, and a daemon that runs but never creates its socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/macos/update_script.hpp"
#include "src/resources.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/sandbox/sandbox.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace macos = libquillmar::platform::macos;
using sandbox::ALICE;
using sandbox::BOB;
using sandbox::WHEEL_GID;
using sandbox::stock::AGENT_LABEL;
using sandbox::stock::AGENT_PLIST;
using sandbox::stock::APP;
using sandbox::stock::DAEMON_LABEL;
using sandbox::stock::DAEMON_PLIST;
using sandbox::stock::DAEMON_SOCKET;
using sandbox::stock::MARKER;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr auto SCRIPT_DEADLINE = std::chrono::seconds(500);
#else
constexpr auto SCRIPT_DEADLINE = std::chrono::seconds(250);
#endif

std::string agent_socket(std::uint32_t uid) { return "/tmp/Quillmar-" + std::to_string(uid) + "/ipc"; }

// One entry per path below a bundle: what "restored byte for byte" compares.
struct Node {
  ino_t inode;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  std::string content;  // file bytes or link target
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

Tree snapshot(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return;
    Node n{st.st_ino, st.st_mode, st.st_uid, st.st_gid, {}};
    if (S_ISREG(st.st_mode)) {
      // One bulk read: a character-wise copy of a sanitizer-built executable
      // (some 190 MB) took most of a minute per snapshot.
      std::ifstream in(p, std::ios::binary);
      n.content.resize(static_cast<std::size_t>(st.st_size));
      in.read(n.content.data(), static_cast<std::streamsize>(n.content.size()));
      n.content.resize(static_cast<std::size_t>(in.gcount()));
    } else if (S_ISLNK(st.st_mode)) {
      n.content = fs::read_symlink(p, ec).string();
    }
    tree[p.lexically_relative(root).string()] = n;
  };
  add(root);
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    add(it->path());
  }
  return tree;
}

// Present only in a new bundle whose daemon the fake launchd keeps killing.
constexpr const char* CRASH_FLAG = "/Applications/Quillmar.app/Contents/Resources/daemon-crashes";

struct BundleLayout {
  std::string version;
  std::string conf;  // extra standin.conf lines
  uid_t owner = 0;
  gid_t group = WHEEL_GID;
  bool with_service = true;
  bool standin_daemon = false;  // the stand-in instead of the built service
};

class Transaction : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto why = sandbox::Sandbox::unavailable()) {
      QM_SKIP_WITHOUT_PRIVILEGE("sandbox unavailable: " << *why);
    }
    // Loop devices are a host resource that even a privileged run may lack.
    if (options_.ext4_root) {
      if (auto why = sandbox::Sandbox::ext4_root_unavailable())
        GTEST_SKIP() << "no file system that gives inode numbers out again: " << *why;
    }
    auto started = sandbox::Sandbox::start(options_);
    ASSERT_TRUE(started.has_value()) << started.error();
    box_ = std::move(*started);
  }

  sandbox::Sandbox& box() { return *box_; }

  void make_bundle(const std::string& inside, const BundleLayout& layout) {
    const fs::path root = box().host_path(inside);
    fs::create_directories(root / "Contents/MacOS");
    fs::create_directories(root / "Contents/Resources/nested");
    if (layout.with_service)
      fs::copy_file(layout.standin_daemon ? SANDBOX_APP : SANDBOX_SERVICE, root / "Contents/MacOS/service");
    fs::copy_file(SANDBOX_APP, root / "Contents/MacOS/Quillmar");
    box().write(inside + "/Contents/Info.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
                    layout.version + "</string>\n</dict>\n</plist>\n");
    box().write(inside + "/Contents/Resources/standin.conf", "version=" + layout.version + "\n" + layout.conf);
    box().write(inside + "/Contents/Resources/nested/payload.bin",
                "payload of " + layout.version + std::string(1, '\0') + "\x01\xff");
    chmod((root / "Contents/Resources/nested/payload.bin").c_str(), 0664);
    chmod((root / "Contents/Resources/nested").c_str(), 0775);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      ASSERT_EQ(lchown(it->path().c_str(), layout.owner, layout.group), 0);
    }
    ASSERT_EQ(lchown(root.c_str(), layout.owner, layout.group), 0);
  }

  std::string must_run(const std::vector<std::string>& argv) {
    auto r = box().run(argv);
    EXPECT_EQ(r.rc, 0) << argv.back() << ": " << r.err;
    return r.out;
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  std::optional<int> job_pid(const std::string& domain, const std::string& label) {
    for (const auto& j : box().jobs()) {
      if (j["domain"] == domain && j["label"] == label && !j["pid"].is_null()) return j["pid"].get<int>();
    }
    return std::nullopt;
  }

  // The daemon job runs the service executable of `bundle` and its socket
  // takes connections.
  bool daemon_runs(const Tree& bundle) {
    auto pid = job_pid("system", DAEMON_LABEL);
    return pid && box().exe_inode(*pid) == bundle.at("Contents/MacOS/service").inode && box().connects(DAEMON_SOCKET);
  }

  // The agent job of the uid (the login window's for 0) runs the main
  // executable of `bundle` and answers a session query on its endpoint.
  bool agent_runs(std::uint32_t uid, const Tree& bundle) {
    auto pid = job_pid(uid == 0 ? "login/100007" : "gui/" + std::to_string(uid), AGENT_LABEL);
    return pid && box().exe_inode(*pid) == bundle.at("Contents/MacOS/Quillmar").inode &&
           box().query(agent_socket(uid), R"({"t":"HasNoActiveConns","c":null})") ==
               std::optional<std::string>(R"({"t":"HasNoActiveConns","c":true})");
  }

  // Installs the old version as a running system: daemon, one agent per uid
  // (gui sessions, or the login window for uid 0) and a user application of
  // alice when asked.
  void install_old(std::vector<std::uint32_t> uids, bool alice_app = true, nlohmann::json knobs = {}) {
    uids_ = uids;
    if (knobs.is_null()) knobs = nlohmann::json::object();
    if (uids != std::vector<std::uint32_t>{0}) knobs["gui_sessions"] = uids;
    if (!knobs.contains("login_asid")) knobs["login_asid"] = 100007;
    knobs_ = knobs;
    box().set_knobs(knobs_);
    make_bundle(APP, {.version = "1.0"});
    chmod(box().host_path(APP).c_str(), 0755);
    must_run({std::string(APP) + "/Contents/MacOS/service", "--write-plists"});
    ASSERT_EQ(box().launchctl({"bootstrap", "system", DAEMON_PLIST}).rc, 0);
    for (auto uid : uids) {
      if (uid == 0) {
        box().launchctl({"load", "-w", "-S", "LoginWindow", AGENT_PLIST});
      } else {
        ASSERT_EQ(box().launchctl({"bootstrap", "gui/" + std::to_string(uid), AGENT_PLIST}).rc, 0);
      }
    }
    if (alice_app) {
      sandbox::SpawnOptions o;
      o.uid = ALICE;
      auto pid = box().spawn({std::string(APP) + "/Contents/MacOS/Quillmar"}, o);
      ASSERT_TRUE(pid.has_value());
      old_app_pid_ = *pid;
    }
    old_tree_ = snapshot(box().host_path(APP));
    ASSERT_TRUE(eventually([&] { return daemon_runs(old_tree_); }))
        << box().jobs().dump() << "\n"
        << box().read("/var/log/quillmar_service.err") << box().read("/var/log/fake-launchd/launchd.log");
    for (auto uid : uids) {
      ASSERT_TRUE(eventually([&] { return agent_runs(uid, old_tree_); })) << uid;
    }
    old_daemon_pid_ = job_pid("system", DAEMON_LABEL).value_or(-1);
    old_daemon_plist_ = box().read(DAEMON_PLIST);
    old_agent_plist_ = box().read(AGENT_PLIST);
    old_plist_inodes_ = {snapshot(box().host_path(DAEMON_PLIST)).at(".").inode,
                         snapshot(box().host_path(AGENT_PLIST)).at(".").inode};
    ASSERT_FALSE(old_daemon_plist_.empty());
  }

  // The root temp dir as the installation step leaves it: the staged app,
  // the two plist backups and the rendered script.
  void stage_new(const BundleLayout& layout) {
    temp_dir_ = must_run({"/usr/bin/mktemp", "-d", "/tmp/.quillmarupdate-root-XXXXXX"});
    while (!temp_dir_.empty() && temp_dir_.back() == '\n') temp_dir_.pop_back();
    ASSERT_FALSE(temp_dir_.empty());
    chmod(box().host_path(temp_dir_).c_str(), 0700);
    make_bundle(temp_dir_ + "/Quillmar.app", layout);
    fs::copy_file(box().host_path(DAEMON_PLIST), box().host_path(temp_dir_ + "/daemon_plist.bak"));
    fs::copy_file(box().host_path(AGENT_PLIST), box().host_path(temp_dir_ + "/agent_plist.bak"));
    auto params = macos::derive_update_script_params("Quillmar", temp_dir_, uids_);
    auto text = macos::render_update_script(params);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    box().write(temp_dir_ + "/quillmar_update.sh", *text);
    chmod(box().host_path(temp_dir_ + "/quillmar_update.sh").c_str(), 0755);
  }

  // Starts the script as the installation step does: /bin/bash, detached, a
  // process group of its own, null stdio, the fixed environment.
  int start_script() {
    sandbox::SpawnOptions o;
    o.script = true;
    o.env = nlohmann::json{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LC_ALL", "C"}};
    o.stderr_path = "/sandbox/script.err";  // diagnostics only; the installer gives it /dev/null
    auto pid = box().spawn({"/bin/bash", temp_dir_ + "/quillmar_update.sh"}, o);
    EXPECT_TRUE(pid.has_value()) << pid.error();
    return pid.value_or(-1);
  }

  int run_script() {
    int pid = start_script();
    auto status = box().wait(pid, SCRIPT_DEADLINE);
    EXPECT_TRUE(status.has_value()) << "the script did not finish";
    return status.value_or(-1000);
  }

  std::string log() { return box().read(temp_dir_ + "/quillmar_root_update.log"); }

  // The staged bundle's daemon is killed by the fake launchd each time it
  // starts; the restored old one is not.
  void crash_new_daemon() {
    box().write(temp_dir_ + "/Quillmar.app/Contents/Resources/daemon-crashes", "");
    knobs_["crash_loop"] = {{DAEMON_LABEL, CRASH_FLAG}};
    box().set_knobs(knobs_);
  }

  std::vector<sandbox::Process> user_apps() {
    std::vector<sandbox::Process> out;
    for (auto& p : box().processes()) {
      if (p.comm == "Quillmar" && p.args == std::string(APP) + "/Contents/MacOS/Quillmar") out.push_back(p);
    }
    return out;
  }

  // What every rollback that could restore leaves behind.
  void expect_restored(const std::string& abort_line) {
    const std::string text = log();
    if (!abort_line.empty()) {
      EXPECT_NE(text.find(abort_line + "\n"), std::string::npos) << text;
    }
    EXPECT_TRUE(text.ends_with("[root-update] Rollback daemon and agents verified healthy\n")) << text;
    EXPECT_TRUE(box().exists(MARKER));
    EXPECT_TRUE(snapshot(box().host_path(APP)) == old_tree_) << "old bundle not restored byte for byte";
    EXPECT_FALSE(box().exists(std::string(APP) + ".bak"));
    EXPECT_FALSE(box().exists(std::string(APP) + ".failed-update"));
    EXPECT_EQ(box().read(DAEMON_PLIST), old_daemon_plist_);
    EXPECT_EQ(box().read(AGENT_PLIST), old_agent_plist_);
    EXPECT_TRUE(daemon_runs(old_tree_));
    EXPECT_NE(job_pid("system", DAEMON_LABEL).value_or(-1), old_daemon_pid_);
    for (auto uid : uids_) EXPECT_TRUE(agent_runs(uid, old_tree_)) << uid;
    // The log stays for inspection; a user application that was stopped is
    // not relaunched (one stopped before the abort point keeps running).
    EXPECT_TRUE(box().exists(temp_dir_));
    for (const auto& app : user_apps()) EXPECT_EQ(app.pid, old_app_pid_);
    for (const auto& call : box().journal()) EXPECT_NE(call["argv"][0], "asuser") << call.dump();
  }

  // The tool calls of the fakes and shims, one "tool args" line each, in
  // the order they ran.
  std::vector<std::string> tool_calls() {
    std::vector<std::string> lines;
    std::istringstream in(box().read("/var/log/fake-tools.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void happy_path();

  sandbox::Options options_;
  std::unique_ptr<sandbox::Sandbox> box_;
  std::vector<std::uint32_t> uids_;
  nlohmann::json knobs_;
  std::string temp_dir_;
  int old_daemon_pid_ = -1;
  int old_app_pid_ = -1;
  std::pair<ino_t, ino_t> old_plist_inodes_;
  std::string old_daemon_plist_;
  std::string old_agent_plist_;
  Tree old_tree_;
};

bool has_acl(const fs::path& p) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::lgetxattr(p.c_str(), name, nullptr, 0) >= 0) return true;
  }
  return false;
}

// The image as an ordinary user left it: alice's files and link, 0664 and 0775
// modes, and ACLs that let bob write.
void Transaction::happy_path() {
  install_old({ALICE, BOB});
  ASSERT_EQ(user_apps().size(), 1u);
  const int old_alice_agent = job_pid("gui/501", AGENT_LABEL).value_or(-1);
  const int old_bob_agent = job_pid("gui/502", AGENT_LABEL).value_or(-1);
  stage_new({.version = "2.0", .owner = ALICE, .group = ALICE});
  for (const char* p : {"/Quillmar.app/Contents/MacOS/service", "/Quillmar.app/Contents/Resources/nested"}) {
    must_run({"/usr/bin/setfacl", "-m", "u:502:rwx", temp_dir_ + p});
    ASSERT_TRUE(has_acl(box().host_path(temp_dir_ + p))) << p;
  }
  must_run({"/usr/bin/setfacl", "-d", "-m", "u:502:rwx", temp_dir_ + "/Quillmar.app/Contents/Resources/nested"});
  const fs::path alias = box().host_path(temp_dir_ + "/Quillmar.app/Contents/Resources/alias");
  fs::create_symlink("nested/payload.bin", alias);
  ASSERT_EQ(::lchown(alias.c_str(), ALICE, ALICE), 0);
  const Tree staged = snapshot(box().host_path(temp_dir_ + "/Quillmar.app"));
  // A copy of the application outside /Applications is none of the
  // script's business, even with --server.
  make_bundle("/Users/alice/Quillmar.app",
              {.version = "0.9", .conf = "agent=no-socket\n", .owner = ALICE, .group = ALICE, .standin_daemon = true});
  sandbox::SpawnOptions as_alice;
  as_alice.uid = ALICE;
  const int outside =
      box().spawn({"/Users/alice/Quillmar.app/Contents/MacOS/Quillmar", "--server"}, as_alice).value_or(-1);

  EXPECT_EQ(run_script(), 0) << log() << box().read("/var/log/fake-tools.log") << box().read("/sandbox/script.err");

  // Hardened on the copy in the root-only temp dir, all of it before the
  // move; nothing is changed in /Applications.
  const auto calls = tool_calls();
  auto index_of = [&](const std::string& line) {
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), line) - calls.begin());
  };
  const std::string copy = temp_dir_ + "/staged.app";
  const std::vector<std::string> in_order{
      "chown -R -h root:wheel " + copy, "chmod -R -N " + copy,
      "chmod -R go-w " + copy,          "chmod 755 " + copy + "/Contents/MacOS/Quillmar",
      "mv " + copy + " " + APP,
  };
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    ASSERT_LT(index_of(in_order[i]), calls.size()) << in_order[i];
    if (i > 0) {
      EXPECT_LT(index_of(in_order[i - 1]), index_of(in_order[i])) << in_order[i];
    }
  }
  for (const auto& call : calls) {
    if (call.starts_with("chown ") || call.starts_with("chmod ")) {
      EXPECT_EQ(call.find(APP), std::string::npos) << call;
    }
  }

  EXPECT_FALSE(box().exists(temp_dir_)) << "the root temp dir, log included, must be gone";
  EXPECT_FALSE(box().exists(std::string(APP) + ".bak"));
  EXPECT_FALSE(box().exists(MARKER));
  const Tree now = snapshot(box().host_path(APP));
  ASSERT_EQ(now.size(), staged.size());
  for (const auto& [path, node] : now) {
    ASSERT_TRUE(staged.contains(path)) << path;
    EXPECT_EQ(node.content, staged.at(path).content) << path;
    EXPECT_EQ(node.uid, 0u) << path;
    EXPECT_EQ(node.gid, WHEEL_GID) << path;
    // A link's own mode means nothing (Linux shows every link as 0777).
    if (!S_ISLNK(node.mode)) {
      EXPECT_EQ(node.mode & (S_IWGRP | S_IWOTH), 0u) << path;
    }
    EXPECT_FALSE(has_acl(box().host_path(std::string(APP) + "/" + path))) << path;
  }
  for (const char* p : {"", "Contents", "Contents/MacOS", "Contents/MacOS/service", "Contents/MacOS/Quillmar"}) {
    EXPECT_EQ(now.at(p == std::string() ? "." : p).mode & 07777, 0755u) << p;
  }
  // The plists were written anew, by the new executable's plist mode.
  EXPECT_NE(snapshot(box().host_path(DAEMON_PLIST)).at(".").inode, old_plist_inodes_.first);
  EXPECT_NE(snapshot(box().host_path(AGENT_PLIST)).at(".").inode, old_plist_inodes_.second);
  EXPECT_EQ(box().read(DAEMON_PLIST), *libquillmar::resources::find("daemon.plist"));
  EXPECT_EQ(box().read(AGENT_PLIST), *libquillmar::resources::find("agent.plist"));
  EXPECT_EQ(box().read("/var/log/fake-tools.log").find("PlistBuddy"), std::string::npos);
  // Daemon and agents run the new code under new pids.
  auto daemon_pid = job_pid("system", DAEMON_LABEL);
  ASSERT_TRUE(daemon_pid.has_value());
  EXPECT_NE(*daemon_pid, old_daemon_pid_);
  EXPECT_TRUE(daemon_runs(now));
  EXPECT_NE(now.at("Contents/MacOS/service").inode, old_tree_.at("Contents/MacOS/service").inode);
  for (auto [uid, old_pid] : {std::pair{ALICE, old_alice_agent}, std::pair{BOB, old_bob_agent}}) {
    auto pid = job_pid("gui/" + std::to_string(uid), AGENT_LABEL);
    ASSERT_TRUE(pid.has_value()) << uid;
    EXPECT_NE(*pid, old_pid);
    EXPECT_TRUE(agent_runs(uid, now)) << uid;
  }
  // alice had the application open, bob did not.
  ASSERT_TRUE(eventually([&] { return !user_apps().empty(); }, std::chrono::seconds(5)));
  auto apps = user_apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].uid, ALICE);
  bool relaunch_for_alice = false;
  for (const auto& call : box().journal()) {
    if (call["argv"][0] == "asuser") {
      EXPECT_EQ(call["argv"][1], "501") << call.dump();
      relaunch_for_alice = true;
    }
  }
  EXPECT_TRUE(relaunch_for_alice);
  EXPECT_TRUE(box().signal(outside, 0)) << "the copy outside /Applications was killed";
}

TEST_F(Transaction, HappyPathSwapsHardensRestartsAndRelaunchesOnlyWhereAnAppRan) { happy_path(); }

// ext4 gives the inode number of an unlinked socket to the next one made: the
// new daemon's and agents' sockets must count as new all the same.
class TransactionOnExt4 : public Transaction {
 public:
  TransactionOnExt4() { options_.ext4_root = true; }
};

TEST_F(TransactionOnExt4, HappyPathSwapsHardensRestartsAndRelaunchesOnlyWhereAnAppRan) { happy_path(); }

}  // namespace

namespace {

// One abort point of the transaction, and how to provoke it.
struct AbortRow {
  std::string name;
  std::string line;  // the abort's log line; empty for a SIGTERM
  std::string conf;  // the new bundle's stand-in behaviour
  std::function<void(Transaction&, const std::string& temp_dir)> arrange = {};
  std::function<void(Transaction&)> before_checks = {};
  bool with_service = true;
  std::vector<std::uint32_t> uids = {ALICE, BOB};
  bool staged_left = false;     // something stays at <temp_dir>/staged.app
  bool standin_daemon = false;  // the new bundle's daemon is the stand-in
};

void PrintTo(const AbortRow& row, std::ostream* os) { *os << row.name; }

class Abort : public Transaction, public ::testing::WithParamInterface<AbortRow> {
 public:
  void run_row(const AbortRow& row);
};

const std::string RESPAWNER_PLIST =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>Label</key>\n\t<string>test.respawner</string>\n"
    "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/Applications/Quillmar.app/Contents/MacOS/Quillmar</"
    "string>\n\t</array>\n"
    "\t<key>KeepAlive</key>\n\t<true/>\n\t<key>ThrottleInterval</key>\n\t<integer>0</integer>\n"
    "</dict>\n</plist>\n";

}  // namespace

void Abort::run_row(const AbortRow& row) {
  install_old(row.uids, row.uids != std::vector<std::uint32_t>{0});
  stage_new({.version = "2.0",
             .conf = row.conf,
             .owner = ALICE,
             .group = ALICE,
             .with_service = row.with_service,
             .standin_daemon = row.standin_daemon});
  if (row.arrange) row.arrange(*this, temp_dir_);

  const int status = run_script();

  EXPECT_NE(status, 0);
  if (row.before_checks) row.before_checks(*this);
  expect_restored(row.line);
  // A copy made for the swap never survives an abort; what stood in its way
  // is left alone.
  EXPECT_EQ(box().exists(temp_dir_ + "/staged.app"), row.staged_left);
}

TEST_P(Abort, RollsBackToTheOldBundleDaemonAndAgents) { run_row(GetParam()); }

// Runs the last hardening step with a hook that undoes part of it on the copy
// in the temp dir; the check before the move must catch it.
std::function<void(Transaction&, const std::string&)> spoil_after_hardening(const std::string& command) {
  return [command](Transaction& t, const std::string&) {
    t.box().write("/sandbox/faults/chmod.hook",
                  "copy=${2%/Contents/MacOS/Quillmar}\nreal=/usr/lib/quillmar-sandbox/real\n" + command + "\n");
    t.box().add_fault("chmod", "hook", "755 */staged.app/Contents/MacOS/Quillmar");
  };
}

const AbortRow ABORT_ROWS[] = {
    AbortRow{.name = "old_agent_not_running",
             .line = "[root-update] old LaunchAgent readiness check failed before shutdown",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   ASSERT_EQ(t.box().launchctl({"bootout", "gui/502/com.fenwold.Quillmar_server"}).rc, 0);
                 }},
    AbortRow{.name = "gui_process_keeps_coming_back",
             .line = "[root-update] Quillmar GUI process did not stop before bundle swap",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().write("/sandbox/respawner.plist", RESPAWNER_PLIST);
                   ASSERT_EQ(t.box().launchctl({"bootstrap", "gui/501", "/sandbox/respawner.plist"}).rc, 0);
                 },
             .before_checks =
                 [](Transaction& t) {
                   EXPECT_EQ(t.box().launchctl({"bootout", "gui/501/test.respawner"}).rc, 0);
                 }},
    AbortRow{.name = "old_agent_respawns_after_bootout",
             .line = "[root-update] old LaunchAgent did not stop before bundle swap",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.knobs_["respawn_after_bootout"] = {{AGENT_LABEL, 2}};
                   t.box().set_knobs(t.knobs_);
                 }},
    AbortRow{.name = "staged_path_is_a_directory",
             .line = "[root-update] staged bundle path already exists, aborting",
             .arrange = [](Transaction& t,
                           const std::string& dir) { fs::create_directory(t.box().host_path(dir + "/staged.app")); },
             .staged_left = true},
    AbortRow{.name = "staged_path_is_a_dangling_link",
             .line = "[root-update] staged bundle path already exists, aborting",
             .arrange =
                 [](Transaction& t, const std::string& dir) {
                   fs::create_symlink("/nowhere", t.box().host_path(dir + "/staged.app"));
                 },
             .staged_left = true},
    AbortRow{.name = "ditto_fails",
             .line = "[root-update] ditto failed, aborting update",
             .arrange = [](Transaction& t, const std::string&) { t.box().add_fault("ditto", "fail", "*"); }},
    AbortRow{.name = "staged_bundle_lacks_the_service",
             .line = "[root-update] staged bundle validation failed, aborting",
             .with_service = false},
    AbortRow{.name = "backup_move_fails",
             .line = "[root-update] backup mv failed, aborting",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().add_fault("mv", "fail", "/Applications/Quillmar.app /Applications/Quillmar.app.bak");
                 }},
    AbortRow{.name = "replacement_move_fails",
             .line = "[root-update] replacement mv failed, restoring backup",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().add_fault("mv", "fail", "*/staged.app /Applications/Quillmar.app");
                 },
             .staged_left = true},
    AbortRow{
        .name = "recursive_chown_fails",
        .line = "[root-update] chown failed, restoring backup",
        .arrange = [](Transaction& t,
                      const std::string&) { t.box().add_fault("chown", "fail", "-R -h root:wheel */staged.app"); }},
    AbortRow{.name = "acl_removal_fails",
             .line = "[root-update] chown failed, restoring backup",
             .arrange = [](Transaction& t,
                           const std::string&) { t.box().add_fault("chmod", "fail", "-R -N */staged.app"); }},
    AbortRow{.name = "recursive_chmod_fails",
             .line = "[root-update] chown failed, restoring backup",
             .arrange = [](Transaction& t,
                           const std::string&) { t.box().add_fault("chmod", "fail", "-R go-w */staged.app"); }},
    AbortRow{.name = "hardening_of_the_service_fails",
             .line = "[root-update] hardening failed, restoring backup",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().add_fault("chmod", "fail", "755 */staged.app/Contents/MacOS/service");
                 }},
    AbortRow{.name = "staged_entry_still_foreign_owned_at_the_check",
             .line = "[root-update] staged bundle is not root-owned and write-protected, aborting",
             .arrange = spoil_after_hardening("\"$real/chown\" 501 \"$copy/Contents/Resources/nested/payload.bin\"")},
    AbortRow{.name = "staged_entry_still_group_writable_at_the_check",
             .line = "[root-update] staged bundle is not root-owned and write-protected, aborting",
             .arrange = spoil_after_hardening("\"$real/chmod\" g+w \"$copy/Contents/Resources/nested\"")},
    AbortRow{.name = "new_binary_fails_to_write_plists",
             .line = "[root-update] CRITICAL: new binary failed to write plists\n"
                     "Failed to write plists: stand-in told to fail",
             .conf = "write-plists=fail\n",
             .standin_daemon = true},
    AbortRow{.name = "new_binary_hangs_writing_plists",
             .line = "[root-update] CRITICAL: new binary failed to write plists",
             .conf = "write-plists=hang\n",
             .standin_daemon = true},
    AbortRow{.name = "daemon_reload_fails",
             .line = "[root-update] CRITICAL: daemon reload failed, restoring backup",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().add_fault("launchctl", "fail@1", std::string("load -w ") + DAEMON_PLIST);
                   t.box().add_fault("launchctl", "fail@1", std::string("bootstrap system ") + DAEMON_PLIST);
                 }},
    AbortRow{.name = "new_daemon_keeps_exiting",
             .line = "[root-update] CRITICAL: daemon failed readiness check, restoring",
             .arrange = [](Transaction& t, const std::string&) { t.crash_new_daemon(); }},
    AbortRow{.name = "new_daemon_runs_but_never_creates_its_socket",
             .line = "[root-update] CRITICAL: daemon failed readiness check, restoring",
             .conf = "daemon=no-socket\n",
             .standin_daemon = true},
    AbortRow{.name = "new_agent_never_creates_its_socket",
             .line = "[root-update] CRITICAL: agent bootstrap failed, rolling back",
             .conf = "agent=no-socket\n"},
    AbortRow{.name = "new_agent_keeps_exiting",
             .line = "[root-update] CRITICAL: agent bootstrap failed, rolling back",
             .conf = "agent=exit\n"},
    AbortRow{.name = "daemon_restarts_before_commit",
             .line = "[root-update] CRITICAL: daemon or agent stopped before commit, restoring",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().add_fault("launchctl", std::string("kill=") + DAEMON_LABEL + "@1", "bootstrap gui/502 *");
                 }},
    AbortRow{.name = "login_window_agent_never_creates_its_socket",
             .line = "[root-update] CRITICAL: agent bootstrap failed, rolling back",
             .conf = "agent=no-socket\n",
             .uids = {0}},
    AbortRow{.name = "sigterm_before_anything_stopped",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().add_fault("launchctl", "term@1", std::string("print system/") + DAEMON_LABEL);
                 }},
    AbortRow{.name = "sigterm_while_the_daemon_stops",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().add_fault("launchctl", "term@1", std::string("bootout system/") + DAEMON_LABEL);
                 }},
    AbortRow{.name = "sigterm_right_after_the_swap",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().add_fault("mv", "term", "*/staged.app /Applications/Quillmar.app");
                 }},
    // The copy is hardened before the move: a signal then leaves it in the
    // root-only temp dir, which stays for inspection and the stale sweep.
    AbortRow{.name = "sigterm_while_hardening",
             .arrange = [](Transaction& t, const std::string&) { t.box().add_fault("xattr", "term", "*"); },
             .staged_left = true},
    AbortRow{.name = "sigterm_after_the_new_daemon_is_loaded",
             .arrange =
                 [](Transaction& t, const std::string&) {
                   t.box().add_fault("launchctl", "term@1", std::string("load -w ") + DAEMON_PLIST);
                 }},
};

std::string row_name(const ::testing::TestParamInfo<AbortRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryAbortPoint, Abort, ::testing::ValuesIn(ABORT_ROWS), row_name);

// The rows whose outcome hangs on telling a new socket from a stale one, on a
// file system that gives the freed inode number of a socket out again.
class AbortOnExt4 : public Abort {
 public:
  AbortOnExt4() { options_.ext4_root = true; }
};

TEST_P(AbortOnExt4, RollsBackToTheOldBundleDaemonAndAgents) { run_row(GetParam()); }

std::vector<AbortRow> socket_rows() {
  std::vector<AbortRow> rows;
  for (const auto& row : ABORT_ROWS) {
    if (row.name.find("never_creates_its_socket") != std::string::npos || row.name == "daemon_restarts_before_commit")
      rows.push_back(row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(SocketRows, AbortOnExt4, ::testing::ValuesIn(socket_rows()), row_name);

namespace {

class PreexistingBackup : public Transaction, public ::testing::WithParamInterface<std::string> {};

}  // namespace

// Whatever stands at ".bak" right before the move is never moved into or
// over: the transaction fails into the rollback and leaves it alone.
TEST_P(PreexistingBackup, FailsIntoTheRollbackAndLeavesItAlone) {
  install_old({ALICE});
  stage_new({.version = "2.0", .owner = ALICE, .group = ALICE});
  const fs::path bak = box().host_path(std::string(APP) + ".bak");
  if (GetParam() == "file") test_support::write_file(bak, "someone's file");
  if (GetParam() == "dangling_link") fs::create_symlink("/nowhere", bak);
  if (GetParam() == "link_to_a_directory") fs::create_directory_symlink("/Users/alice", bak);
  if (GetParam() == "directory") fs::create_directory(bak);
  const Tree before = snapshot(bak);

  EXPECT_EQ(run_script(), 1);

  EXPECT_TRUE(snapshot(bak) == before);
  fs::remove(bak);  // what expect_restored looks at besides
  expect_restored("[root-update] backup mv failed, aborting");
  EXPECT_FALSE(box().exists(temp_dir_ + "/staged.app"));
}

INSTANTIATE_TEST_SUITE_P(AtTheBackupPath, PreexistingBackup,
                         ::testing::Values("file", "dangling_link", "link_to_a_directory", "directory"));

namespace {

// A rollback that cannot restore everything: its own CRITICAL lines, the
// marker, and the paths a person has to inspect left in place.
struct RollbackFailureRow {
  std::string name;
  std::vector<std::string> lines;
  std::function<void(Transaction&)> arrange;
  std::function<void(Transaction&)> check;
};

void PrintTo(const RollbackFailureRow& row, std::ostream* os) { *os << row.name; }

class RollbackFailure : public Transaction, public ::testing::WithParamInterface<RollbackFailureRow> {};

// The new bundle is in place and the old one at ".bak" when this fails; the
// rollback's own load of the old daemon goes through.
void fail_new_daemon_reload(Transaction& t) {
  t.box().add_fault("launchctl", "fail@1", std::string("load -w ") + DAEMON_PLIST);
  t.box().add_fault("launchctl", "fail@1", std::string("bootstrap system ") + DAEMON_PLIST);
}

}  // namespace

TEST_P(RollbackFailure, EndsCriticalWithTheMarkerTouched) {
  const auto& row = GetParam();
  install_old({ALICE});
  stage_new({.version = "2.0", .owner = ALICE, .group = ALICE});
  row.arrange(*this);

  EXPECT_EQ(run_script(), 1);

  const std::string text = log();
  for (const auto& line : row.lines) EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  EXPECT_TRUE(text.ends_with("[root-update] CRITICAL: rollback restoration failed\n")) << text;
  EXPECT_TRUE(box().exists(MARKER) || row.name == "marker_cannot_be_touched");
  EXPECT_TRUE(box().exists(temp_dir_));
  row.check(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RollbackFailure,
    ::testing::Values(
        RollbackFailureRow{
            .name = "failed_update_path_already_taken",
            .lines = {"[root-update] CRITICAL: daemon reload failed, restoring backup",
                      "[root-update] CRITICAL: could not vacate failed bundle safely"},
            .arrange =
                [](Transaction& t) {
                  test_support::write_file(t.box().host_path(std::string(APP) + ".failed-update/left"), "earlier");
                  fail_new_daemon_reload(t);
                },
            .check =
                [](Transaction& t) {
                  // Nothing is moved: the new bundle stays, the backup and the
                  // earlier leftovers too.
                  EXPECT_EQ(t.box().read(std::string(APP) + ".failed-update/left"), "earlier");
                  EXPECT_TRUE(snapshot(t.box().host_path(std::string(APP) + ".bak")) == t.old_tree_);
                  EXPECT_NE(t.box().read(std::string(APP) + "/Contents/Resources/standin.conf").find("version=2.0"),
                            std::string::npos);
                }},
        RollbackFailureRow{.name = "backup_gone",
                           .lines = {"[root-update] CRITICAL: daemon reload failed, restoring backup",
                                     "[root-update] CRITICAL: valid application backup is unavailable"},
                           .arrange =
                               [](Transaction& t) {
                                 t.box().write("/sandbox/faults/mv.hook", "rm -rf /Applications/Quillmar.app.bak\n");
                                 t.box().add_fault("mv", "hook", "*/staged.app /Applications/Quillmar.app");
                                 fail_new_daemon_reload(t);
                               },
                           .check =
                               [](Transaction& t) {
                                 EXPECT_FALSE(t.box().exists(std::string(APP) + ".bak"));
                                 EXPECT_FALSE(t.box().exists(std::string(APP) + ".failed-update"));
                                 EXPECT_TRUE(t.box().exists(std::string(APP) + "/Contents/MacOS/service"));
                               }},
        RollbackFailureRow{.name = "plist_backup_cannot_be_copied_back",
                           .lines = {"[root-update] CRITICAL: daemon reload failed, restoring backup"},
                           .arrange =
                               [](Transaction& t) {
                                 fail_new_daemon_reload(t);
                                 t.box().add_fault("cp", "fail", std::string("*/daemon_plist.bak ") + DAEMON_PLIST);
                               },
                           .check =
                               [](Transaction& t) {
                                 // The bundle itself is back in place all the same.
                                 EXPECT_TRUE(snapshot(t.box().host_path(APP)) == t.old_tree_);
                                 EXPECT_FALSE(t.box().exists(std::string(APP) + ".bak"));
                               }},
        RollbackFailureRow{.name = "marker_cannot_be_touched",
                           .lines = {"[root-update] CRITICAL: daemon failed readiness check, restoring"},
                           .arrange =
                               [](Transaction& t) {
                                 t.box().add_fault("touch", "fail", MARKER);
                                 t.crash_new_daemon();
                               },
                           .check =
                               [](Transaction& t) {
                                 EXPECT_FALSE(t.box().exists(MARKER));
                                 EXPECT_TRUE(snapshot(t.box().host_path(APP)) == t.old_tree_);
                                 EXPECT_TRUE(t.daemon_runs(t.old_tree_));
                               }},
        RollbackFailureRow{.name = "old_daemon_ignores_bootout",
                           .lines = {"[root-update] daemon did not stop before bundle swap"},
                           .arrange =
                               [](Transaction& t) {
                                 t.knobs_["ignore_bootout"] = {DAEMON_LABEL};
                                 t.box().set_knobs(t.knobs_);
                               },
                           .check =
                               [](Transaction& t) {
                                 // Never swapped: the old bundle stays where it is.
                                 EXPECT_TRUE(snapshot(t.box().host_path(APP)) == t.old_tree_);
                                 EXPECT_FALSE(t.box().exists(std::string(APP) + ".bak"));
                                 EXPECT_EQ(t.job_pid("system", DAEMON_LABEL).value_or(-1), t.old_daemon_pid_);
                               }},
        RollbackFailureRow{.name = "old_agent_ignores_bootout",
                           .lines = {"[root-update] old LaunchAgent did not stop before bundle swap"},
                           .arrange =
                               [](Transaction& t) {
                                 t.knobs_["ignore_bootout"] = {AGENT_LABEL};
                                 t.box().set_knobs(t.knobs_);
                               },
                           .check =
                               [](Transaction& t) {
                                 EXPECT_TRUE(snapshot(t.box().host_path(APP)) == t.old_tree_);
                                 EXPECT_FALSE(t.box().exists(std::string(APP) + ".bak"));
                               }}),
    [](const ::testing::TestParamInfo<RollbackFailureRow>& info) { return info.param.name; });

namespace {

struct LoginWindowRow {
  std::string name;
  bool hide_asid;
};

void PrintTo(const LoginWindowRow& row, std::ostream* os) { *os << row.name; }

class LoginWindow : public Transaction, public ::testing::WithParamInterface<LoginWindowRow> {};

}  // namespace

// Nobody logged in: the agent runs as root in the login window's session,
// found as the root --server process and removed through every domain that
// may hold it; nothing is relaunched.
TEST_P(LoginWindow, UpdatesTheLoginWindowAgent) {
  install_old({0}, false, {{"login_asid", 100007}, {"hide_asid", GetParam().hide_asid}});
  const auto old_agent = job_pid("login/100007", AGENT_LABEL);
  ASSERT_TRUE(old_agent.has_value());
  stage_new({.version = "2.0", .owner = ALICE, .group = ALICE});

  EXPECT_EQ(run_script(), 0) << log();

  EXPECT_FALSE(box().exists(temp_dir_));
  EXPECT_FALSE(box().exists(MARKER));
  auto agent = job_pid("login/100007", AGENT_LABEL);
  ASSERT_TRUE(agent.has_value());
  EXPECT_NE(*agent, *old_agent);
  const Tree now = snapshot(box().host_path(APP));
  EXPECT_TRUE(agent_runs(0, now));
  EXPECT_TRUE(daemon_runs(now));
  EXPECT_EQ(now.at("Contents/Resources/standin.conf").content, "version=2.0\n");
  bool login_bootout = false;
  bool load_login_window = false;
  for (const auto& call : box().journal()) {
    const std::string first = call["argv"][0];
    EXPECT_NE(first, "asuser");
    for (const auto& word : call["argv"]) EXPECT_FALSE(word.get<std::string>().starts_with("gui/")) << call.dump();
    if (call["argv"] == nlohmann::json{"bootout", std::string("login/100007/") + AGENT_LABEL}) login_bootout = true;
    if (call["argv"] == nlohmann::json{"load", "-w", "-S", "LoginWindow", AGENT_PLIST}) load_login_window = true;
  }
  EXPECT_EQ(login_bootout, !GetParam().hide_asid);
  EXPECT_TRUE(load_login_window);
  EXPECT_TRUE(user_apps().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, LoginWindow,
                         ::testing::Values(LoginWindowRow{"with_asid", false},
                                           LoginWindowRow{"without_asid_line", true}),
                         [](const ::testing::TestParamInfo<LoginWindowRow>& info) { return info.param.name; });

// A new daemon that comes up late, but within the wait, is accepted.
TEST_F(Transaction, NewDaemonStartingLateStillCommits) {
  install_old({ALICE});
  knobs_["start_delay"] = {{DAEMON_LABEL, 8}};
  box().set_knobs(knobs_);
  stage_new({.version = "2.0", .owner = ALICE, .group = ALICE});
  EXPECT_EQ(run_script(), 0) << log();
  EXPECT_FALSE(box().exists(temp_dir_));
  EXPECT_TRUE(daemon_runs(snapshot(box().host_path(APP))));
  EXPECT_EQ(box().read(std::string(APP) + "/Contents/Resources/standin.conf"), "version=2.0\n");
}
