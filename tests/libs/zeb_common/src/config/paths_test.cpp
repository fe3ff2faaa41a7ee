// Locations of configuration, logs and sockets.
#include "libs/zeb_common/src/config/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "libs/platform/home_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace cfg = zeb_common::config;

namespace {

// Checks how the home directory, the names and the user id become paths for settings, logs and
// sockets. The first tests pass explicit PathInputs, built here with uid 501 unless told
// otherwise, and compare plain text. The later ones use the process-wide names and the HOME
// variable and leave them changed, so the test of the default names has to run before the one that
// sets a new app name.
cfg::PathInputs inputs(std::optional<std::string> home, std::string app, std::uint32_t euid = 501) {
  cfg::PathInputs in;
  in.home = std::move(home);
  in.app_name = std::move(app);
  in.euid = euid;
  return in;
}

// The directory is formed under "Library/Application Support", and then every "/Application
// Support" in the text becomes "/Preferences". The row with the byte 0xff shows the path before
// that step, since text that is not UTF-8 is not rewritten.
TEST(ConfigPaths, DerivedFromHomeAndNames) {
  struct Case {
    // nullopt stands for no home at all, and then all three paths must be empty and not relative.
    std::optional<std::string> home;
    std::string app;
    std::string dir, file2, logs;
  };
  const Case cases[] = {
      {"/Users/ann", "Quillmar", "/Users/ann/Library/Preferences/com.fenwold.Quillmar",
       "/Users/ann/Library/Preferences/com.fenwold.Quillmar/Quillmar2.toml", "/Users/ann/Library/Logs/Quillmar"},
      {"/var/root", "Quillmar", "/var/root/Library/Preferences/com.fenwold.Quillmar",
       "/var/root/Library/Preferences/com.fenwold.Quillmar/Quillmar2.toml", "/var/root/Library/Logs/Quillmar"},
      // Only the directory name turns spaces into dashes.
      {"/h", "My App", "/h/Library/Preferences/com.fenwold.My-App",
       "/h/Library/Preferences/com.fenwold.My-App/My App2.toml", "/h/Library/Logs/My App"},
      // An existing dot is kept; ".toml" is appended, never substituted.
      {"/h", "My.App", "/h/Library/Preferences/com.fenwold.My.App",
       "/h/Library/Preferences/com.fenwold.My.App/My.App2.toml", "/h/Library/Logs/My.App"},
      // A trailing slash of the home gets no second one.
      {"/h/", "Acme", "/h/Library/Preferences/com.fenwold.Acme", "/h/Library/Preferences/com.fenwold.Acme/Acme2.toml",
       "/h/Library/Logs/Acme"},
      // The substitution covers the whole path text, the home included,
      // but not the log directory.
      {"/x/Application Support/u", "Q", "/x/Preferences/u/Library/Preferences/com.fenwold.Q",
       "/x/Preferences/u/Library/Preferences/com.fenwold.Q/Q2.toml", "/x/Application Support/u/Library/Logs/Q"},
      // Not valid UTF-8: left as it is.
      {"/x/Application Support\xff", "Q", "/x/Application Support\xff/Library/Application Support/com.fenwold.Q",
       "/x/Application Support\xff/Library/Application Support/com.fenwold.Q/Q2.toml",
       "/x/Application Support\xff/Library/Logs/Q"},
      // No home: everything is empty.
      {std::nullopt, "Quillmar", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<none>") + " / " + c.app);
    auto in = inputs(c.home, c.app);
    EXPECT_EQ(cfg::config_dir(in).string(), c.dir);
    // The suffix goes between the app name and ".toml", so "2" gives Quillmar2.toml.
    EXPECT_EQ(cfg::config_file_path(in, "2").string(), c.file2);
    EXPECT_EQ(cfg::log_path(in).string(), c.logs);
  }
}

TEST(ConfigPaths, FileSuffixes) {
  auto in = inputs("/h", "Quillmar");
  // An empty suffix is valid and names the main file.
  const std::pair<const char*, const char*> cases[] = {{"", "Quillmar.toml"},
                                                       {"2", "Quillmar2.toml"},
                                                       {"_local", "Quillmar_local.toml"},
                                                       {"_hwcodec", "Quillmar_hwcodec.toml"}};
  for (auto [suffix, name] : cases) {
    EXPECT_EQ(cfg::config_file_path(in, suffix).string(),
              std::string("/h/Library/Preferences/com.fenwold.Quillmar/") + name);
  }
}

// Exactly "_service", or anything beginning with "_uinput_", goes to one directory shared by all
// users, without a uid in its name. Near misses such as "_uinput", "_services" and "x_service" get
// the directory of their user.
TEST(ConfigPaths, IpcDirectoriesAndSockets) {
  struct Case {
    // Unsigned, so the largest value must print as 4294967295 and not as -1.
    std::uint32_t uid;
    std::string postfix, dir, path;
  };
  const Case cases[] = {
      {501, "", "/tmp/Quillmar-501", "/tmp/Quillmar-501/ipc"},
      {501, "_service", "/tmp/Quillmar-service", "/tmp/Quillmar-service/ipc_service"},
      {0, "_service", "/tmp/Quillmar-service", "/tmp/Quillmar-service/ipc_service"},
      {501, "_uinput_0", "/tmp/Quillmar-service", "/tmp/Quillmar-service/ipc_uinput_0"},
      {501, "_uinput_", "/tmp/Quillmar-service", "/tmp/Quillmar-service/ipc_uinput_"},
      {501, "_uinput", "/tmp/Quillmar-501", "/tmp/Quillmar-501/ipc_uinput"},
      {501, "_services", "/tmp/Quillmar-501", "/tmp/Quillmar-501/ipc_services"},
      {501, "x_service", "/tmp/Quillmar-501", "/tmp/Quillmar-501/ipcx_service"},
      {4294967295u, "_cm", "/tmp/Quillmar-4294967295", "/tmp/Quillmar-4294967295/ipc_cm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.postfix + " uid " + std::to_string(c.uid));
    auto in = inputs("/h", "Quillmar", c.uid);
    // ipc_dir takes the uid as an argument while ipc_path uses the one in the inputs; both are
    // c.uid here, so the two results must agree on the directory.
    EXPECT_EQ(cfg::ipc_dir(in, c.uid, c.postfix), c.dir);
    EXPECT_EQ(cfg::ipc_path(in, c.postfix), c.path);
  }
  // Spaces are kept in socket paths; a path that is not text is refused.
  EXPECT_EQ(cfg::ipc_path(inputs("/h", "My App"), "_service"), "/tmp/My App-service/ipc_service");
  EXPECT_EQ(cfg::ipc_path(inputs("/h", "Bad\xc0"), ""), "");
  EXPECT_EQ(cfg::ipc_path(inputs("/h", "Quillmar"), "\xff"), "");
}

// Exactly one slash separates the parts, an absolute name replaces the base, and an empty name
// leaves the base with a slash at its end.
TEST(ConfigPaths, JoinRules) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "b", "b"}, {"/a", "/b", "/b"}, {"/a", "", "/a/"}};
  for (auto [base, name, joined] : cases) EXPECT_EQ(cfg::join_path(base, name), joined) << base << " + " << name;
}

