// The installation step over a fake process runner and a temporary root:
// mktemp, hdiutil, ditto and PlistBuddy are answered by handlers that act on
// real files, so every step sees the directories and bundles it would see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/platform/macos/install_update.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace macos = libquillmar::platform::macos;
using sys::FakeProcessRunner;
using sys::ProcessRequest;
using sys::SignatureError;
using test_support::read_file;
using test_support::write_file;

namespace {

// World spells this name out in its paths, so changing World::app alone leaves the bundles and
// plists under the old name.
constexpr const char* APP = "Quillmar";

// Compares the program path only. The two mktemp calls of an installation therefore look the same
// here, and tests that care about arguments read the calls themselves.
bool has_call(const std::vector<ProcessRequest>& calls, const std::string& program) {
  for (const auto& c : calls) {
    if (c.program == program) return true;
  }
  return false;
}

// A temporary machine: the installed system, an image (a directory the fake
// hdiutil "mounts" by copying it) and the tools.
struct World {
  test_support::TempDir tmp;
  FakeProcessRunner runner;
  macos::InstallPaths paths;
  macos::InstallTools tools;
  std::string app = APP;
  std::string version = "1.5.1";
  // Raw output of the fake PlistBuddy, newline included. It is compared with version after
  // trimming, so a test of a mismatch changes one and leaves the other.
  std::string printed_version = "1.5.1\n";
  std::vector<bool> sessions_free;  // answers of the session checks in order; missing: true
  std::size_t session_calls = 0;
  // Answers of the GUI session lookups in order. The last one is repeated once the list runs out,
  // so the list must not be empty.
  std::vector<std::vector<std::uint32_t>> snapshots{{501}, {501}};
  std::size_t snapshot_calls = 0;
  std::vector<std::chrono::nanoseconds> sleeps;
  // Success by default. A test assigns an unexpected value to make the signature check refuse the
  // bundle.
  std::expected<void, SignatureError> signature = {};
  std::vector<std::pair<fs::path, fs::path>> signature_calls;
  std::optional<macos::UpdateScriptParams> rendered;
  // Optional replacement for the default renderer. It has to be set before installer() is called,
  // which is when it is picked up.
  std::function<sys::Result<std::string>(const macos::UpdateScriptParams&)> render;
  // The fake mktemp hands out these fixed paths instead of random names, so a test can name,
  // inspect or even fill the directories before the installation runs.
  std::string root_temp;
  std::string mount_dir;

