/*
 * Checks how the two launchd property lists are filled and written, and how the console's owner is
 * read from an ls listing. The parameterised test writes both files under a temporary root, reads
 * them back through an outside plist parser and compares keys, values and order, so the filler is
 * not judged by its own code. Other tests compare the filled text with the embedded templates and
 * force write errors to see which file survives. The owner tests go from plain strings through a
 * fake process runner to a real ls. Target directories must exist before a write, as the writer
 * does not make them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "libs/platform/process_runner.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/platform/macos/console_owner.hpp"
#include "src/platform/macos/plists.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace macos = libquillmar::platform::macos;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Parses a written file with Debian's python3 plistlib (an independent reader).
ordered_json parse_plist(const fs::path& file) {
  sys::RealProcessRunner runner;
  auto out = runner.run({"/usr/bin/python3", {QUILLMAR_TEST_DIR "/plist_to_json.py", file.string()}, std::nullopt});
  if (!out || !out->status.success()) {
    ADD_FAILURE() << "plistlib could not read " << file << ": " << (out ? out->stderr_bytes : out.error().message);
    // A fatal ASSERT needs a void function, so the failure is recorded and a null value returned.
    // The callers' is_object() assertions then stop the test before it indexes into nothing.
    return nullptr;
  }
  return ordered_json::parse(out->stdout_bytes);
}

// The order is that of the parsed text, because ordered_json keeps insertion order. The default
// json type would sort the keys and hide a change of order.
std::vector<std::string> keys_of(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// One row of the name table: the inputs to the fill, then the texts that it must yield. The
// expectations are spelled out by hand, not computed, so that they stay independent of the quoting
// and lower-casing under test.
struct NameCase {
  std::string app_name;
  std::optional<std::string> bundle_id;
  std::string lower;            // the name lower-cased
  std::string expected_bundle;  // AssociatedBundleIdentifiers after the fill
  std::string daemon_command;   // third word of the daemon's ProgramArguments
};

// googletest finds this by argument-dependent lookup and uses it in failure messages, where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.app_name; }

class PlistNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PlistNames, WrittenFilesCarryEveryKeyAndValueInOrder) {
  const NameCase& c = GetParam();
  test_support::TempDir root;
  fs::create_directories(root / "Library/LaunchDaemons");
  fs::create_directories(root / "Library/LaunchAgents");
  // The second argument is put in front of the system paths, which keeps the test out of the real
  // /Library. For Quillmar the daemon file is
  // <root>/Library/LaunchDaemons/com.fenwold.Quillmar_service.plist.
  auto paths = macos::plist_paths(c.app_name, root.path().string());
  EXPECT_EQ(paths.daemon, (root / ("Library/LaunchDaemons/com.fenwold." + c.app_name + "_service.plist")).string());
  EXPECT_EQ(paths.agent, (root / ("Library/LaunchAgents/com.fenwold." + c.app_name + "_server.plist")).string());

  // The capture has to be open before write_plists runs, or the log line checked below would be
  // missed.
  zeb_common::log::Capture capture;
  std::optional<std::string_view> bundle;
  // The view borrows the string held by the test parameter, which outlives the call.
  if (c.bundle_id) bundle = *c.bundle_id;
  auto written = macos::write_plists(c.app_name, bundle, paths);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(capture.contains("[write-plists] Wrote daemon and agent plists"));

  const std::string app_dir = "/Applications/" + c.app_name + ".app/Contents/MacOS/";
  ordered_json daemon = parse_plist(paths.daemon);
  ASSERT_TRUE(daemon.is_object());
  // Comparing the whole list catches a missing key, an extra one and a changed order at once.
  EXPECT_EQ(keys_of(daemon), (std::vector<std::string>{"Label", "AssociatedBundleIdentifiers", "KeepAlive",
                                                       "ThrottleInterval", "ProgramArguments", "RunAtLoad",
                                                       "WorkingDirectory", "StandardErrorPath", "StandardOutPath"}));
  EXPECT_EQ(daemon["Label"], "com.fenwold." + c.app_name + "_service");
  EXPECT_EQ(daemon["AssociatedBundleIdentifiers"], c.expected_bundle);
  EXPECT_EQ(daemon["KeepAlive"], true);
  EXPECT_EQ(daemon["ThrottleInterval"], 1);
  EXPECT_EQ(daemon["ProgramArguments"], (ordered_json{"/bin/sh", "-c", c.daemon_command}));
  {
    // The shell launchd runs sees exactly one word: the service's path.
    sys::RealProcessRunner runner;
    // printf repeats its format for each argument, so the bars count the words. Without quotes, My
    // Remote would print /Applications/My|Remote.app/Contents/MacOS/service| instead of a single
    // path with one bar. A $(x) left open to the shell would also change the text.
    auto sh = runner.run(
        {"/bin/sh", {"-c", "printf '%s|' " + daemon["ProgramArguments"][2].get<std::string>()}, std::nullopt});
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->stdout_bytes, app_dir + "service|");
  }
  EXPECT_EQ(daemon["RunAtLoad"], true);
  EXPECT_EQ(daemon["WorkingDirectory"], app_dir);
  EXPECT_EQ(daemon["StandardErrorPath"], "/var/log/" + c.lower + "_service.err");
  EXPECT_EQ(daemon["StandardOutPath"], "/var/log/" + c.lower + "_service.out");

  ordered_json agent = parse_plist(paths.agent);
  ASSERT_TRUE(agent.is_object());
  EXPECT_EQ(keys_of(agent), (std::vector<std::string>{"Label", "AssociatedBundleIdentifiers", "LimitLoadToSessionType",
                                                      "KeepAlive", "ThrottleInterval", "RunAtLoad", "ProgramArguments",
                                                      "WorkingDirectory", "ProcessType"}));
  EXPECT_EQ(agent["Label"], "com.fenwold." + c.app_name + "_server");
  EXPECT_EQ(agent["AssociatedBundleIdentifiers"], c.expected_bundle);
  // Two strings in braces make an array here: nlohmann builds an object only if each element is
  // itself a two-element array starting with a string.
  EXPECT_EQ(agent["LimitLoadToSessionType"], (ordered_json{"LoginWindow", "Aqua"}));
  EXPECT_EQ(keys_of(agent["KeepAlive"]), (std::vector<std::string>{"SuccessfulExit", "AfterInitialDemand"}));
  // With SuccessfulExit false, launchd restarts the agent after a failing exit but not after a
  // clean one, unlike the daemon, whose KeepAlive is plainly true.
  EXPECT_EQ(agent["KeepAlive"]["SuccessfulExit"], false);
  EXPECT_EQ(agent["KeepAlive"]["AfterInitialDemand"], false);
  EXPECT_EQ(agent["ThrottleInterval"], 1);
  EXPECT_EQ(agent["RunAtLoad"], true);
  EXPECT_EQ(agent["ProgramArguments"], (ordered_json{app_dir + c.app_name, "--server"}));
  EXPECT_EQ(agent["WorkingDirectory"], app_dir);
  EXPECT_EQ(agent["ProcessType"], "Interactive");

  for (const auto& p : {paths.daemon, paths.agent}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
    // those fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
    // The temporary name ends in the process id of the writer, which is this same process. Its
    // absence shows that the file was moved into place or removed.
    EXPECT_FALSE(fs::exists(p + ".tmp." + std::to_string(::getpid())));
  }
}

// Tests are named by index, case0 onwards, because googletest allows just letters, digits and
// underscores there. In the quoted commands an apostrophe becomes '\'': close the quote, add an
// escaped apostrophe, open it again. In the last row both spellings are renamed: quillmar takes
// the lower-case name and Quillmar the name as given, so net.quillmar.Quillmar gives
// net.tool.Tool.
INSTANTIATE_TEST_SUITE_P(
    Names, PlistNames,
    ::testing::Values(NameCase{"Quillmar", std::nullopt, "quillmar", "com.fenwold.quillmar",
                               "/Applications/Quillmar.app/Contents/MacOS/service"},
                      // A space (and capitals): the shell command is quoted, the names keep their spelling.
                      NameCase{"My Remote", std::nullopt, "my remote", "com.fenwold.my remote",
                               "'/Applications/My Remote.app/Contents/MacOS/service'"},
                      // XML and shell metacharacters must come through as the very same text.
                      NameCase{"A&B<C>'D\"$(x)", std::nullopt, "a&b<c>'d\"$(x)", "com.fenwold.a&b<c>'d\"$(x)",
                               "'/Applications/A&B<C>'\\''D\"$(x).app/Contents/MacOS/service'"},
                      // Unicode lower-casing for the log names and the identifier.
                      NameCase{"\xC3\x84rger\xC3\x9C", std::nullopt, "\xC3\xA4rger\xC3\xBC",
                               "com.fenwold.\xC3\xA4rger\xC3\xBC",
                               "'/Applications/\xC3\x84rger\xC3\x9C.app/Contents/MacOS/service'"},
                      // A bundle identifier replaces the stock one; its "quillmar" is renamed as well.
                      NameCase{"Tool", std::string("org.example.tool&co"), "tool", "org.example.tool&co",
                               "/Applications/Tool.app/Contents/MacOS/service"},
                      NameCase{"Tool", std::string("net.quillmar.Quillmar"), "tool", "net.tool.Tool",
                               "/Applications/Tool.app/Contents/MacOS/service"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return "case" + std::to_string(info.index); });

TEST(PlistTemplates, StockNamesGiveTheTemplatesByteForByte) {
  for (const char* name : {"daemon.plist", "agent.plist"}) {
    auto tmpl = macos::embedded_file(name);
    ASSERT_TRUE(tmpl) << name;
    // Filling with the stock names must change nothing, whether the stock identifier is passed or
    // left out. This also lets a failure test below compare a written file directly with its
    // template.
    EXPECT_EQ(macos::fill_plist_template(*tmpl, "Quillmar", "com.fenwold.quillmar"), *tmpl) << name;
    EXPECT_EQ(macos::fill_plist_template(*tmpl, "Quillmar", std::nullopt), *tmpl) << name;
  }
  for (const char* name : {"install.scpt", "uninstall.scpt", "update.scpt"})
    EXPECT_TRUE(macos::embedded_file(name)) << name;
  // An unknown name gives an empty result, so the checks above cannot pass on a lookup that
  // accepts everything.
  EXPECT_FALSE(macos::embedded_file("missing.plist"));
}

// Starts from an empty root with no Library directories; each test adds what it needs. Members are
// initialised in declaration order, so root must stay above paths, which reads it. The suffix
// repeats the writer's own temporary naming, so a test can place an obstacle exactly where the
// next write will go.
class PlistWriteFailure : public ::testing::Test {
 protected:
  test_support::TempDir root;
  macos::PlistPaths paths = macos::plist_paths("Quillmar", root.path().string());
  std::string tmp_suffix = ".tmp." + std::to_string(::getpid());
};

TEST_F(PlistWriteFailure, MissingDirectoryFailsWithTheSystemErrorAndCreatesNothing) {
  auto r = macos::write_plists("Quillmar", std::nullopt, paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  // Not even the parent directories may appear, so a failed call leaves no trace under the root.
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST_F(PlistWriteFailure, AgentFailureKeepsTheNewDaemonAndTheOldAgent) {
  fs::create_directories(root / "Library/LaunchDaemons");
  fs::create_directories(root / "Library/LaunchAgents");
  test_support::write_file(paths.daemon, "old daemon");
  test_support::write_file(paths.agent, "old agent");
  // A non-empty directory where the agent's temporary file goes cannot be cleared.
  fs::create_directories(paths.agent + tmp_suffix + "/blocker");
  // The daemon is written first and succeeds, then the agent fails. The pair is not one
  // transaction: the new daemon stays, and the old agent is left whole because its replacement
  // never reached the rename.
  auto r = macos::write_plists("Quillmar", std::nullopt, paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "File exists (os error 17)");
  EXPECT_EQ(test_support::read_file(paths.daemon), *macos::embedded_file("daemon.plist"));
  EXPECT_EQ(test_support::read_file(paths.agent), "old agent");
}

TEST_F(PlistWriteFailure, LeftoverTemporaryFileFailsOnceAndIsRemoved) {
  fs::create_directories(root / "Library/LaunchDaemons");
  std::string dest = paths.daemon;
  test_support::write_file(dest, "previous");
  test_support::write_file(dest + tmp_suffix, "leftover");
  // The temporary file is created exclusively, so an existing one is an error and is not written
  // over. The failed attempt clears it away, which is why the same call works the second time.
  auto first = macos::write_file_atomically(dest, "new");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().os, std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dest + tmp_suffix));
  EXPECT_EQ(test_support::read_file(dest), "previous");
  ASSERT_TRUE(macos::write_file_atomically(dest, "new"));
  EXPECT_EQ(test_support::read_file(dest), "new");
}

TEST(PlistWriteAtomic, ReplacesTheDestinationWhateverTheUmask) {
  test_support::TempDir dir;
  std::string dest = (dir / "x.plist").string();
  test_support::write_file(dest, "old");
  ::chmod(dest.c_str(), 0600);
  // With this mask a file created as 0644 would end up 0600, so the writer must set the mode
  // itself. The old destination's 0600 must not carry over either.
  mode_t old_mask = ::umask(0077);
  auto r = macos::write_file_atomically(dest, std::string(100000, 'x'));
  ::umask(old_mask);
  // The umask belongs to the whole process. It is put back before this assertion, since an early
  // return would leave it changed for later tests.
  ASSERT_TRUE(r);
  EXPECT_EQ(test_support::read_file(dest), std::string(100000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ConsoleOwner, ThirdFieldOfTheFirstLineThatHasOne) {
  struct Row {
    std::string output;
    std::string owner;
  };
  // Lines with fewer than three fields are passed over: in the third row the blank lines and "only
  // two" are skipped, and "crw 1 0 0" gives 0. The em space literal is split in two because the c
  // after it would be read as another hex digit. Each invalid byte becomes its own U+FFFD, so FF
  // FE gives two.
  const Row rows[] = {
      {"crw-------  1 501  0  0,   0 Dec 21 09:00 /dev/console\n", "501"},
      {"crw--w----  1 alice  tty  0,0 Dec 21 09:00 /dev/console\r\n", "alice"},
      {"\n  \nonly two\ncrw 1 0 0\n", "0"},
      {"a\tb \xC2\xA0 c", "c"},  // tab and no-break space separate fields
      {"a b\xE2\x80\x83"
       "c d",
       "c"},  // em space too
      {"mode links\n", ""},
      {"", ""},
      {"a b \xFF\xFE\n", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // invalid bytes become replacement characters
  };
  for (const auto& row : rows) EXPECT_EQ(macos::parse_console_owner(row.output), row.owner) << row.output;
}

TEST(ConsoleOwner, RunsLsByAbsolutePathAndIgnoresTheExitStatus) {
  // The fake exits with 1 but still prints a listing, and the owner is taken from that text. A
  // program that cannot start at all yields an empty owner, not an error.
  sys::FakeProcessRunner fake;
  fake.on("/bin/ls", {"-n", "/dev/console"},
          sys::FakeProcessRunner::exits(1, "crw------- 1 0 0 5, 1 x /dev/console\n"));
  EXPECT_EQ(macos::console_owner("-n", fake), "0");
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].program, "/bin/ls");

  sys::FakeProcessRunner missing;
  missing.on_program("/bin/ls", sys::FakeProcessRunner::cannot_start("/bin/ls: No such file or directory"));
  EXPECT_EQ(macos::console_owner("-n", missing), "");
}

TEST(ConsoleOwner, RealListingOfAFileGivesItsOwner) {
  test_support::TempDir dir;
  std::string console = (dir / "console").string();
  test_support::write_file(console, "");
  // Giving a file to another user needs root. The id 4321 needs no account, because -n prints
  // numbers.
  if (::chown(console.c_str(), 4321, 0) != 0) {
    QM_SKIP_WITHOUT_PRIVILEGE("cannot chown a file here (needs root)");
  }
  sys::RealProcessRunner runner;
  EXPECT_EQ(macos::console_owner("-n", runner, console), "4321");
  // For an absent file ls prints nothing on standard output, so there is no third field and the
  // owner is empty.
  EXPECT_EQ(macos::console_owner("-n", runner, (dir / "absent").string()), "");
}

}  // namespace
