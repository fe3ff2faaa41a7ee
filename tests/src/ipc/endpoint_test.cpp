/*
 * Drives the creation of an IPC endpoint against real directories, sockets and pid files below a
 * temporary root, then checks what is left on disk, what was logged and how often a running server
 * was probed. The fixture picks a runtime directory path without creating it, so each case first
 * plants the state it wants and then calls `create`, which wraps the real probe in a counter. The
 * counter, the log capture and the io_context are shared by the rows of one test, so table-driven
 * cases clear the directory, and the counter or log where they check them. Cases outside the
 * fixture need no root.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "libs/zeb_common/src/bytes_codec/codec.hpp"
#include "src/ipc/data.hpp"

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/ipc_endpoint.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ipc = libquillmar::ipc;
namespace zlog = zeb_common::log;

namespace {

// Both ids are used only as numbers in chown and setuid, so no account has to exist for them. They
// differ from each other and from root, which lets a case tell the directory's owner from the user
// running the code.
constexpr uid_t OTHER_UID = 54322;
constexpr uid_t NONROOT_UID = 54321;

// Device and inode together identify a file, so a socket that was unlinked and created again at
// the same path normally compares unequal to the old one.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Uses lstat so that a symbolic link is reported as a link; with stat, a link left at the socket
// path could pass for what it points to.
std::optional<struct stat> lstat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A path that cannot be examined gives {0, 0}, so two absent files compare equal; check that the
// file exists before relying on the comparison.
FileId id_of(const std::string& path) {
  auto st = lstat_of(path);
  return st ? FileId{st->st_dev, st->st_ino} : FileId{};
}

// A listening socket at `path`, as a live server holds it.
int listen_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address supplies the terminating NUL. The path has to be shorter than sun_path,
  // which is 108 bytes on Linux, so the temporary root must stay short.
  std::copy(path.begin(), path.end(), addr.sun_path);
  // The bind creates the socket file, so the path must be free beforehand. Failure is reported as
  // -1 after the descriptor is closed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket file nobody listens on any more: what a dead server leaves.
void stale_socket_at(const std::string& path) {
  // Closing a bound Unix socket does not unlink its file, so the entry stays while connections to
  // it are refused.
  int fd = listen_at(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

bool connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  // True only while some process listens at the path: a leftover socket file refuses the
  // connection, and a missing one fails too.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      QM_SKIP_WITHOUT_PRIVILEGE("these cases need root (owners, takeover)");
    }
    // Other users must be able to reach directories below the temporary root.
    ::chmod(root.path().c_str(), 0755);
    // Only the path is chosen here. Cases that need an existing directory make it themselves, with
    // the owner and mode they want to see handled.
    dir = (root / (test_support::unique_name("Q") + "-service")).string();
  }

  std::string sock(const std::string& postfix) const { return dir + "/ipc" + postfix; }

  // Creates the endpoint on a fresh runtime; `probes` counts the probe calls.
  std::expected<ipc::IpcEndpoint, ipc::IpcError> create(const std::string& postfix) {
    std::string path = sock(postfix);
    ipc::EndpointOptions options;
    // The lambda copies postfix and path because it is moved into the options and runs later
    // inside the coroutine, and it counts before probing so that a failed probe is counted as
    // well.
    options.probe = [this, postfix, path]() -> asio::awaitable<bool> {
      ++probes;
      co_return co_await ipc::probe_ipc_server_at(postfix, path);
    };
    // The context is a member of the fixture, so it outlives the acceptor inside the endpoint
    // handed back to the test body.
    return test_support::run_until_idle(io, ipc::create_ipc_endpoint_at(postfix, path, std::move(options)));
  }

  test_support::TempDir root;
  std::string dir;
  asio::io_context io;
  int probes = 0;
  zlog::Capture capture;
};

TEST_F(Endpoint, FirstStartCreatesDirectorySocketAndPidFileWithTheirModes) {
  struct Row {
    std::string postfix;
    mode_t dir_mode, sock_mode;
    std::string started_line;
  };
  // Mode 0711 lets other users pass through the directory to a known name without listing it, and
  // 0666 lets them connect, since connecting needs write permission on the socket. The empty
  // postfix keeps both to the owner.
  for (const Row& row : {Row{"_service", 0711, 0666, "Started protected ipc service server: postfix=_service"},
                         Row{"_uinput_kb", 0711, 0666, ""}, Row{"", 0700, 0600, ""}}) {
    // Without this the second and third rows would find the directory of the row before and would
    // no longer test a first start.
    fs::remove_all(dir);
    capture.clear();
    auto ep = create(row.postfix);
    ASSERT_TRUE(ep) << ep.error().text();
    EXPECT_EQ(ep->socket_path, sock(row.postfix));
    auto d = lstat_of(dir);
    ASSERT_TRUE(d && S_ISDIR(d->st_mode));
    EXPECT_EQ(d->st_mode & 07777, row.dir_mode) << row.postfix;
    auto s = lstat_of(sock(row.postfix));
    ASSERT_TRUE(s && S_ISSOCK(s->st_mode));
    EXPECT_EQ(s->st_mode & 07777, row.sock_mode) << row.postfix;
    auto p = lstat_of(sock(row.postfix) + ".pid");
    ASSERT_TRUE(p && S_ISREG(p->st_mode));
    EXPECT_EQ(p->st_mode & 07777, 0600u);
    EXPECT_EQ(test_support::read_file(sock(row.postfix) + ".pid"), std::to_string(::getpid()));
    // An empty started_line selects the general wording: "_uinput_kb" gives "Started ipc_uinput_kb
    // server at path: " followed by the socket path. The comparison below is with a one-element
    // list, so any extra line under that target fails too.
    std::string line = row.started_line.empty() ? "Started ipc" + row.postfix + " server at path: " + sock(row.postfix)
                                                : row.started_line;
    EXPECT_EQ(capture.messages("libquillmar::ipc"), std::vector<std::string>{line});
    // The probe runs even when nothing was there before. The counter belongs to the fixture, so it
    // is reset for the next row.
    EXPECT_EQ(probes, 1);
    probes = 0;
  }
}

TEST_F(Endpoint, ListensAndHandsOutConnections) {
  auto ep = create("_uinput_t");
  ASSERT_TRUE(ep);
  int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = sock("_uinput_t");
  std::copy(path.begin(), path.end(), addr.sun_path);
  // This returns before anyone accepts, because the kernel queues the connection in the listen
  // backlog. The accept below then finds it waiting, so one thread is enough.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  boost::system::error_code ec;
  auto accepted = ep->acceptor.accept(ec);
  EXPECT_FALSE(ec) << ec.message();
  ::close(client);
}

TEST_F(Endpoint, WrongModeIsCorrectedAndTheOldSocketEntryScrubbed) {
  // The mode given to mkdir is reduced by the umask, so the chmod that follows is what really
  // makes the directory 0777.
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ::chmod(dir.c_str(), 0777);
  // A regular file where the socket goes: no server answers, the scrub removes it.
  test_support::write_file(sock("_service"), "planted");
  auto ep = create("_service");
  ASSERT_TRUE(ep) << ep.error().text();
  EXPECT_EQ(lstat_of(dir)->st_mode & 07777, 0711u);
  EXPECT_TRUE(S_ISSOCK(lstat_of(sock("_service"))->st_mode));
}

TEST_F(Endpoint, RootTakesOverAForeignProtectedDirectoryAndRecreatesThePidFile) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The group 4242 differs from both the user id and root's group, so a takeover that also changed
  // the group would show up below.
  ASSERT_EQ(::chown(dir.c_str(), OTHER_UID, 4242), 0);
  // The other user planted a pid file that is a hard link to a file of root's.
  std::string precious = (root / "precious").string();
  test_support::write_file(precious, "keep me");
  std::string pid_path = sock("_service") + ".pid";
  // Writing the pid through this link would overwrite root's file. The content of `precious` and a
  // link count of 1 afterwards show that the entry was replaced by a new file.
  ASSERT_EQ(::link(precious.c_str(), pid_path.c_str()), 0);
  stale_socket_at(sock("_service"));

  auto ep = create("_service");
  ASSERT_TRUE(ep) << ep.error().text();
  auto d = lstat_of(dir);
  EXPECT_EQ(d->st_uid, 0u);
  EXPECT_EQ(d->st_gid, 4242u);  // group kept
  EXPECT_EQ(d->st_mode & 07777, 0711u);
  EXPECT_EQ(test_support::read_file(precious), "keep me");
  auto p = lstat_of(pid_path);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->st_nlink, 1u);
  EXPECT_EQ(test_support::read_file(pid_path), std::to_string(::getpid()));
}

TEST_F(Endpoint, ForeignOwnerIsRefusedUnlessRootOnAProtectedPostfix) {
  struct Row {
    uid_t run_as;
    std::string postfix;
    std::string error;  // empty: success
  };
  // The expected owner is the uid of the running process, not always root: uid 54321 is refused
  // even on "_service". Only root combined with a protected postfix succeeds.
  const Row rows[] = {
      {0, "", "unsafe ipc parent owner, postfix=, expected uid 0, got 54322: "},
      {NONROOT_UID, "", "unsafe ipc parent owner, postfix=, expected uid 54321, got 54322: "},
      {NONROOT_UID, "_service", "unsafe ipc parent owner, postfix=_service, expected uid 54321, got 54322: "},
      {0, "_uinput_x", ""},
  };
  for (const Row& row : rows) {
    fs::remove_all(dir);
    // Readable by all, so the owner check is what refuses it.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), OTHER_UID, OTHER_UID), 0);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // Dropping to another uid cannot be undone, so each row runs in a child. It leaves through
    // _exit, which skips the destructors that would delete the parent's temporary directory.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipefd[0]);
      // Groups go first and the uid last, because a process that has given up root may no longer
      // change its groups. Exit code 3 marks a failed switch, which the parent tells apart from a
      // refused endpoint.
      if (row.run_as != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(row.run_as) != 0 || ::setuid(row.run_as) != 0))
        ::_exit(3);
      std::string message = "ok";
      {
        // The child builds its own context instead of using the fixture's, whose internal
        // descriptors it shares with the parent after the fork.
        asio::io_context child_io;
        ipc::EndpointOptions options;
        options.probe = []() -> asio::awaitable<bool> { co_return false; };
        auto ep = test_support::run_until_idle(
            child_io, ipc::create_ipc_endpoint_at(row.postfix, sock(row.postfix), std::move(options)));
        if (!ep) message = ep.error().text();
      }
      (void)!::write(pipefd[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // The loop ends at end of file, which comes only once every write end is closed; that is why
    // the parent closes its own copy first.
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child could not switch user";
    if (row.error.empty())
      EXPECT_EQ(got, "ok");
    else
      EXPECT_EQ(got, row.error + dir) << "as uid " << row.run_as << " on '" << row.postfix << "'";
    // Success means the directory was taken over, so its owner is now 0; a refusal must leave it
    // with 54322.
    EXPECT_EQ(lstat_of(dir)->st_uid, row.error.empty() ? 0u : OTHER_UID);
  }
}

TEST_F(Endpoint, DirectoryThatIsALinkOrAFileFailsTheNoFollowOpen) {
  std::string real = (root / "real").string();
  ASSERT_EQ(::mkdir(real.c_str(), 0711), 0);
  // The link leads to a directory with a suitable owner and mode, so only the refusal to follow
  // links can make this fail.
  ASSERT_EQ(::symlink(real.c_str(), dir.c_str()), 0);
  auto linked = create("_service");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "failed to open ipc parent dir (no-follow): postfix=_service, parent=" + dir +
                                       ", err=Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(real));
  ::unlink(dir.c_str());
  test_support::write_file(dir, "");
  auto file = create("");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "failed to open ipc parent dir (no-follow): postfix=, parent=" + dir +
                                     ", err=Not a directory (os error 20)");
  // Both attempts stop at opening the directory, before any server is looked for.
  EXPECT_EQ(probes, 0);
}

TEST_F(Endpoint, LiveServerIsLeftAloneAndTheBindFails) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
  std::string path = sock("_uinput_t");
  // Nothing accepts on this socket. For this postfix a connection waiting in the backlog is enough
  // to count as live, unlike "_service", which has to answer a query.
  int live = listen_at(path);
  ASSERT_GE(live, 0);
  // Our own pid names a process of the same name: the hint holds.
  test_support::write_file(path + ".pid", "  " + std::to_string(::getpid()) + "\n");
  FileId before = id_of(path);

  auto ep = create("_uinput_t");
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().kind, ipc::ErrorKind::AddrInUse);
  EXPECT_EQ(probes, 1);
  // Comparing the inode catches a socket that was removed and bound again, which a mere existence
  // check would miss.
  EXPECT_EQ(id_of(path), before);
  EXPECT_EQ(test_support::read_file(path + ".pid"), "  " + std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(capture.contains("Failed to start ipc_uinput_t server at path " + path +
                               ": Address already in use (os error 98)"));
  ::close(live);
}

// A server on "_service" counts as live only when it answers the
// configuration query with a configuration.
TEST_F(Endpoint, ServiceProbeAsksForTheConfiguration) {
  struct Row {
    std::string what;
    std::optional<ipc::Data> reply;  // none: closes without a word
    bool live;
  };
  const Row rows[] = {
      {"answers with a configuration", ipc::Data(ipc::data::SyncConfig{ipc::ConfigPair{}}), true},
      {"answers without one", ipc::Data(ipc::data::SyncConfig{}), false},
      {"answers something else", ipc::Data(ipc::data::Close{}), false},
      {"says nothing", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
    std::string path = sock("_service");
    int live = listen_at(path);
    ASSERT_GE(live, 0);
    std::string asked;
    // The answer has to come from a second thread, because `create` does not return until its
    // probe has finished.
    std::thread server([&] {
      int c = ::accept(live, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n = ::read(c, buf, sizeof buf);
      // The expected query is 27 characters, so a full read gives 28 bytes with the header. A read
      // of one byte or less leaves `asked` empty and fails the comparison.
      if (n > 1) asked.assign(buf + 1, static_cast<std::size_t>(n - 1));  // after the 1-byte header
      if (row.reply) {
        std::string json = ipc::data_to_json(*row.reply);
        zeb_common::bytes_codec::BytesMut out;
        (void)zeb_common::bytes_codec::length_prefix_encode(
            false, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), out);
        (void)!::write(c, out.data(), out.size());
      }
      ::close(c);
    });
    auto ep = create("_service");
    // The join comes before `asked` is read, so the thread's write to it is complete and visible
    // here.
    server.join();
    EXPECT_EQ(asked, R"({"t":"SyncConfig","c":null})");
    EXPECT_EQ(probes, 1);
    probes = 0;
    if (row.live) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().text(), "Address already in use (os error 98)");
      // The listener is still open although its thread has ended, so this connection is queued and
      // succeeds as long as the file was not removed.
      EXPECT_TRUE(connects(path)) << "the live server's socket stays";
    } else {
      EXPECT_TRUE(ep) << ep.error().text();
    }
    ::close(live);
  }
}

TEST_F(Endpoint, StaleServerIsRemovedAfterItsProbes) {
  struct Row {
    std::string pid_text;
    int probes;  // a hint that holds earns a second look
  };
  // The first four texts do not lead to a second probe. The test's own pid names a running process
  // of the same name, so the server is probed once more before its socket is removed.
  const Row rows[] = {{"garbage", 1}, {"0", 1}, {"", 1}, {"+2147483647", 1}, {std::to_string(::getpid()), 2}};
  for (const Row& row : rows) {
    fs::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
    std::string path = sock("_uinput_t");
    stale_socket_at(path);
    test_support::write_file(path + ".pid", row.pid_text);
    probes = 0;
    auto ep = create("_uinput_t");
    ASSERT_TRUE(ep) << ep.error().text();
    EXPECT_EQ(probes, row.probes) << row.pid_text;
    // The planted socket had no listener, so a successful connection proves that a new one was
    // bound in its place.
    EXPECT_TRUE(connects(path));
    EXPECT_EQ(test_support::read_file(path + ".pid"), std::to_string(::getpid()));
  }
}

TEST_F(Endpoint, WhatSitsAtTheSocketPathIsRemovedWithoutFollowingLinks) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
  std::string path = sock("_uinput_t");
  std::string target = (root / "target").string();
  test_support::write_file(target, "outside");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  // The endpoint is a temporary destroyed at the end of this statement, yet its socket file stays,
  // which the check of the file type relies on.
  ASSERT_TRUE(create("_uinput_t"));
  EXPECT_EQ(test_support::read_file(target), "outside");
  EXPECT_TRUE(S_ISSOCK(lstat_of(path)->st_mode));

  fs::remove_all(dir);
  ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // an empty directory goes
  ASSERT_TRUE(create("_uinput_t"));

  fs::remove_all(dir);
  ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
  fs::create_directories(path + "/inside");  // a non-empty one stays, and the bind fails
  capture.clear();
  auto ep = create("_uinput_t");
  ASSERT_FALSE(ep);
  // A failed removal is only logged as a warning about the stale entry; creation goes on and fails
  // later, because the bind finds the path occupied.
  EXPECT_EQ(capture.messages("libquillmar::ipc::ipc_fs"),
            std::vector<std::string>{"Failed to remove stale ipc socket via secure parent fd: postfix=_uinput_t, "
                                     "err=failed to remove preexisting ipc parent dir entry by fd: parent=" +
                                     dir + ", entry=ipc_uinput_t, err=Directory not empty (os error 39)"});
  EXPECT_TRUE(fs::exists(path + "/inside"));
}

TEST_F(Endpoint, UnusablePidFileIsWarnedAndLeftUntouched) {
  struct Row {
    std::string name;
    // Receives the pid path and a bystander file, and leaves at the pid path something that must
    // not be written to.
    std::function<void(const std::string& pid_path, const std::string& other)> plant;
    std::string error;  // after "err=", with {path}
  };
  const std::string other = (root / "other").string();
  const Row rows[] = {
      {"symlink", [](auto& p, auto& o) { ASSERT_EQ(::symlink(o.c_str(), p.c_str()), 0); },
       "failed to open pid file with no-follow '{path}': Too many levels of symbolic links (os error 40)"},
      {"directory", [](auto& p, auto&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "failed to open pid file with no-follow '{path}': Is a directory (os error 21)"},
      {"foreign",
       [](auto& p, auto&) {
         test_support::write_file(p, "123");
         ASSERT_EQ(::chown(p.c_str(), OTHER_UID, OTHER_UID), 0);
       },
       "pid file owner mismatch: expected uid 0, got 54322 for '{path}'"},
      {"hard link", [](auto& p, auto& o) { ASSERT_EQ(::link(o.c_str(), p.c_str()), 0); },
       "pid file link count mismatch: expected 1, got 2 for '{path}'"},
  };
  for (const Row& row : rows) {
    fs::remove_all(dir);
    // Removing the bystander as well gives it a fresh inode, so the hard link row sees a count of
    // exactly 2.
    fs::remove_all(other);
    ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
    test_support::write_file(other, "other content");
    std::string pid_path = sock("_service") + ".pid";
    row.plant(pid_path, other);
    capture.clear();
    auto ep = create("_service");
    // An unusable pid file does not stop the server: the endpoint is still created. The directory
    // already belongs to root here, so the planted entry stays, unlike in the takeover of a
    // foreign directory.
    ASSERT_TRUE(ep) << row.name << ": " << ep.error().text();
    std::string error = row.error;
    // 6 is the length of the placeholder "{path}". Each row's text has to contain it, since a
    // failed find would make replace throw.
    error.replace(error.find("{path}"), 6, pid_path);
    EXPECT_EQ(capture.messages("libquillmar::ipc::ipc_fs"),
              std::vector<std::string>{"Failed to write pid file for postfix '_service', path='" + pid_path +
                                       "', err=" + error})
        << row.name;
    EXPECT_EQ(test_support::read_file(other), "other content") << row.name;
    if (row.name == "foreign") {
      EXPECT_EQ(test_support::read_file(pid_path), "123");
    }
  }
}

TEST(EndpointPaths, SocketPathTooLongForTheAddressFailsAtTheBind) {
  test_support::TempDir root;
  // A name of 120 characters is valid for a directory, whose limit is 255 on Linux, but it already
  // exceeds the 108 bytes of a socket address.
  std::string dir = (root / std::string(120, 'd')).string();
  zlog::Capture capture;
  ipc::EndpointOptions options;
  options.probe = []() -> asio::awaitable<bool> { co_return false; };
  auto result = test_support::run_until_idle(ipc::create_ipc_endpoint_at("", dir + "/ipc", std::move(options)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ipc::ErrorKind::InvalidInput);
  ASSERT_EQ(capture.messages("libquillmar::ipc").size(), 1u);
  EXPECT_TRUE(
      capture.messages("libquillmar::ipc")[0].starts_with("Failed to start ipc server at path " + dir + "/ipc: "));
}

TEST(RemoveEntry, RefusesNamesThatAreNotPlainEntries) {
  test_support::TempDir root;
  int dfd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  std::string d = root.path().string();
  // An entry name with a slash could reach outside the directory the descriptor stands for, so it
  // is rejected before anything is removed.
  auto slash = ipc::remove_entry_at_parent_fd(dfd, d, "../x");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().kind, ipc::ErrorKind::InvalidInput);
  EXPECT_EQ(slash.error().text(), "invalid ipc parent entry name (contains '/'): parent=" + d + ", entry=../x");
  // The explicit length 3 keeps the NUL inside the view; built from the bare literal it would end
  // after "a" and name a different, valid entry.
  auto nul = ipc::remove_entry_at_parent_fd(dfd, d, std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, ipc::ErrorKind::InvalidInput);
  EXPECT_TRUE(nul.error().text().starts_with("invalid ipc parent entry name: parent=" + d + ", entry=a"));
  // An entry that does not exist counts as removed, so callers need not check for it first.
  EXPECT_TRUE(ipc::remove_entry_at_parent_fd(dfd, d, "absent"));
  ::close(dfd);
}

}  // namespace