  // The handlers registered here capture this, so a World has to stay where it was constructed.
  // Each handler returns nullopt for a request that is not its own, which leaves that request to
  // the others.
  World() {
    paths.applications = (tmp / "Applications").string();
    paths.launch_agents = (tmp / "Library/LaunchAgents").string();
    paths.launch_daemons = (tmp / "Library/LaunchDaemons").string();
    paths.root_temp_template = (tmp / "tmp/.quillmarupdate-root-XXXXXX").string();
    paths.mount_template = (tmp / "tmp/.quillmarmount-XXXXXX").string();
    fs::create_directories(tmp / "tmp");
    root_temp = (tmp / "tmp/.quillmarupdate-root-abc123").string();
    mount_dir = (tmp / "tmp/.quillmarmount-def456").string();
    // The installed bundle holds "old" and the image holds "new", so reading the staged service
    // file shows which of the two was copied.
    write_file(tmp / "Applications/Quillmar.app/Contents/MacOS/service", "old");
    write_file(daemon_plist(), "<daemon/>");
    write_file(agent_plist(), "<agent/>");
    ::chmod(daemon_plist().c_str(), 0644);
    ::chmod(agent_plist().c_str(), 0640);
    const fs::path image_app = image() / "Quillmar.app";
    write_file(image_app / "Contents/Info.plist", "<plist/>");
    write_file(image_app / "Contents/MacOS/service", "new");
    write_file(image_app / "Contents/MacOS/Quillmar", "new");

    runner.on_call([this](const ProcessRequest& r) -> std::optional<FakeProcessRunner::Result> {
      if (r.program != tools.mktemp || r.args.size() != 2) return std::nullopt;
      // The template tells the two calls apart: the root template gives root_temp, and any other
      // template gives mount_dir.
      const std::string dir = r.args[1] == paths.root_temp_template ? root_temp : mount_dir;
      // An existing directory is accepted, which lets a test plant files in root_temp beforehand.
      // The mode is then set to 0755, wider than a real mktemp -d leaves it, so the 0700 expected
      // by the happy path has to come from the installer.
      fs::create_directory(dir);
      ::chmod(dir.c_str(), 0755);
      return FakeProcessRunner::exits(0, dir + "\n");
    });
    runner.on_call([this](const ProcessRequest& r) -> std::optional<FakeProcessRunner::Result> {
      if (r.program != tools.hdiutil || r.args.empty()) return std::nullopt;
      // For attach the arguments are attach, -nobrowse, -mountpoint, the directory and the image,
      // so args[3] is the target and the last one is the source. Links are copied as links, so a
      // link planted in the image reaches the staged bundle.
      if (r.args[0] == "attach") {
        fs::copy(r.args.back(), r.args[3], fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      } else {
        // Detaching empties the directory but leaves it in place, as an unmount does. Removing the
        // mount point itself is left to the installer.
        for (const auto& e : fs::directory_iterator(r.args[1])) fs::remove_all(e.path());
      }
      return FakeProcessRunner::exits(0);
    });
    runner.on_call([](const ProcessRequest& r) -> std::optional<FakeProcessRunner::Result> {
      if (r.program != "/usr/bin/ditto") return std::nullopt;
      std::error_code ec;
      // A missing source is reported through ec and becomes exit status 1 instead of an exception.
      // The row without an application in the image depends on that.
      fs::copy(r.args[0], r.args[1], fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      return ec ? FakeProcessRunner::exits(1, "", ec.message()) : FakeProcessRunner::exits(0);
    });
    runner.on_call([this](const ProcessRequest& r) -> std::optional<FakeProcessRunner::Result> {
      if (r.program != tools.plist_buddy) return std::nullopt;
      return FakeProcessRunner::exits(0, printed_version);
    });
    // Reports success without touching the file. A test that needs the script to be really
    // executable has to register its own answer.
    runner.on_program("/bin/chmod", FakeProcessRunner::exits(0));
  }

  fs::path image() const { return tmp / "image"; }
  std::string image_path() const { return image().string(); }
  std::string app_path() const { return paths.applications + "/Quillmar.app"; }
  // The names are written out rather than built from app, so they check the labels and paths the
  // installer derives by itself.
  std::string daemon_plist() const { return paths.launch_daemons + "/com.fenwold.Quillmar_service.plist"; }
  std::string agent_plist() const { return paths.launch_agents + "/com.fenwold.Quillmar_server.plist"; }
  std::string staged_app() const { return root_temp + "/Quillmar.app"; }
  std::string script() const { return root_temp + "/quillmar_update.sh"; }

  // Builds an installer whose services read and record into this World, so the World must outlive
  // it. Answers such as app, signature and snapshots are read when a service is called, not here.
  // With other_runner given, processes go through that runner instead of the fake.
  macos::DmgInstaller installer(sys::ProcessRunner* other_runner = nullptr) {
    macos::InstallServices s;
    s.app_name = [this] { return app; };
    s.no_active_sessions = [this] {
      // Checks beyond the end of sessions_free answer true, so an empty vector means that no
      // session is ever active. The counter also shows how far an installation got.
      std::size_t i = session_calls++;
      return i < sessions_free.size() ? static_cast<bool>(sessions_free[i]) : true;
    };
    s.gui_session_uids = [this] {
      std::size_t i = snapshot_calls++;
      return i < snapshots.size() ? snapshots[i] : snapshots.back();
    };
    s.sleep = [this](std::chrono::nanoseconds d) { sleeps.push_back(d); };
    s.check_signature = [this](const fs::path& staged, const fs::path& installed) {
      signature_calls.emplace_back(staged, installed);
      return signature;
    };
    s.render_script = [this](const macos::UpdateScriptParams& p) -> sys::Result<std::string> {
      // Keeps the parameters for later inspection. An empty rendered therefore shows that the
      // installation stopped before rendering, provided the test did not replace the renderer.
      rendered = p;
      return "#!/bin/sh\necho rendered for " + p.app_name + "\n";
    };
    if (render) s.render_script = render;
    return macos::DmgInstaller(std::move(s), paths, tools, other_runner ? *other_runner : runner);
  }

  // Builds a new installer on each call, while the counters and recorded values stay in the World
  // and keep adding up.
  sys::Result<void> install() { return installer().install_dmg_update(image_path(), version); }
};

TEST(InstallDmgUpdate, HappyPathWritesAndStartsTheScript) {
  World w;
  // Has to exist before the installation starts, otherwise the first message would be missed.
  zeb_common::log::Capture logs;
  auto r = w.install();
  // The error is read only if the assertion fails, because gtest evaluates the streamed part in
  // the failing branch alone. On success there is no error to read.
  ASSERT_TRUE(r.has_value()) << r.error().message;

  struct stat st {};
  ASSERT_EQ(::stat(w.root_temp.c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permission, set-id and sticky bits, so a
  // stray special bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(w.staged_app() + "/Contents/MacOS/service"), "new");
  EXPECT_EQ(read_file(w.root_temp + "/daemon_plist.bak"), "<daemon/>");
  EXPECT_EQ(read_file(w.root_temp + "/agent_plist.bak"), "<agent/>");
  EXPECT_EQ(read_file(w.script()), "#!/bin/sh\necho rendered for Quillmar\n");
  EXPECT_FALSE(fs::exists(w.mount_dir)) << "the mount directory is detached and removed";
  // One check at the start, one after extraction and two before the launch. SessionChecks makes
  // each of them fail in turn.
  EXPECT_EQ(w.session_calls, 4u);
  EXPECT_EQ(w.snapshot_calls, 2u);
  ASSERT_EQ(w.sleeps.size(), 1u);
  EXPECT_EQ(w.sleeps[0], std::chrono::seconds(3));
  ASSERT_EQ(w.signature_calls.size(), 1u);
  EXPECT_EQ(w.signature_calls[0].first, fs::path(w.staged_app()));
  EXPECT_EQ(w.signature_calls[0].second, fs::path(w.app_path()));

  ASSERT_TRUE(w.rendered.has_value());
  const auto& p = *w.rendered;
  EXPECT_EQ(p.agent_plist, w.agent_plist());
  EXPECT_EQ(p.gui_uids, "501");
  EXPECT_EQ(p.agent_label, "com.fenwold.Quillmar_server");
  EXPECT_EQ(p.app_name, "Quillmar");
  EXPECT_EQ(p.daemon_label, "com.fenwold.Quillmar_service");
  EXPECT_EQ(p.daemon_plist, w.daemon_plist());
  EXPECT_EQ(p.temp_dir, w.root_temp);
  EXPECT_EQ(p.app_path, w.app_path());
  EXPECT_EQ(p.daemon_plist_backup, w.root_temp + "/daemon_plist.bak");
  EXPECT_EQ(p.agent_plist_backup, w.root_temp + "/agent_plist.bak");
  EXPECT_EQ(p.staged_app, w.staged_app());

  const auto calls = w.runner.calls();
  std::vector<std::string> programs;
  // Program and first argument are enough to pin the order of the steps. The full argument checks
  // that follow use positions in this list: calls[3] is ditto and calls[5] is PlistBuddy. Detach
  // comes before PlistBuddy, so the version is read from the staged copy and not from the mounted
  // image.
  for (const auto& c : calls) programs.push_back(c.program + (c.args.empty() ? "" : " " + c.args[0]));
  EXPECT_EQ(programs,
            (std::vector<std::string>{"/usr/bin/mktemp -d", "/usr/bin/mktemp -d", "/usr/bin/hdiutil attach",
                                      "/usr/bin/ditto " + w.mount_dir + "/Quillmar.app", "/usr/bin/hdiutil detach",
                                      "/usr/libexec/PlistBuddy -c", "/bin/chmod +x", "/usr/bin/env -i"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-d", w.paths.mount_template}));
  EXPECT_EQ(calls[2].args,
            (std::vector<std::string>{"attach", "-nobrowse", "-mountpoint", w.mount_dir, w.image_path()}));
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{w.mount_dir + "/Quillmar.app", w.staged_app()}));
  EXPECT_EQ(calls[4].args, (std::vector<std::string>{"detach", w.mount_dir, "-force"}));
  EXPECT_EQ(calls[5].args, (std::vector<std::string>{"-c", "Print :CFBundleShortVersionString",
                                                     w.staged_app() + "/Contents/Info.plist"}));
  EXPECT_EQ(calls[6].args, (std::vector<std::string>{"+x", w.script()}));
  // env -i starts from an empty environment, so the script sees the two variables listed here and
  // nothing inherited from the caller. The real start further down confirms it on a live process.
  EXPECT_EQ(calls[7].args, (std::vector<std::string>{"-i", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C",
                                                     "/bin/bash", w.script()}));

  EXPECT_EQ(logs.messages(macos::INSTALL_LOG_TARGET),
            (std::vector<std::string>{"[root-update] Starting silent root update from " + w.image_path(),
                                      "[root-update] DMG extracted to " + w.staged_app(),
                                      "[root-update] Update script launched."}));
}

TEST(InstallDmgUpdate, ApplicationNameRule) {
  struct Row {
    std::string name;
    bool accepted;
  };
  // The name becomes part of file paths and of the rendered script. Letters, a digit, dot, hyphen
  // and underscore pass in these rows, while an empty name, a blank, a slash, a newline, shell
  // characters and a non-ASCII letter are refused.
  const Row rows[] = {
      {"Quillmar", true},  {"My-App_2.0", true}, {"", false},     {"Quill mar", false}, {"Quill/mar", false},
      {"Quillmär", false}, {"Quill$mar", false}, {"a\nb", false}, {"Quill;rm", false},
  };
  for (const auto& row : rows) {
    World w;
    w.app = row.name;
    auto r = w.install();
    const auto calls = w.runner.calls();
    if (row.accepted) {
      // Gets past the name check (it fails later: no such bundle in the image).
      EXPECT_TRUE(has_call(calls, w.tools.mktemp)) << row.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().message, "[root-update] unsafe application name") << row.name;
    EXPECT_TRUE(calls.empty()) << row.name << ": nothing may run before the name is checked";
    EXPECT_FALSE(fs::exists(w.root_temp)) << row.name;
  }
}

// The output of mktemp is decoded, trimmed and then used as a directory. In the second row "/tmp/"
// takes bytes 0 to 4, so the bad byte is reported at index 5. In the third, " \n" trims to
// nothing. In the last the text is fine, but the directory it names does not exist.
TEST(InstallDmgUpdate, RootTempDirectoryErrors) {
  struct Row {
    const char* name;
    FakeProcessRunner::Result mktemp;
    std::string error;
  };
  const Row rows[] = {
      {"cannot start", FakeProcessRunner::cannot_start("/usr/bin/mktemp: No such file or directory"),
       "/usr/bin/mktemp: No such file or directory"},
      {"not utf-8", FakeProcessRunner::exits(0, "/tmp/\xff\n"),
       "[root-update] mktemp output error: invalid utf-8 sequence of 1 bytes from index 5"},
      {"empty", FakeProcessRunner::exits(1, " \n"), "[root-update] Failed to create temp directory"},
      {"missing directory", FakeProcessRunner::exits(0, "/nonexistent/.quillmarupdate-root-x\n"),
       "/nonexistent/.quillmarupdate-root-x: No such file or directory"},
  };
  for (const auto& row : rows) {
    World w;
    // Registered after World's own mktemp handler and has to win over it. Other tests override
    // tools the same way.
    w.runner.on_program(w.tools.mktemp, row.mktemp);
    auto r = w.install();
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().message, row.error) << row.name;
    // The first session check comes only after the root directory is ready, so none has been made
    // yet.
    EXPECT_EQ(w.session_calls, 0u) << row.name;
  }
}

// Blanks around the printed version are trimmed, then the text must equal the expected version
// exactly, so "v1.5.1" and "1.5.1-beta" are both mismatches. In "1.5\xc3" the first three bytes
// are fine and the fourth starts a sequence that never ends, hence index 3. When the tool fails,
// its error output is trimmed and invalid bytes are replaced before it joins the message.
TEST(InstallDmgUpdate, VersionForms) {
  struct Row {
    const char* name;
    FakeProcessRunner::Result printed;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"trailing newline", FakeProcessRunner::exits(0, "1.5.1\n"), ""},
      {"blanks around", FakeProcessRunner::exits(0, "  1.5.1 \t\r\n"), ""},
      {"leading v", FakeProcessRunner::exits(0, "v1.5.1\n"),
       "[root-update] staged bundle version mismatch: expected 1.5.1, found v1.5.1"},
      {"older", FakeProcessRunner::exits(0, "1.5.0\n"),
       "[root-update] staged bundle version mismatch: expected 1.5.1, found 1.5.0"},
      {"suffix", FakeProcessRunner::exits(0, "1.5.1-beta\n"),
       "[root-update] staged bundle version mismatch: expected 1.5.1, found 1.5.1-beta"},
      {"empty", FakeProcessRunner::exits(0, " \n"), "[root-update] staged bundle version is empty"},
      {"not utf-8", FakeProcessRunner::exits(0, "1.5\xc3"),
       "[root-update] staged bundle version is not UTF-8: incomplete utf-8 byte sequence from index 3"},
      {"tool fails",
       FakeProcessRunner::exits(1, "", "  Print: Entry, \":CFBundleShortVersionString\", Does Not Exist\n"),
       "[root-update] failed to read staged bundle version: Print: Entry, \":CFBundleShortVersionString\", Does Not "
       "Exist"},
      {"tool fails with bad bytes", FakeProcessRunner::exits(1, "", "bad \xff"),
       "[root-update] failed to read staged bundle version: bad \xEF\xBF\xBD"},
      {"cannot start", FakeProcessRunner::cannot_start("/usr/libexec/PlistBuddy: Permission denied"),
       "/usr/libexec/PlistBuddy: Permission denied"},
  };
  for (const auto& row : rows) {
    World w;
    w.runner.on_program(w.tools.plist_buddy, row.printed);
    auto r = w.install();
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().message, row.error) << row.name;
    // A refused version cleans up after itself, unlike some of the session refusals in
    // SessionChecks, which leave the directory in place.
    EXPECT_FALSE(fs::exists(w.root_temp)) << row.name << ": the root temp dir is removed";
  }
}

TEST(InstallDmgUpdate, RecoveryLeftoversBlockEveryUpdate) {
  struct Row {
    const char* suffix;
    std::function<void(const std::string& path)> make;
  };
  // What sits at the path does not matter: an empty file, a directory and a link all block the
  // update. The link to /nonexistent has no target, so a check that follows links would miss it.
  const Row rows[] = {
      {".bak", [](const std::string& p) { write_file(p, ""); }},
      {".bak", [](const std::string& p) { fs::create_directories(p + "/Contents"); }},
      {".bak", [](const std::string& p) { fs::create_symlink("/nonexistent", p); }},
      {".failed-update", [](const std::string& p) { write_file(p, ""); }},
      {".failed-update", [](const std::string& p) { fs::create_directories(p); }},
      {".failed-update", [](const std::string& p) { fs::create_directory_symlink("/", p); }},
  };
  for (const auto& row : rows) {
    World w;
    const std::string leftover = w.app_path() + row.suffix;
    row.make(leftover);
    auto r = w.install();
    ASSERT_FALSE(r.has_value()) << leftover;
    EXPECT_EQ(r.error().message, "[root-update] stale application recovery path requires inspection: " + leftover);
    EXPECT_FALSE(fs::exists(w.root_temp)) << leftover;
    // symlink_status looks at the link itself. Plain fs::exists would follow the dangling link and
    // report that it is gone.
    EXPECT_TRUE(fs::exists(fs::symlink_status(leftover))) << "the leftover stays for inspection";
    EXPECT_FALSE(w.rendered.has_value());
  }
}

TEST(InstallDmgUpdate, PlistBackups) {
  struct Row {
    const char* name;
    // Both callbacks take the World because each row gets its own temporary directory, so the
    // paths are not known while the table is being built.
    std::function<void(World&)> arrange;
    std::function<std::string(World&)> error;
  };
  const Row rows[] = {
      {"daemon plist missing", [](World& w) { fs::remove(w.daemon_plist()); },
       [](World& w) { return "[root-update] required installed plist is missing: " + w.daemon_plist(); }},
      {"agent plist missing", [](World& w) { fs::remove(w.agent_plist()); },
       [](World& w) { return "[root-update] required installed plist is missing: " + w.agent_plist(); }},
      {"daemon plist is a link",
       [](World& w) {
         // The link leads to a valid regular file with the original content, so the refusal can
         // only come from the path being a link.
         fs::rename(w.daemon_plist(), w.tmp / "real.plist");
         fs::create_symlink(w.tmp / "real.plist", w.daemon_plist());
       },
       [](World& w) { return "[root-update] plist is not a regular file: " + w.daemon_plist(); }},
      {"agent plist is a directory",
       [](World& w) {
         fs::remove(w.agent_plist());
         fs::create_directory(w.agent_plist());
       },
       [](World& w) { return "[root-update] plist is not a regular file: " + w.agent_plist(); }},
  };
  for (const auto& row : rows) {
    World w;
    row.arrange(w);
    auto r = w.install();
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().message, row.error(w)) << row.name;
    EXPECT_FALSE(w.rendered.has_value()) << row.name;
  }
}

TEST(BackupInstalledPlist, CopiesContentAndPermissionBitsOverAnOldBackup) {
  test_support::TempDir tmp;
  const std::string installed = (tmp / "in.plist").string();
  const std::string backup = (tmp / "out.bak").string();
  std::string content = "<plist>";
  content += std::string(200000, 'x');  // more than one read
  // A zero byte at the end shows that the copy goes by length and does not stop at a terminator.
  content += '\0';
  write_file(installed, content);
  // The old backup is longer than the new content, 300000 bytes against 200008. Without truncation
  // its tail would remain after the copy and the comparison would fail.
  write_file(backup, std::string(300000, 'y'));
  // Each pass writes over the backup of the previous one. The mode given when a file is created
  // has no effect on an existing file, so going from 0644 to 0600 works only if the bits are set
  // explicitly. The read-only mode comes last, so no later pass has to write over a read-only
  // backup.
  for (mode_t mode : {0644u, 0600u, 0444u}) {
    ASSERT_EQ(::chmod(installed.c_str(), mode), 0);
    auto r = macos::backup_installed_plist(installed, backup);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(read_file(backup), content);
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  // A link at the backup path is never written through.
  fs::remove(backup);
  // The target does not exist, so opening the path for creation and following the link would make
  // it. Its absence afterwards proves that nothing went through the link.
  fs::create_symlink(tmp / "victim", backup);
  EXPECT_FALSE(macos::backup_installed_plist(installed, backup).has_value());
  EXPECT_FALSE(fs::exists(tmp / "victim"));
}

TEST(InstallDmgUpdate, StagedServiceMustBeARegularFile) {
  // Variant 0 leaves the service out of the image and variant 1 puts a directory in its place.
  // Both give the same message, so existence alone is not enough.
  for (int variant = 0; variant < 2; ++variant) {
    World w;
    const fs::path service = w.image() / "Quillmar.app/Contents/MacOS/service";
    fs::remove(service);
    if (variant == 1) fs::create_directory(service);
    auto r = w.install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "[root-update] staged service binary is missing: " + w.staged_app() + "/Contents/MacOS/service");
  }
}

// Each row makes one of the four checks report an active session, and the message and leftovers
// show where the installation stopped. Check 0 stops before mounting, check 1 after extraction and
// with cleanup, check 2 before the script is written, and check 3 after it is written but before
// it is started.
TEST(InstallDmgUpdate, SessionChecks) {
  struct Row {
    std::size_t failing;  // which check answers "active" (0-based)
    std::string error;
    bool temp_dir_stays;
    bool script_written;
  };
  const Row rows[] = {
      {0, "[root-update] Active session detected, deferring update.", true, false},
      {1, "[root-update] Active session detected after extraction, deferring update.", false, false},
      {2, "[root-update] active session started before update launch", true, false},
      {3, "[root-update] active session started before update launch", true, true},
  };
  for (const auto& row : rows) {
    World w;
    w.sessions_free.assign(4, true);
    w.sessions_free[row.failing] = false;
    auto r = w.install();
    ASSERT_FALSE(r.has_value()) << row.failing;
    EXPECT_EQ(r.error().message, row.error) << row.failing;
    // With failing at 2, checks 0, 1 and 2 have run, which makes three calls.
    EXPECT_EQ(w.session_calls, row.failing + 1) << "no check after the failing one";
    EXPECT_EQ(fs::exists(w.root_temp), row.temp_dir_stays) << row.failing;
    EXPECT_EQ(fs::exists(w.script()), row.script_written) << row.failing;
    EXPECT_FALSE(has_call(w.runner.calls(), w.tools.env)) << "never started";
    if (row.failing == 0) {
      EXPECT_FALSE(has_call(w.runner.calls(), w.tools.hdiutil)) << "nothing mounted";
    }
  }
}

TEST(InstallDmgUpdate, SessionSetMustNotChangeBetweenSnapshots) {
  // Covers a user added, a user gone, the login window replaced by a user, and one user replaced
  // by another. The last pair keeps both the size and the first uid, so comparing only those would
  // not notice the change.
  const std::vector<std::vector<std::uint32_t>> changed[] = {
      {{501}, {501, 502}}, {{501, 502}, {501}}, {{0}, {501}}, {{501}, {502}}, {{501, 502}, {501, 503}},
  };
  for (const auto& pair : changed) {
    World w;
    w.snapshots = pair;
    auto r = w.install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "[root-update] GUI session set changed before update launch");
    // The script is already on disk when the change is noticed, so the second snapshot is compared
    // after writing and just before the start.
    EXPECT_TRUE(fs::exists(w.script())) << "the script file stays";
    EXPECT_FALSE(has_call(w.runner.calls(), w.tools.env));
  }
  World same;
  // The control case: equal sets go through, and the uids reach the script joined by single
  // blanks, so {0, 501, 502} becomes "0 501 502".
  same.snapshots = {{0, 501, 502}, {0, 501, 502}};
  ASSERT_TRUE(same.install().has_value());
  EXPECT_EQ(same.rendered->gui_uids, "0 501 502");
}

TEST(InstallDmgUpdate, ScriptFileAndStartErrors) {
  {
    World w;
    // The fake mktemp accepts a directory that already exists, so the planted file is still there
    // when the installer comes to create its script.
    fs::create_directories(w.root_temp);
    write_file(w.script(), "planted");
    auto r = w.install();
    ASSERT_FALSE(r.has_value());
    // The script file has to be created exclusively. Opening it with plain truncation would
    // replace the planted content and then run the script from a file somebody else made.
    EXPECT_EQ(r.error().message, w.script() + ": File exists");
    EXPECT_EQ(read_file(w.script()), "planted");
  }
  {
    World w;
    fs::create_directories(w.root_temp);
    // A dangling link also counts as existing for an exclusive create. Following it would make the
    // file elsewhere, which is checked below.
    fs::create_symlink(w.tmp / "elsewhere", w.script());
    auto r = w.install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, w.script() + ": File exists");
    EXPECT_FALSE(fs::exists(w.tmp / "elsewhere"));
  }
  {
    World w;
    w.runner.on_program("/bin/chmod", FakeProcessRunner::exits(1));
    auto r = w.install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "[root-update] failed to make update script executable: exit status: 1");
  }
  {
    World w;
    // A process ended by a signal has no exit status, so the message names the signal instead.
    w.runner.on_program("/bin/chmod", FakeProcessRunner::killed_by(9));
    auto r = w.install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "[root-update] failed to make update script executable: signal: 9");
  }
  {
    World w;
    // Every step before the start succeeds here and only the launch fails. The error comes through
    // without a prefix, and the launch message must not be logged.
    w.runner.set_detached_result(sys::fail("/usr/bin/env: No such file or directory"));
    zeb_common::log::Capture logs;
    auto r = w.install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "/usr/bin/env: No such file or directory");
    EXPECT_FALSE(logs.contains("[root-update] Update script launched."));
  }
}

