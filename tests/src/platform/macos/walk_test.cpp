// The walk over a copied bundle: one row per layout, each built for real
// under a temporary root.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "src/platform/macos/install_update.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using libquillmar::platform::macos::validate_update_bundle;
using test_support::write_file;

namespace {

// A minimal bundle with a framework carrying the usual internal links.
void base_bundle(const fs::path& app) {
  // Rows change, link to or replace these files, so their paths are part of what the table relies
  // on.
  write_file(app / "Contents/Info.plist", "<plist/>");
  write_file(app / "Contents/MacOS/service", "bin");
  write_file(app / "Contents/MacOS/Quillmar", "bin");
  const fs::path fw = app / "Contents/Frameworks/Foo.framework";
  write_file(fw / "Versions/A/Foo", "lib");
  write_file(fw / "Versions/A/Resources/info.txt", "res");
  // The links form a chain: Foo leads to Versions/Current/Foo, and Current leads to A, which gives
  // Versions/A/Foo. All are relative and stay inside Foo.framework.
  fs::create_directory_symlink("A", fw / "Versions/Current");
  fs::create_symlink("Versions/Current/Foo", fw / "Foo");
  fs::create_directory_symlink("Versions/Current/Resources", fw / "Resources");
}

struct WalkRow {
  const char* name;
  // Changes the finished base bundle in place, before the walk. It may also skip the test.
  std::function<void(const fs::path& app)> arrange;
  const char* error_prefix;  // nullptr: accepted
  const char* bad_path;      // relative to the app; appended to the prefix
};

// Binding creates the socket file, and closing the descriptor leaves it in place for the walk to
// find. If socket() fails, bind fails on the bad descriptor, so the one return value covers both.
// The path has to fit into sun_path, as a longer one is cut short.
int make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return rc;
}