// Holds only while no earlier test in this process has set the names. Tests of a suite run in the
// order they are defined unless shuffled, so this one must stay above the next.
TEST(ConfigPaths, ProcessWideNamesStartWithDefaults) {
  EXPECT_EQ(cfg::app_name_global().get(), "Quillmar");
  EXPECT_EQ(cfg::org_global().get(), "com.fenwold");
}

TEST(ConfigPaths, ProcessWideFollowsHomeAndAppName) {
  test_support::TempDir home;
  // Stays in effect after this test, while the directory belongs to the TempDir object; later
  // tests must set HOME themselves.
  ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
  std::string app = test_support::unique_name("Paths");
  cfg::app_name_global().set(app);
  const std::string base = home.path().string();
  EXPECT_EQ(cfg::config_dir().string(), base + "/Library/Preferences/com.fenwold." + app);
  EXPECT_EQ(cfg::config_file_path("_local").string(),
            base + "/Library/Preferences/com.fenwold." + app + "/" + app + "_local.toml");
  EXPECT_EQ(cfg::log_path().string(), base + "/Library/Logs/" + app);
  EXPECT_EQ(cfg::ipc_path(""), "/tmp/" + app + "-" + std::to_string(geteuid()) + "/ipc");
  // The uid 77 must not show up, because the service directory is shared.
  EXPECT_EQ(cfg::ipc_dir(77, "_service"), "/tmp/" + app + "-service");

  // A replacement of the name applies to every path computed afterwards.
  cfg::app_name_global().set("Acme");
  // The path must follow the new name at once, so it cannot be cached from the earlier calls.
  EXPECT_TRUE(cfg::config_file_path("2").string().ends_with("/com.fenwold.Acme/Acme2.toml"));
  EXPECT_EQ(cfg::ipc_path("_service"), "/tmp/Acme-service/ipc_service");
  // Nothing was created on disk by computing paths.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// HOME empty or unset: the password database decides.
TEST(ConfigPaths, HomeFallsBackToPasswordDatabase) {
  // The result may be null, for example for a uid without an entry, and the home may be missing or
  // empty; the test is skipped then, as there is nothing to compare with.
  passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') {
    GTEST_SKIP() << "no password-database home for uid " << getuid();
  }
  // Copied because getpwuid returns static storage that a later lookup may overwrite.
  const std::string expected = pw->pw_dir;
  ASSERT_EQ(setenv("HOME", "", 1), 0);
  EXPECT_EQ(sys::home_dir(), expected);
  // Reads the current app name, since an earlier test may have replaced it.
  EXPECT_EQ(cfg::log_path().string(), cfg::join_path(expected, "Library/Logs/" + cfg::app_name_global().get()));
  ASSERT_EQ(unsetenv("HOME"), 0);
  EXPECT_EQ(sys::home_dir(), expected);
  // A non-empty HOME wins over the database, and it is read again on each call.
  ASSERT_EQ(setenv("HOME", "/elsewhere", 1), 0);
  EXPECT_EQ(sys::home_dir(), "/elsewhere");
}

}  // namespace
