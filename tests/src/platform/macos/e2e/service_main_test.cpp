// The start sequence of the built service, run as root in the sandbox of
// tests/support/sandbox: argument checks, the property-list mode and the
// service mode up to its protected endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libs/platform/process_runner.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/sandbox/sandbox.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Where an installation keeps the service; the sandbox gets a copy of the
// built one there.
const std::string SERVICE = "/Applications/Quillmar.app/Contents/MacOS/service";
const std::string DAEMON = "Library/LaunchDaemons/com.fenwold.Quillmar_service.plist";
const std::string AGENT = "Library/LaunchAgents/com.fenwold.Quillmar_server.plist";
// Makes the service mode fail fast and visibly: its socket directory is a link.
const std::string BLOCK_SERVICE = "ln -s /nowhere /tmp/Quillmar-service";
const std::string PLIST_DIRS = "mkdir -p /Library/LaunchDaemons /Library/LaunchAgents";

struct Outcome {
  int status = -1;
  std::string out, err;
  std::unique_ptr<sandbox::Sandbox> box;  // kept for the test to look inside
  fs::path dir;                           // the sandbox's root as the test reaches it
};

// One shell word holding exactly these bytes.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the service executable in a fresh sandbox: a private mount and pid
// namespace whose root is a throw-away tree, so /Library and /tmp there never
// reach the host.
class Sandboxed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sandbox::Sandbox::unavailable()) {
      QM_SKIP_WITHOUT_PRIVILEGE("sandbox unavailable: " << *why);
    }
    ASSERT_TRUE(fs::exists(SANDBOX_SERVICE)) << "service executable not built: " << SANDBOX_SERVICE;
  }

  Outcome run(const std::string& setup, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              int timeout_s = 10) {
    std::vector<std::string> command(env);
    command.insert(command.end(), {"/usr/bin/timeout", std::to_string(timeout_s), SERVICE});
    command.insert(command.end(), args.begin(), args.end());
    return in_sandbox(setup, command);
  }

  // Runs a shell script in the sandbox with the service's path as $1.
  Outcome run_script(const std::string& script) {
    return in_sandbox("true", {"/usr/bin/timeout", "20", "/bin/sh", "-c", script, "sh", SERVICE});
  }

  // Runs `command` in a fresh sandbox with empty /Library and /tmp, after
  // `setup`, with an environment of HOME=/tmp/home and PATH only (plus what
  // the command itself sets).
  Outcome in_sandbox(const std::string& setup, const std::vector<std::string>& command) {
    Outcome o;
    sandbox::Options options;
    options.time_scale = 1.0;  // the scripts' sleeps are real waits for the service
    auto started = sandbox::Sandbox::start(options);
    if (!started) {
      ADD_FAILURE() << "sandbox failed: " << started.error();
      return o;
    }
    o.box = std::move(*started);
    o.dir = o.box->host_path("/");
    const fs::path service = o.box->host_path(SERVICE);
    fs::create_directories(service.parent_path());
    fs::copy_file(SANDBOX_SERVICE, service);
    fs::permissions(service, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // The script carries the exact bytes of every word (arguments that are
    // not UTF-8 among them).
    std::string script = "set -e\nrm -rf /Library/LaunchDaemons /Library/LaunchAgents\nmkdir -p /tmp/home\n" + setup +
                         "\nexec /usr/bin/env -i HOME=/tmp/home PATH=/usr/bin:/bin";
    for (const auto& word : command) script += " " + quoted(word);
    o.box->write("/sandbox/run.sh", script + "\n");
    sandbox::CommandResult done = o.box->run({"/bin/sh", "/sandbox/run.sh"}, std::chrono::seconds(60));
    o.status = done.rc;
    o.out = done.out;
    o.err = done.err;
    return o;
  }
};