TEST(InstallDmgUpdate, SignatureRefusals) {
  struct Row {
    // Each kind selects its own message, and the detail "why" is appended after the colon. The
    // first kind concerns the installed application and not the update, and it blocks the update
    // all the same.
    SignatureError::Kind kind;
    std::string error;
  };
  const Row rows[] = {
      {SignatureError::Kind::InstalledInvalid,
       "[root-update] installed application has no valid signature, refusing every update: why"},
      {SignatureError::Kind::StagedInvalid, "[root-update] update bundle signature is invalid: why"},
      {SignatureError::Kind::OtherSigner,
       "[root-update] update bundle is not signed by the installed application's signer: why"},
  };
  for (const auto& row : rows) {
    World w;
    w.signature = std::unexpected(SignatureError{row.kind, "why"});
    auto r = w.install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, row.error);
    EXPECT_FALSE(fs::exists(w.root_temp));
    // The signature check precedes the version check, so a refused bundle does not even have its
    // Info.plist read.
    EXPECT_FALSE(has_call(w.runner.calls(), w.tools.plist_buddy)) << "nothing of the bundle is used before";
  }
}

TEST(InstallDmgUpdate, WalkRunsBeforeTheSignatureCheck) {
  World w;
  // Both the fake hdiutil and the fake ditto keep links as links, so this one arrives in the
  // staged bundle as it is. The error names the staged path, and the signature service has not
  // been called by then.
  fs::create_symlink("/etc/passwd", w.image() / "Quillmar.app/Contents/MacOS/pw");
  auto r = w.install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "[root-update] symlink outside framework: " + w.staged_app() + "/Contents/MacOS/pw");
  EXPECT_TRUE(w.signature_calls.empty());
}