const WalkRow ROWS[] = {
    {"framework internal links pass", [](const fs::path&) {}, nullptr, nullptr},
    {"link at the top", [](const fs::path& a) { fs::create_symlink("Contents/MacOS/service", a / "service"); },
     "[root-update] symlink outside framework: ", "service"},
    {"link in Contents/MacOS", [](const fs::path& a) { fs::create_symlink("service", a / "Contents/MacOS/helper"); },
     "[root-update] symlink outside framework: ", "Contents/MacOS/helper"},
    {"framework link two levels up into MacOS/service",
     [](const fs::path& a) {
       fs::create_symlink("../../MacOS/service", a / "Contents/Frameworks/Foo.framework/escape");
     },
     "[root-update] symlink in update bundle: ", "Contents/Frameworks/Foo.framework/escape"},
    {"absolute framework link outside",
     [](const fs::path& a) {
       fs::create_symlink("/etc/passwd", a / "Contents/Frameworks/Foo.framework/Versions/A/pw");
     },
     "[root-update] symlink in update bundle: ", "Contents/Frameworks/Foo.framework/Versions/A/pw"},
    {"absolute framework link into its own framework",
     [](const fs::path& a) {
       fs::create_symlink(a / "Contents/Frameworks/Foo.framework/Versions/A/Foo",
                          a / "Contents/Frameworks/Foo.framework/Versions/A/Alias");
     },
     "[root-update] symlink in update bundle: ", "Contents/Frameworks/Foo.framework/Versions/A/Alias"},
    {"absolute framework link to its own framework root",
     [](const fs::path& a) {
       fs::create_directory_symlink(a / "Contents/Frameworks/Foo.framework",
                                    a / "Contents/Frameworks/Foo.framework/Versions/Root");
     },
     "[root-update] symlink in update bundle: ", "Contents/Frameworks/Foo.framework/Versions/Root"},
    {"relative framework link to a file of its own version",
     [](const fs::path& a) { fs::create_symlink("Foo", a / "Contents/Frameworks/Foo.framework/Versions/A/Alias"); },
     nullptr, nullptr},
    {"link to the framework root itself",
     [](const fs::path& a) {
       fs::create_directory_symlink("..", a / "Contents/Frameworks/Foo.framework/Versions/Self");
     },
     nullptr, nullptr},
    {"framework link that leaves the bundle and comes back through a link outside it",
     [](const fs::path& a) {
       // A folder of a local user's beside the staged bundle, leading back in.
       fs::create_directory_symlink(a / "Contents/Frameworks/Foo.framework/Versions/A", a.parent_path() / "outside");
       fs::create_symlink("../../../../../outside/Foo", a / "Contents/Frameworks/Foo.framework/Versions/A/back");
     },
     "[root-update] symlink in update bundle: ", "Contents/Frameworks/Foo.framework/Versions/A/back"},
    {"a .. behind a name, which a link there would take elsewhere",
     [](const fs::path& a) {
       const fs::path fw = a / "Contents/Frameworks/Foo.framework";
       fs::create_directory_symlink("../..", fw / "Versions/A/Top");  // the framework root: inside
       write_file(a / "Contents/Frameworks/Foo", "outside the framework");
       fs::create_symlink("Versions/A/Top/../Foo", fw / "up");
     },
     "[root-update] symlink in update bundle: ", "Contents/Frameworks/Foo.framework/up"},
    {"a .. that stays below the framework root passes",
     [](const fs::path& a) {
       fs::create_symlink("../A/Resources/info.txt", a / "Contents/Frameworks/Foo.framework/Versions/A/Info");
     },
     nullptr, nullptr},
    {"prefix trap: Foo.framework-evil is not inside Foo.framework",
     [](const fs::path& a) {
       write_file(a / "Contents/Frameworks/Foo.framework-evil/payload", "evil");
       fs::create_symlink("../Foo.framework-evil/payload", a / "Contents/Frameworks/Foo.framework/trap");
     },
     "[root-update] symlink in update bundle: ", "Contents/Frameworks/Foo.framework/trap"},
    {"a directory named Foo.framework-evil is no framework root",
     [](const fs::path& a) {
       write_file(a / "Contents/Frameworks/Foo.framework-evil/payload", "evil");
       fs::create_symlink("payload", a / "Contents/Frameworks/Foo.framework-evil/alias");
     },
     "[root-update] symlink outside framework: ", "Contents/Frameworks/Foo.framework-evil/alias"},
    {"nested framework is the root of its own contents",
     [](const fs::path& a) {
       const fs::path inner = a / "Contents/Frameworks/Foo.framework/Versions/A/Frameworks/Bar.framework";
       write_file(inner / "Versions/B/Bar", "lib");
       fs::create_directory_symlink("B", inner / "Versions/Current");
     },
     nullptr, nullptr},
    {"link from a nested framework into its parent framework",
     [](const fs::path& a) {
       const fs::path inner = a / "Contents/Frameworks/Foo.framework/Versions/A/Frameworks/Bar.framework";
       write_file(inner / "Versions/B/Bar", "lib");
       fs::create_symlink("../../../../Foo", inner / "up");
     },
     "[root-update] symlink in update bundle: ",
     "Contents/Frameworks/Foo.framework/Versions/A/Frameworks/Bar.framework/up"},
    {"link between sibling frameworks",
     [](const fs::path& a) {
       write_file(a / "Contents/Frameworks/Bar.framework/Bar", "lib");
       fs::create_symlink("../Foo.framework/Foo", a / "Contents/Frameworks/Bar.framework/Foo");
     },
     "[root-update] symlink in update bundle: ", "Contents/Frameworks/Bar.framework/Foo"},
    {"a link named like a framework is no framework root",
     [](const fs::path& a) { fs::create_directory_symlink("/tmp", a / "Contents/Frameworks/Evil.framework"); },
     "[root-update] symlink outside framework: ", "Contents/Frameworks/Evil.framework"},
    {"a framework-named link inside a framework is judged by that framework",
     [](const fs::path& a) {
       fs::create_directory_symlink("/tmp", a / "Contents/Frameworks/Foo.framework/Versions/Out.framework");
     },
     "[root-update] symlink in update bundle: ", "Contents/Frameworks/Foo.framework/Versions/Out.framework"},
    {"upper-case suffix is no framework",
     [](const fs::path& a) {
       write_file(a / "Contents/Frameworks/Baz.FRAMEWORK/Baz", "lib");
       fs::create_symlink("Baz", a / "Contents/Frameworks/Baz.FRAMEWORK/Alias");
     },
     "[root-update] symlink outside framework: ", "Contents/Frameworks/Baz.FRAMEWORK/Alias"},
    {"FIFO", [](const fs::path& a) { ASSERT_EQ(::mkfifo((a / "Contents/Resources.fifo").c_str(), 0644), 0); },
     "[root-update] unsupported file in update bundle: ", "Contents/Resources.fifo"},
    {"socket", [](const fs::path& a) { ASSERT_EQ(make_socket(a / "Contents/s.sock"), 0); },
     "[root-update] unsupported file in update bundle: ", "Contents/s.sock"},
    {"character device",
     [](const fs::path& a) {
       if (::mknod((a / "Contents/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
         QM_SKIP_WITHOUT_PRIVILEGE("mknod not permitted");
       }
     },
     "[root-update] unsupported file in update bundle: ", "Contents/null"},
    {"device inside a framework",
     [](const fs::path& a) {
       if (::mknod((a / "Contents/Frameworks/Foo.framework/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
         QM_SKIP_WITHOUT_PRIVILEGE("mknod not permitted");
       }
     },
     "[root-update] unsupported file in update bundle: ", "Contents/Frameworks/Foo.framework/null"},
    {"set-user-id file",
     [](const fs::path& a) { ASSERT_EQ(::chmod((a / "Contents/MacOS/service").c_str(), 04755), 0); },
     "[root-update] set-id file in update bundle: ", "Contents/MacOS/service"},
    {"set-group-id file",
     [](const fs::path& a) {
       ASSERT_EQ(::chmod((a / "Contents/Frameworks/Foo.framework/Versions/A/Foo").c_str(), 02755), 0);
     },
     "[root-update] set-id file in update bundle: ", "Contents/Frameworks/Foo.framework/Versions/A/Foo"},
};

class BundleWalk : public ::testing::TestWithParam<WalkRow> {};

TEST_P(BundleWalk, Row) {
  const WalkRow& row = GetParam();
  test_support::TempDir tmp;
  const fs::path app = tmp / "Quillmar.app";
  base_bundle(app);
  row.arrange(app);
  // A skip inside arrange returns only from the lambda. Without this check the walk would run on a
  // bundle that lacks the device, and the row would fail.
  if (::testing::Test::IsSkipped()) return;
  auto result = validate_update_bundle(app, std::nullopt);
  if (!row.error_prefix) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    ASSERT_FALSE(result.has_value());
    // The whole message is compared, so the path must be the full one of the offending entry: for
    // "link at the top" the prefix is followed by the app's path and "/service".
    EXPECT_EQ(result.error().message, std::string(row.error_prefix) + (app / row.bad_path).string());
  }
}

// Other characters become underscores, as test names allow no more than letters, digits and
// underscores. Two rows whose names differ only in punctuation would therefore collide.
INSTANTIATE_TEST_SUITE_P(Layouts, BundleWalk, ::testing::ValuesIn(ROWS), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

TEST(BundleWalkErrors, DanglingFrameworkLinkFailsWithTheNotFoundError) {
  test_support::TempDir tmp;
  const fs::path app = tmp / "Quillmar.app";
  base_bundle(app);
  // The link is relative and would stay inside the framework, so it fails only because its target
  // can't be resolved.
  fs::create_symlink("Versions/A/Missing", app / "Contents/Frameworks/Foo.framework/Gone");
  auto result = validate_update_bundle(app, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("Missing"), std::string::npos) << result.error().message;
  EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos) << result.error().message;
}

TEST(BundleWalkErrors, MissingBundleAndUnreadableDirectory) {
  test_support::TempDir tmp;
  auto missing = validate_update_bundle(tmp / "None.app", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, (tmp / "None.app").string() + ": No such file or directory");

  // A directory that cannot be listed (root passes mode checks, so drop to a
  // user that is refused).
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path app = tmp / "Quillmar.app";
  base_bundle(app);
  // Comes after base_bundle, which still has to write into this directory.
  ASSERT_EQ(::chmod((app / "Contents/MacOS").c_str(), 0), 0);
  // Dropping privileges can't be undone, so it happens in a child process and the parent keeps its
  // rights for cleaning up.
  pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first, because after setuid the process may no longer change it.
    // Exit code 3 is kept for a failed drop, apart from the 0 and 1 of the check itself.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    auto r = validate_update_bundle(app, std::nullopt);
    // _exit ends the child at once. A normal return would run the destructor of tmp and remove the
    // tree under the parent, and the child would go on with the remaining tests.
    _exit(!r.has_value() && r.error().message.find("Permission denied") != std::string::npos ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) {
    QM_SKIP_WITHOUT_PRIVILEGE("cannot drop to uid 65534");
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
