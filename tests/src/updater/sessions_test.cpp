/*
 * Checks the decision that no user session is in use, first for one user's endpoint and then
 * across all users, without real sockets or processes. A Peer describes how the far end behaves,
 * services_for turns it into callbacks for IpcSessionProbe, and those callbacks and FakeConnection
 * log what the probe did into Seen. The services hold references to the Installed, Peer and Seen
 * objects, so these must be declared before the probe and outlive it. The user loop is tested
 * separately with ScriptedProbe, which replaces the whole per-user check.
 */
#include "src/updater/sessions.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libquillmar::updater::EndpointServices;
using libquillmar::updater::IpcSessionProbe;
using libquillmar::updater::SessionCheck;
using libquillmar::updater::UserEndpointConnection;
using libquillmar::updater::UserSessionProbe;

namespace {

// The defaults describe a peer that passes every check and answers true, so each table row needs
// to spoil just one thing to show that this alone prevents confirmation.
struct Peer {
  bool connects = true;
  std::optional<std::uint32_t> euid = 501;
  std::optional<std::int64_t> pid = 777;
  bool exe_known = true;
  std::string exe;  // empty: the installed executable
  bool sends = true;
  // Empty stands for every outcome without a usable boolean: a reply without a value, another
  // message, a closed connection or a time-out.
  std::optional<bool> reply = true;
};

struct Seen {
  std::vector<std::string> connected;
  // The connect timeout is logged first and a reply timeout after it, which lets the test tell
  // them apart by position.
  std::vector<std::chrono::milliseconds> timeouts;
  std::vector<std::pair<std::string, std::string>> compared;
  bool queried = false;
};

class FakeConnection : public UserEndpointConnection {
 public:
  FakeConnection(const Peer& p, Seen& s) : p_(p), s_(s) {}
  std::optional<std::uint32_t> peer_euid() override { return p_.euid; }
  std::optional<std::int64_t> peer_pid() override { return p_.pid; }
  bool send_query() override {
    // Set before the result is returned, so a failed send still counts as an attempt to ask.
    s_.queried = true;
    return p_.sends;
  }
  std::optional<bool> read_reply(std::chrono::milliseconds timeout) override {
    s_.timeouts.push_back(timeout);
    return p_.reply;
  }

 private:
  // References, not copies: the connection reads the test's own Peer and writes to its Seen, so it
  // must not outlive them.
  const Peer& p_;
  Seen& s_;
};

struct Installed {
  test_support::TempDir apps;
  std::string real_exe;
  Installed() {
    // The expected path is a link, so the check must compare the resolved one.
    real_exe = (apps / "store" / "binary").string();
    test_support::write_file(real_exe, "exe");
    fs::create_directories(apps / "Quillmar.app/Contents/MacOS");
    fs::create_symlink(real_exe, apps / "Quillmar.app/Contents/MacOS/Quillmar");
  }
};

// The lambdas capture by reference, so the returned services are valid only while all three
// arguments live.
EndpointServices services_for(const Installed& inst, const Peer& peer, Seen& seen) {
  EndpointServices s;
  s.connect = [&](const std::string& path,
                  std::chrono::milliseconds timeout) -> sys::Result<std::unique_ptr<UserEndpointConnection>> {
    // Logged before the refusal below, so failed connections show up in Seen too.
    seen.connected.push_back(path);
    seen.timeouts.push_back(timeout);
    if (!peer.connects) return sys::fail("Connection refused");
    return std::make_unique<FakeConnection>(peer, seen);
  };
  s.peer_executable_path = [&](std::int64_t) -> sys::Result<std::string> {
    if (!peer.exe_known) return sys::fail("No such process");
    return peer.exe.empty() ? inst.real_exe : peer.exe;
  };
  // Plain text equality, with no resolving of links. The probe must therefore pass the resolved
  // path itself; the link's own path would never equal real_exe.
  s.same_executable_path = [&](const std::string& a, const std::string& b) {
    seen.compared.emplace_back(a, b);
    return a == b;
  };
  s.app_name = [] { return std::string("Quillmar"); };
  s.applications_dir = inst.apps.path().string();
  return s;
}

}  // namespace