// Calls the mount step on its own and checks what each failure leaves behind. Detach is expected
// only once attach has succeeded. The mount directory is gone in all rows except the one where
// hdiutil cannot start; in the mktemp rows it was never made, because the replaced answer creates
// nothing.
TEST(MountAndCopyDmgApp, ErrorTable) {
  struct Row {
    const char* name;
    std::function<void(World&)> arrange;
    std::function<std::string(World&)> error;
    bool detached;         // hdiutil detach ran
    bool mount_dir_stays;  // after the call
  };
  const Row rows[] = {
      {"mktemp cannot start",
       [](World& w) {
         // Matches the exact arguments, so only the mktemp call for the mount directory is
         // replaced.
         w.runner.on(w.tools.mktemp, {"-d", w.paths.mount_template}, FakeProcessRunner::cannot_start("mktemp: gone"));
       },
       [](World&) { return std::string("mktemp: gone"); }, false, false},
      {"mktemp fails",
       [](World& w) {
         // The printed path is ignored because the exit status says failure.
         w.runner.on(w.tools.mktemp, {"-d", w.paths.mount_template}, FakeProcessRunner::exits(1, "/tmp/x\n"));
       },
       [](World&) { return std::string("Failed to create a private DMG mount directory"); }, false, false},
      {"mktemp not utf-8",
       [](World& w) {
         w.runner.on(w.tools.mktemp, {"-d", w.paths.mount_template}, FakeProcessRunner::exits(0, "\xfe"));
       },
       [](World&) {
         return std::string("Invalid DMG mount directory: invalid utf-8 sequence of 1 bytes from index 0");
       },
       false, false},
      {"mktemp empty",
       [](World& w) {
         w.runner.on(w.tools.mktemp, {"-d", w.paths.mount_template}, FakeProcessRunner::exits(0, "\n"));
       },
       [](World&) { return std::string("Failed to create a private DMG mount directory"); }, false, false},
      {"hdiutil cannot start",
       [](World& w) { w.runner.on_program(w.tools.hdiutil, FakeProcessRunner::cannot_start("hdiutil: gone")); },
       [](World&) { return std::string("hdiutil: gone"); }, false, true},
      {"attach fails", [](World& w) { w.runner.on_program(w.tools.hdiutil, FakeProcessRunner::exits(1)); },
       [](World& w) { return "Failed to attach DMG image at " + w.image_path() + ": exit status: 1"; }, false, false},
      {"attach killed", [](World& w) { w.runner.on_program(w.tools.hdiutil, FakeProcessRunner::killed_by(15)); },
       [](World& w) { return "Failed to attach DMG image at " + w.image_path() + ": signal: 15"; }, false, false},
      {"ditto fails", [](World& w) { w.runner.on_program(w.tools.ditto, FakeProcessRunner::exits(2)); },
       [](World& w) {
         return "Failed to copy application from " + w.mount_dir + "/Quillmar.app to " + w.staged_app() +
                ": exit status: 2";
       },
       true, false},
      {"ditto cannot start",
       [](World& w) { w.runner.on_program(w.tools.ditto, FakeProcessRunner::cannot_start("ditto: gone")); },
       [](World&) { return std::string("ditto: gone"); }, true, false},
      {"ditto succeeds without copying",
       [](World& w) { w.runner.on_program(w.tools.ditto, FakeProcessRunner::exits(0)); },
       [](World& w) { return "Copy operation failed - destination not found at " + w.staged_app(); }, true, false},
      {"no such application in the image", [](World& w) { fs::remove_all(w.image() / "Quillmar.app"); },
       [](World& w) {
         // The fake ditto finds no source and exits with 1. The image was attached by then, so it
         // must be detached and the mount point removed.
         return "Failed to copy application from " + w.mount_dir + "/Quillmar.app to " + w.staged_app() +
                ": exit status: 1";
       },
       true, false},
  };
  for (const auto& row : rows) {
    World w;
    // install_dmg_update normally creates this directory first. It is made by hand here because
    // the mount step is called directly.
    fs::create_directories(w.root_temp);
    row.arrange(w);
    auto r = w.installer().mount_and_copy_dmg_app(w.image_path(), w.root_temp);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().message, row.error(w)) << row.name;
    bool detached = false;
    for (const auto& c : w.runner.calls()) {
      // Compares all arguments, so detaching another directory, or detaching without -force, would
      // not count.
      if (c.program == w.tools.hdiutil && c.args == std::vector<std::string>{"detach", w.mount_dir, "-force"})
        detached = true;
    }
    EXPECT_EQ(detached, row.detached) << row.name;
    EXPECT_EQ(fs::exists(w.mount_dir), row.mount_dir_stays) << row.name;
  }
}