std::string service_log(const fs::path& out) {
  std::string all;
  fs::path dir = out / "tmp/home/Library/Logs/Quillmar/service";
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::directory_iterator(dir)) all += test_support::read_file(e.path());
  return all;
}

TEST_F(Sandboxed, ArgumentOneExactlyWritePlistsSelectsThePropertyListMode) {
  struct Row {
    std::vector<std::string> args;
    bool plist_mode;
  };
  const Row rows[] = {
      {{"--write-plists"}, true},
      {{"--write-plists", "--ignored", "x"}, true},
      {{}, false},
      {{"x", "--write-plists"}, false},
      {{"--WRITE-PLISTS"}, false},
      {{"-write-plists"}, false},
      {{"--write-plists=1"}, false},
      {{"--write-plists "}, false},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (auto& a : row.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    Outcome o = run(BLOCK_SERVICE + " && " + PLIST_DIRS, row.args);
    if (row.plist_mode) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "");
      EXPECT_TRUE(fs::exists(o.dir / DAEMON));
      EXPECT_TRUE(fs::exists(o.dir / AGENT));
      EXPECT_FALSE(fs::exists(o.dir / "tmp/home/Library")) << "no logging in this mode";
    } else {
      // The service mode: logging set up, the endpoint refused, status 1.
      EXPECT_EQ(o.status, 1);
      EXPECT_FALSE(fs::exists(o.dir / DAEMON));
      std::string log = service_log(o.dir);
      EXPECT_NE(log.find("Username: root"), std::string::npos) << log;
      EXPECT_NE(log.find("Failed to start ipc_service: failed to open ipc parent dir (no-follow): postfix=_service, "
                         "parent=/tmp/Quillmar-service, err=Not a directory (os error 20)"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(Sandboxed, WrittenPropertyListsAreTheTemplatesAndReadableByPlistlib) {
  Outcome o = run(PLIST_DIRS, {"--write-plists"});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const auto& [file, name] : {std::pair{DAEMON, "daemon.plist"}, std::pair{AGENT, "agent.plist"}}) {
    EXPECT_EQ(test_support::read_file(o.dir / file),
              test_support::read_file(QUILLMAR_SOURCE_DIR "/resources/" + std::string(name)));
    struct stat st {};
    ASSERT_EQ(::stat((o.dir / file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    sys::RealProcessRunner runner;
    auto parsed = runner.run({"/usr/bin/python3",
                              {"-c", "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); print(d['Label'])",
                               (o.dir / file).string()},
                              std::nullopt});
    ASSERT_TRUE(parsed && parsed->status.success());
    EXPECT_EQ(parsed->stdout_bytes,
              std::string(name) == "daemon.plist" ? "com.fenwold.Quillmar_service\n" : "com.fenwold.Quillmar_server\n");
  }
}

TEST_F(Sandboxed, FailedWriteIsOneLineOnStandardErrorAndStatusOne) {
  struct Row {
    std::string setup;
    bool daemon_written;
  };
  for (const Row& row : {Row{"true", false}, Row{"mkdir -p /Library/LaunchDaemons", true}}) {
    SCOPED_TRACE(row.setup);
    Outcome o = run(row.setup, {"--write-plists"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Failed to write plists: No such file or directory (os error 2)\n");
    EXPECT_EQ(fs::exists(o.dir / DAEMON), row.daemon_written);
    EXPECT_FALSE(fs::exists(o.dir / AGENT));
  }
}

TEST_F(Sandboxed, ArgumentThatIsNotUtf8StopsBeforeEitherMode) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--write-plists", "\xff"}, std::vector<std::string>{"\xC0\xAF"}}) {
    Outcome o = run(PLIST_DIRS, args);
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find("not valid UTF-8"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(o.dir / DAEMON));
    EXPECT_FALSE(fs::exists(o.dir / "tmp/home/Library"));
    EXPECT_FALSE(fs::exists(o.dir / "tmp/Quillmar-service"));
  }
}

TEST_F(Sandboxed, ServiceModeServesTheEndpointEvenWithoutTheUpdaterThread) {
  // An impossible stack makes the updater thread fail; the server still runs
  // until the time-out stops it.
  Outcome o = run("true", {}, {"QUILLMAR_MIN_STACK=4611686018427387904"}, 2);
  EXPECT_EQ(o.status, 124) << o.err;  // stopped by timeout, not ended on its own
  std::string log = service_log(o.dir);
  EXPECT_NE(log.find("[root-update] Failed to start scheduler thread: "), std::string::npos) << log;
  EXPECT_NE(log.find("Started protected ipc service server: postfix=_service"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::lstat((o.dir / "tmp/Quillmar-service/ipc_service").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::lstat((o.dir / "tmp/Quillmar-service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_FALSE(test_support::read_file(o.dir / "tmp/Quillmar-service/ipc_service.pid").empty());
}

TEST_F(Sandboxed, RunningServiceClosesOnAPeerRunningAnotherExecutable) {
  // python3 connects as root: the uid rule passes, the executable rule does not.
  const std::string script = R"(
"$1" & pid=$!
i=0
while [ ! -S /tmp/Quillmar-service/ipc_service ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
/usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("/tmp/Quillmar-service/ipc_service")
s.settimeout(5)
print("got", len(s.recv(100)), "bytes")
'
kill $pid
wait $pid
)";
  Outcome o = run_script(script);
  EXPECT_EQ(o.out, "got 0 bytes\n") << o.err;
  std::string log = service_log(o.dir);
  const std::string line =
      "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
      "postfix=_service, peer_pid=Some(";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find("current_exe='" + SERVICE + "'"), std::string::npos) << log;
}

// The idle service keeps libcurl and its dependency tree out of memory: the
// HTTP client loads it for the first request of an update cycle.
TEST_F(Sandboxed, IdleServiceHasNotLoadedTheHttpLibrary) {
  const std::string script = R"(
"$1" & pid=$!
i=0
while [ ! -S /tmp/Quillmar-service/ipc_service ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
[ -S /tmp/Quillmar-service/ipc_service ] && echo listening
grep -c -e libcurl -e libgnutls -e libldap "/proc/$pid/maps"
kill $pid
wait $pid
)";
  Outcome o = run_script(script);
  EXPECT_EQ(o.out, "listening\n0\n") << o.err;
}

// Nor GStreamer and its GLib: the WebRTC stack loads them for the first
// peer connection.
TEST_F(Sandboxed, IdleServiceHasNotLoadedTheWebRtcLibraries) {
  const std::string script = R"(
"$1" & pid=$!
i=0
while [ ! -S /tmp/Quillmar-service/ipc_service ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
[ -S /tmp/Quillmar-service/ipc_service ] && echo listening
grep -c -e libgst -e libglib -e libgobject -e libnice "/proc/$pid/maps"
kill $pid
wait $pid
)";
  Outcome o = run_script(script);
  EXPECT_EQ(o.out, "listening\n0\n") << o.err;
}

// The codec check starts the executable with this argument and waits for it:
// it ends on its own at once and serves, logs and stores nothing.
TEST_F(Sandboxed, CheckHwcodecConfigArgumentEndsAtOnceWithStatusZero) {
  for (const auto& args : {std::vector<std::string>{"--check-hwcodec-config"},
                           std::vector<std::string>{"--check-hwcodec-config", "--write-plists"}}) {
    SCOPED_TRACE(args.size());
    Outcome o = run(PLIST_DIRS, args, {}, 5);
    EXPECT_EQ(o.status, 0) << "124 would be a process that kept running";
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(test_support::entry_names(o.dir / "tmp"), std::set<std::string>{"home"});
    EXPECT_TRUE(test_support::entry_names(o.dir / "tmp/home").empty());
    EXPECT_FALSE(fs::exists(o.dir / DAEMON));
  }
}

}  // namespace