TEST(IpcSessionProbe, OnlyAVerifiedPeerAnsweringTrueConfirms) {
  Installed inst;
  struct Case {
    const char* name;
    std::function<void(Peer&)> change;
    bool confirms;
    bool asked;  // whether the query was sent
  } cases[] = {
      {"verified peer answering true", [](Peer&) {}, true, true},
      {"answer false", [](Peer& p) { p.reply = false; }, false, true},
      {"answer without value, other variant, nothing or time-out", [](Peer& p) { p.reply.reset(); }, false, true},
      {"query cannot be sent", [](Peer& p) { p.sends = false; }, false, true},
      {"cannot connect", [](Peer& p) { p.connects = false; }, false, false},
      {"served by another uid", [](Peer& p) { p.euid = 502; }, false, false},
      {"served by root", [](Peer& p) { p.euid = 0; }, false, false},
      {"peer uid unreadable", [](Peer& p) { p.euid.reset(); }, false, false},
      {"peer pid unreadable", [](Peer& p) { p.pid.reset(); }, false, false},
      {"peer pid 0", [](Peer& p) { p.pid = 0; }, false, false},
      {"peer executable unknown", [](Peer& p) { p.exe_known = false; }, false, false},
      {"served by another executable", [](Peer& p) { p.exe = "/usr/bin/python3"; }, false, false},
  };
  // Each row gets a fresh Peer and Seen, while the installed tree is shared because no row
  // modifies it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    c.change(peer);
    Seen seen;
    IpcSessionProbe probe(services_for(inst, peer, seen));
    EXPECT_EQ(probe.confirms_no_active_conns(501, "/tmp/Quillmar-501/ipc"), c.confirms);
    EXPECT_EQ(seen.queried, c.asked);
    // Exactly one connection attempt, to the path given, even when it fails.
    ASSERT_EQ(seen.connected, std::vector<std::string>{"/tmp/Quillmar-501/ipc"});
    EXPECT_EQ(seen.timeouts.front(), 1000ms);
    // If no reply was read, back() is the same element as front(), so this adds something only for
    // rows that got as far as reading.
    if (c.asked) {
      EXPECT_EQ(seen.timeouts.back(), 1000ms);
    }
    // Rows refused before the executable comparison leave the list empty. Where a comparison took
    // place, its second argument must be the link's target, not the link.
    if (!seen.compared.empty()) {
      EXPECT_EQ(seen.compared.front().second, inst.real_exe);
    }
  }
}

TEST(IpcSessionProbe, MissingInstalledExecutableNeverConfirms) {
  Installed inst;
  // The link now dangles. The peer still reports the old real_exe path and would answer true, yet
  // without a resolvable expected path it must not even be asked.
  fs::remove(inst.real_exe);  // the expected path no longer resolves
  Peer peer;
  Seen seen;
  IpcSessionProbe probe(services_for(inst, peer, seen));
  EXPECT_FALSE(probe.confirms_no_active_conns(501, "/x/ipc"));
  EXPECT_FALSE(seen.queried);
}

namespace {
// Answers from a table and records the order of questions. Looking up an unlisted uid inserts
// false, so a user the test forgot to script counts as a refusal.
class ScriptedProbe : public UserSessionProbe {
 public:
  std::map<std::uint32_t, bool> answers;
  std::vector<std::pair<std::uint32_t, std::string>> asked;
  bool confirms_no_active_conns(std::uint32_t uid, const std::string& path) override {
    asked.emplace_back(uid, path);
    return answers[uid];
  }
};
}  // namespace

// User 501 refuses, so 502 must not be asked although it would confirm. The recorded paths also
// show that "/ipc" is appended to the directory returned for each uid.
TEST(NoActiveSessions, EveryUserInOrderAndTheFirstRefusalEndsIt) {
  ScriptedProbe probe;
  probe.answers = {{0, true}, {501, false}, {502, true}};
  SessionCheck check{[] {
                       return std::vector<std::uint32_t>{0, 501, 502};
                     },
                     [](std::uint32_t uid) { return "/tmp/Quillmar-" + std::to_string(uid); }, &probe};
  EXPECT_FALSE(libquillmar::updater::no_active_sessions_with(check));
  EXPECT_EQ(probe.asked, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "/tmp/Quillmar-0/ipc"},
                                                                             {501, "/tmp/Quillmar-501/ipc"}}));
  // The check holds a pointer to the probe, so the changed answer takes effect without rebuilding
  // it. With no refusal left, all three users are asked.
  probe.answers[501] = true;
  probe.asked.clear();
  EXPECT_TRUE(libquillmar::updater::no_active_sessions_with(check));
  EXPECT_EQ(probe.asked.size(), 3u);

  // With no users there is nobody to refuse, so the result is true.
  SessionCheck nobody{[] { return std::vector<std::uint32_t>{}; }, check.ipc_dir, &probe};
  EXPECT_TRUE(libquillmar::updater::no_active_sessions_with(nobody));
}