TEST(DetachDmg, IgnoresEveryFailure) {
  World w;
  w.runner.on_program(w.tools.hdiutil, FakeProcessRunner::cannot_start("gone"));
  w.installer().detach_dmg((w.tmp / "never-made").string());  // neither the tool nor rmdir can succeed
  // With hdiutil failing, the content stays in the mount directory. Only an empty directory may be
  // removed: a recursive delete could reach into an image that is still mounted.
  fs::create_directories(w.mount_dir + "/busy");
  w.runner.on_program(w.tools.hdiutil, FakeProcessRunner::exits(1));
  w.installer().detach_dmg(w.mount_dir);
  EXPECT_TRUE(fs::exists(w.mount_dir + "/busy")) << "a directory that is not empty is left";
}

// Every tool answered by the fake, but the script really started.
class RealStart final : public sys::ProcessRunner {
 public:
  // Keeps a reference, so the fake must outlive this runner.
  explicit RealStart(FakeProcessRunner& fake) : fake_(fake) {}
  sys::Result<sys::ProcessOutput> run(const ProcessRequest& r) override { return fake_.run(r); }
  // Goes past the fake, so the start does not appear among its recorded calls. The pid is kept
  // only when the start succeeded, and the test needs it to inspect the process and to wait for
  // it.
  sys::Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args) override {
    auto pid = real_.start_detached(program, args);
    if (pid) started.push_back(*pid);
    return pid;
  }
  std::vector<pid_t> started;

 private:
  FakeProcessRunner& fake_;
  sys::RealProcessRunner real_;
};

std::string read_link(const fs::path& p) {
  // On failure the result is an empty string instead of an exception, so a descriptor that cannot
  // be read shows up as a mismatch in the comparison.
  std::error_code ec;
  return fs::read_symlink(p, ec).string();
}

// The script's place taken by a probe that waits until the test has looked
// at it from outside: its process group, descriptors, environment and
// command line as the kernel shows them.
TEST(InstallDmgUpdate, ScriptRunsDetachedWithOnlyTheFixedEnvironmentAndNullStreams) {
  World w;
  // Two files form the handshake: the probe creates ready once it runs, and the test creates go
  // once it has finished looking.
  const std::string ready = (w.tmp / "probe.ready").string();
  const std::string go = (w.tmp / "probe.go").string();
  w.render = [&](const macos::UpdateScriptParams&) -> sys::Result<std::string> {
    // The loop keeps the process alive while its /proc entries are read, and it ends only when the
    // go file appears.
    return "#!/bin/sh\n: > '" + ready + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done\n";
  };
  // A descriptor this process opened without close-on-exec must not reach the script.
  int leaked = ::open((w.tmp / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
  // Must lie above the standard streams. Those are expected to point to /dev/null in the script,
  // so a leak in that range could not be told apart.
  ASSERT_GE(leaked, 3);
  ::setenv("QUILLMAR_INSTALL_PROBE_CANARY", "must-not-pass", 1);
  // Runs the real chmod in place of World's answer, which would leave the file mode unchanged and
  // make the check of the execute bits below fail.
  w.runner.on_call([](const ProcessRequest& r) -> std::optional<FakeProcessRunner::Result> {
    if (r.program != "/bin/chmod") return std::nullopt;
    return sys::RealProcessRunner().run(r);
  });
  RealStart starter(w.runner);
  // The open descriptor and the canary variable both still exist during this call and are dropped
  // only afterwards. Otherwise their absence in the script would prove nothing.
  auto r = w.installer(&starter).install_dmg_update(w.image_path(), w.version);
  ::close(leaked);
  ::unsetenv("QUILLMAR_INSTALL_PROBE_CANARY");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(starter.started.size(), 1u);
  const pid_t pid = starter.started[0];

  struct stat st {};
  ASSERT_EQ(::stat(w.script().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "made executable by chmod +x";
  // Waits at most 500 times 10 ms, about five seconds, and stops as soon as the probe reports.
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(ready)) << "the probe never ran";

  const fs::path proc = "/proc/" + std::to_string(pid);
  std::string cmdline = read_file(proc / "cmdline");
  // Arguments are separated by zero bytes, so the literal needs its explicit length of 10: nine
  // characters and the terminator. env replaces itself with bash and keeps the pid, which is why
  // env does not appear here.
  EXPECT_EQ(cmdline, std::string("/bin/bash\0", 10) + w.script() + std::string(1, '\0'));
  std::string environ_text = read_file(proc / "environ");
  // The length is 34 characters for PATH, 8 for LC_ALL and a zero byte after each, 44 in all.
  // Comparing the full text catches the canary and any other inherited variable.
  EXPECT_EQ(environ_text, std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin\0LC_ALL=C\0", 44));

  std::string stat_text = read_file(proc / "stat");
  // The second field is the command name in parentheses, which may itself contain blanks or
  // parentheses. Searching for the last ')' and skipping two characters lands on the state,
  // followed by the parent pid and the process group.
  auto after = stat_text.substr(stat_text.rfind(')') + 2);
  int ppid = 0, pgrp = 0;
  char state = 0;
  ASSERT_EQ(std::sscanf(after.c_str(), "%c %d %d", &state, &ppid, &pgrp), 3);
  EXPECT_EQ(pgrp, pid) << "leader of a process group of its own";
  // Being in another group than the test means that a signal sent to the test's group does not
  // reach the script.
  EXPECT_NE(pgrp, ::getpgrp());

  std::vector<std::string> fds;
  // Lists each descriptor the script holds. The file opened above without close-on-exec would
  // appear here with a target other than the script.
  for (const auto& e : fs::directory_iterator(proc / "fd")) {
    const std::string n = e.path().filename().string();
    const std::string target = read_link(e.path());
    if (n == "0" || n == "1" || n == "2") {
      EXPECT_EQ(target, "/dev/null") << "fd " << n;
    } else {
      // bash keeps the script it reads open; nothing else may be there.
      EXPECT_EQ(target, w.script()) << "fd " << n << " leaked into the script";
    }
    fds.push_back(n);
  }
  // Guards against an empty or short listing, for which the loop above would pass without having
  // checked the streams.
  EXPECT_GE(fds.size(), 3u);

  // Releases the probe. This has to come after the last look at /proc and before the wait, which
  // would otherwise never return.
  write_file(go, "");
  int status = -1;
  // The script is a direct child of this process, so it can be waited for by pid. The exit status
  // is meaningful only after a normal exit, hence the order of the two tests that follow.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
