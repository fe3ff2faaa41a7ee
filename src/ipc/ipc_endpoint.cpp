/*
 * Opens the listening end of a Unix domain socket. The parent directory is first brought to the
 * expected owner and mode, then a probe looks for a live server, and a leftover socket file is
 * cleared only when nothing answers. Bind, socket mode and pid file follow in that order, because
 * bind fails while an entry still occupies the path. What the directory step had to correct is
 * passed on and decides how much old content is removed and how the pid file is opened. Directory
 * and pid file checks use open descriptors, so they describe the object that was opened, whatever
 * the path names later.
 */
#include "src/ipc/ipc_endpoint.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <optional>

#include "libs/platform/unique_fd.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/ipc_connection.hpp"

namespace libquillmar::ipc {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;
using ::sys::UniqueFd;

namespace {

constexpr std::string_view LOG_IPC = "libquillmar::ipc";
constexpr std::string_view LOG_FS = "libquillmar::ipc::ipc_fs";
// An upper bound on connections waiting to be accepted; the kernel may lower it to its own limit.
constexpr int LISTEN_BACKLOG = 1024;
constexpr std::size_t PID_FILE_READ_MAX = 64;

// Reads errno, so it must run before any other call that may change it. That is why the callers
// below store its result first and format the message afterwards.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// O_NOFOLLOW refuses a symbolic link in the last path component only; links in earlier components
// are still followed. O_DIRECTORY makes the open fail on anything that is not a directory.
int open_dir_no_follow(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
}

// "/run/x/ipc" gives "/run/x", "/ipc" gives "/", and a bare "ipc" gives an empty string, which
// create_ipc_endpoint_at refuses as an invalid path.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// took_over implies changed, but a mere mode correction sets changed alone. A directory that was
// just created also counts as changed when the umask had stripped bits from its mode.
struct DirResult {
  bool changed = false;    // owner or mode had to be corrected
  bool took_over = false;  // the owner was changed to us
};

// Makes the socket directory safe: a real directory of ours with the expected mode.
std::expected<DirResult, IpcError> secure_directory(const std::string& postfix, const std::string& dir,
                                                    bool is_protected) {
  const std::uint32_t euid = ::geteuid();
  // With 0711 other users can pass through to a socket whose name they know but cannot list the
  // directory; with 0700 they cannot enter at all.
  const mode_t expected_mode = is_protected ? 0711 : 0700;
  DirResult result;
  UniqueFd fd(open_dir_no_follow(dir));
  if (!fd.valid() && errno == ENOENT) {
    // EEXIST is accepted because another process may create the directory between the failed open
    // and this call. The reopen and the checks below then judge whatever is there, whoever made
    // it.
    if (::mkdir(dir.c_str(), expected_mode) != 0 && errno != EEXIST) {
      auto ec = last_error();
      return std::unexpected(
          IpcError::with_os(ec, fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}", postfix,
                                            dir, os_error_text(ec))));
    }
    fd = UniqueFd(open_dir_no_follow(dir));
  }
  if (!fd.valid()) {
    auto ec = last_error();
    return std::unexpected(
        IpcError::with_os(ec, fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                                          postfix, dir, os_error_text(ec))));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    auto ec = last_error();
    return std::unexpected(IpcError::with_os(
        ec,
        fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, dir, os_error_text(ec))));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(IpcError::custom(
        ErrorKind::PermissionDenied, fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, dir)));
  // Taking over a foreign directory is tried only as root and only for a protected postfix; a
  // group of -1 leaves the group unchanged. A failed fchown is just logged here, since the owner
  // check below then refuses the directory with its own error.
  if (euid == 0 && st.st_uid != 0 && is_protected) {
    int rc = ::fchown(fd.get(), 0, static_cast<gid_t>(-1));
    if (rc != 0) {
      auto err = IpcError::from_os(last_error());
      zlog::warn(LOG_FS, "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}", dir,
                 postfix, euid, rc, err.debug());
    } else {
      struct stat again {};
      // st is replaced only when this second look succeeds. Otherwise it keeps the old owner and
      // the check below refuses the directory, so an unconfirmed change of owner is not relied on.
      if (::fstat(fd.get(), &again) == 0) {
        st = again;
        result.changed = true;
        result.took_over = true;
      }
    }
  }
  if (st.st_uid != euid)
    return std::unexpected(IpcError::custom(
        ErrorKind::PermissionDenied, fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}",
                                                 postfix, euid, st.st_uid, dir)));
  // Masking with 07777 includes the setuid, setgid and sticky bits in the comparison. The umask
  // also matters: under umask 077 a mkdir with 0711 yields 0700, and this step restores 0711.
  if ((st.st_mode & 07777) != expected_mode) {
    if (::fchmod(fd.get(), expected_mode) != 0) {
      auto ec = last_error();
      return std::unexpected(
          IpcError::with_os(ec, fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}", postfix,
                                            dir, os_error_text(ec))));
    }
    result.changed = true;
  }
  return result;
}

// The pid recorded by an earlier server, when the file is a regular one.
std::optional<std::int32_t> read_pid_hint(const std::string& pid_path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the S_ISREG
  // check then turns such a file away before anything is read.
  UniqueFd fd(::open(pid_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[PID_FILE_READ_MAX];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string text = sys::utf8_lossy(std::string_view(buf, static_cast<std::size_t>(n)));
  std::string_view t = text;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  // One leading plus sign is accepted, so " +12\n" reads as 12. from_chars takes no sign for an
  // unsigned type, so "-5" and "+-5" are refused.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  // The whole trimmed text has to be the number: "12x" gives nothing. Zero, values above INT32_MAX
  // and numbers too large for 64 bits give nothing either, so the cast below cannot change the
  // value.
  if (ec != std::errc() || end != t.data() + t.size() || pid == 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(pid);
}

// The recorded pid belongs to a process of the same name as this one.
bool pid_hint_holds(const std::string& pid_path, const ::sys::ProcTable& procs) {
  // This is a hint, not proof: pids are reused, and a later process may happen to carry the same
  // name. A missing file or an unknown process name counts as no. The answer only decides whether
  // an extra probe is made.
  auto pid = read_pid_hint(pid_path);
  if (!pid) return false;
  auto theirs = procs.process_name(*pid);
  auto ours = procs.process_name(static_cast<std::int32_t>(::getpid()));
  return theirs && ours && *theirs == *ours;
}

std::expected<int, IpcError> open_pid_file(const std::string& path, bool exclusive) {
  // O_TRUNC is left out on purpose: write_pid_file checks type, owner and link count before it
  // empties the file. With exclusive set, O_EXCL makes the open fail if the name already exists.
  // The caller owns the returned descriptor.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    auto ec = last_error();
    return std::unexpected(
        IpcError::with_os(ec, fmt::format("failed to open pid file with no-follow '{}': {}", path, os_error_text(ec))));
  }
  return fd;
}

// Opens, checks, empties and writes through one descriptor, in that order. Truncating earlier
// would destroy the content of a file that the checks go on to refuse.
std::expected<void, IpcError> write_pid_file(const std::string& dir, const std::string& path, bool took_over) {
  const std::uint32_t euid = ::geteuid();
  if (took_over) {
    // A directory that someone else made may hold a planted pid file: start afresh.
    UniqueFd dfd(open_dir_no_follow(dir));
    if (!dfd.valid()) {
      auto ec = last_error();
      return std::unexpected(IpcError::with_os(
          ec, fmt::format("failed to open ipc parent dir (no-follow): parent={}, err={}", dir, os_error_text(ec))));
    }
    QM_TRY(remove_entry_at_parent_fd(dfd.get(), dir, file_name_of(path)));
  }
  auto opened = QM_TRY(open_pid_file(path, took_over));
  UniqueFd fd(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    auto ec = last_error();
    return std::unexpected(
        IpcError::with_os(ec, fmt::format("failed to stat pid file '{}': {}", path, os_error_text(ec))));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        IpcError::custom(ErrorKind::PermissionDenied, fmt::format("pid file path is not a regular file: '{}'", path)));
  if (st.st_uid != euid)
    return std::unexpected(IpcError::custom(
        ErrorKind::PermissionDenied,
        fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid, st.st_uid, path)));
  // A hard link would make the truncation below hit another file.
  if (st.st_nlink != 1)
    return std::unexpected(
        IpcError::custom(ErrorKind::PermissionDenied,
                         fmt::format("pid file link count mismatch: expected 1, got {} for '{}'", st.st_nlink, path)));
  // The mode given to open applies only when the file is created, and the umask can reduce it;
  // this sets 0600 on a file that was already there as well.
  if (::fchmod(fd.get(), 0600) != 0) {
    auto ec = last_error();
    return std::unexpected(
        IpcError::with_os(ec, fmt::format("failed to chmod pid file '{}': {}", path, os_error_text(ec))));
  }
  // Without this a shorter pid would leave old digits behind: writing "99" over "12345" would read
  // back as 99345.
  if (::ftruncate(fd.get(), 0) != 0) {
    auto ec = last_error();
    return std::unexpected(
        IpcError::with_os(ec, fmt::format("failed to truncate pid file '{}': {}", path, os_error_text(ec))));
  }
  std::string text = std::to_string(::getpid());
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop goes on from done. An interrupted call is
  // repeated; a result of 0 is an error, since repeating it might never end.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      return std::unexpected(
          IpcError::with_os(ec, fmt::format("failed to write pid file '{}': {}", path, os_error_text(ec))));
    }
    if (n == 0)
      return std::unexpected(IpcError::custom(
          ErrorKind::WriteZero, fmt::format("failed to write pid file '{}': write returned 0 bytes", path)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<asio::local::stream_protocol::acceptor, IpcError> bind_and_listen(const asio::any_io_executor& ex,
                                                                                const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below that of sun_path so that the zeroed address keeps a terminating nul;
  // with 108 bytes, as on Linux, a path may have 107. A nul inside the path would cut the name
  // short.
  if (path.find('\0') != std::string::npos || path.size() >= sizeof(addr.sun_path))
    return std::unexpected(IpcError::custom(ErrorKind::InvalidInput,
                                            fmt::format("socket path does not fit a Unix socket address: {}", path)));
  std::copy(path.begin(), path.end(), addr.sun_path);
  // The non-blocking flag is needed by ipc_server_loop_with, which calls accept4 on this
  // descriptor directly and expects EAGAIN when nobody is waiting. A blocking socket would stop
  // its whole runtime there.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(IpcError::from_os(last_error()));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(IpcError::from_os(last_error()));
  if (::listen(fd.get(), LISTEN_BACKLOG) != 0) return std::unexpected(IpcError::from_os(last_error()));
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(IpcError::from_os(std::error_code(ec.value(), std::system_category())));
  // Once assign has succeeded the acceptor closes the descriptor, so the UniqueFd has to let go to
  // avoid a second close. On the error paths above it still owns the descriptor and closes it.
  fd.release();
  return acceptor;
}

}  // namespace

// An entry that is already gone counts as success. Names with a slash are refused because they
// could reach outside the directory behind dir_fd.
std::expected<void, IpcError> remove_entry_at_parent_fd(int dir_fd, std::string_view dir_path, std::string_view name) {
  if (name.find('/') != std::string_view::npos)
    return std::unexpected(IpcError::custom(
        ErrorKind::InvalidInput,
        fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}", dir_path, name)));
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(IpcError::custom(
        ErrorKind::InvalidInput, fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", dir_path,
                                             sys::utf8_lossy(name), "nul byte found in provided data")));
  // A string_view need not end in a nul, while fstatat and unlinkat expect a C string.
  std::string entry(name);
  struct stat st {};
  if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    auto ec = last_error();
    return std::unexpected(IpcError::with_os(
        ec, fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}", dir_path,
                        entry, os_error_text(ec))));
  }
  // unlinkat removes a directory only with AT_REMOVEDIR, and a non-empty one still fails. The
  // entry may vanish between the stat and this call, hence the second ENOENT check.
  if (::unlinkat(dir_fd, entry.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return {};
    auto ec = last_error();
    return std::unexpected(IpcError::with_os(
        ec, fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
                        dir_path, entry, os_error_text(ec))));
  }
  return {};
}

asio::awaitable<std::expected<IpcEndpoint, IpcError>> create_ipc_endpoint_at(std::string postfix,
                                                                             std::string socket_path,
                                                                             EndpointOptions options) {
  const bool is_protected = zeb_common::config::is_protected_postfix(postfix);
  // A coroutine parameter lives in the coroutine frame, so this reference stays valid across the
  // co_await points below.
  const std::string& path = socket_path;
  const std::string dir = parent_of(path);
  if (dir.empty())
    co_return std::unexpected(IpcError::custom(ErrorKind::InvalidInput, fmt::format("invalid ipc path: {}", path)));

  QM_CO_TRY(auto secured, secure_directory(postfix, dir, is_protected));

  // The default probe is itself a coroutine whose captures live in the lambda object. Holding it
  // in the named local probe keeps them alive until each awaited call has finished.
  ServerProbe probe = options.probe ? options.probe : ServerProbe([postfix, path]() -> asio::awaitable<bool> {
    co_return co_await probe_ipc_server_at(postfix, path);
  });
  const std::string pid_path = path + ".pid";
  bool server_answers = false;
  // When the pid file points to a process with our name, a failed first probe is followed by a
  // second one, which gives a busy server another chance before its socket is removed. Without the
  // hint there is a single probe.
  if (pid_hint_holds(pid_path, options.procs)) server_answers = co_await probe();
  if (!server_answers) server_answers = co_await probe();

  // If a server does answer, its socket file is left alone and the bind below fails because the
  // address is in use. That is how a second instance ends with an error instead of taking over the
  // path.
  if (!server_answers) {
    // A socket left behind by a dead server.
    auto remove_stale = [&]() -> std::expected<void, IpcError> {
      std::string name = file_name_of(path);
      if (!sys::is_valid_utf8(name))
        return std::unexpected(IpcError::custom(ErrorKind::InvalidInput, fmt::format("invalid ipc path: {}", path)));
      UniqueFd dfd(open_dir_no_follow(dir));
      if (!dfd.valid()) {
        if (errno == ENOENT) return {};
        auto ec = last_error();
        return std::unexpected(IpcError::with_os(
            ec, fmt::format(
                    "failed to open ipc parent dir for stale socket cleanup (no-follow): path={}, parent={}, err={}",
                    path, dir, os_error_text(ec))));
      }
      return remove_entry_at_parent_fd(dfd.get(), dir, name);
    };
    // A failed cleanup is only logged. If the entry is in fact still there, bind reports the
    // problem and that error goes to the caller.
    if (auto r = remove_stale(); !r)
      zlog::debug(LOG_FS, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix,
                  r.error().text());

    // A corrected owner or mode means that others may have been able to place entries here before,
    // so the entry named "ipc" plus the postfix is cleared too. Its name can differ from the file
    // name of the socket path.
    if (secured.changed) {
      UniqueFd dfd(open_dir_no_follow(dir));
      if (!dfd.valid()) {
        auto ec = last_error();
        co_return std::unexpected(IpcError::with_os(
            ec, fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, err={}",
                            postfix, dir, os_error_text(ec))));
      }
      QM_CO_TRY_VOID(remove_entry_at_parent_fd(dfd.get(), dir, "ipc" + postfix));
    }
  }

  auto executor = co_await asio::this_coro::executor;
  auto acceptor = bind_and_listen(executor, path);
  if (!acceptor) {
    zlog::error(LOG_IPC, "Failed to start ipc{} server at path {}: {}", postfix, path, acceptor.error().text());
    co_return std::unexpected(acceptor.error());
  }
  if (postfix == "_service")
    zlog::info(LOG_IPC, "Started protected ipc service server: postfix={}", postfix);
  else
    zlog::info(LOG_IPC, "Started ipc{} server at path: {}", postfix, path);

  // bind creates the socket file with a mode that depends on the umask, so it is set explicitly.
  // 0666 lets any local user connect to a protected socket; the accept loop then decides by
  // checking the peer. On failure the file is unlinked, so no socket with the wrong mode remains.
  if (::chmod(path.c_str(), is_protected ? 0666 : 0600) != 0) {
    auto err = IpcError::from_os(last_error());
    zlog::error(LOG_IPC, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path, err.text());
    ::unlink(path.c_str());
    co_return std::unexpected(err);
  }

  // Written only after bind has succeeded, so a start that fails does not overwrite the pid of a
  // running server. Failure is a warning, because the file serves only as a hint for the next
  // start.
  if (auto r = write_pid_file(dir, pid_path, secured.took_over); !r)
    zlog::warn(LOG_FS, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_path,
               r.error().text());

  co_return IpcEndpoint{postfix, path, std::move(*acceptor)};
}

asio::awaitable<std::expected<IpcEndpoint, IpcError>> create_ipc_endpoint(std::string postfix) {
  // The path has to be computed before postfix is moved from in the call below.
  std::string path = zeb_common::config::ipc_path(postfix);
  EndpointOptions options;  // named: see ipc_server_loop
  co_return co_await create_ipc_endpoint_at(std::move(postfix), std::move(path), std::move(options));
}

asio::awaitable<bool> probe_ipc_server(std::string postfix) {
  std::string path = zeb_common::config::ipc_path(postfix);
  co_return co_await probe_ipc_server_at(std::move(postfix), std::move(path));
}

}  // namespace libquillmar::ipc

namespace libquillmar::ipc {

namespace {
// The configuration query a live server of this program answers with a payload.
asio::awaitable<bool> probe_sync_config(IpcConnection& conn) {
  // The request is a SyncConfig without a value, and the answer must be a SyncConfig with one.
  // Just one message is read, so a reply of another type counts as no server.
  if (auto sent = co_await ipc_send(conn, Data(data::SyncConfig{})); !sent) co_return false;
  auto reply = co_await ipc_next_timeout(conn, 1000);
  if (!reply || !*reply) co_return false;
  auto* sync = std::get_if<data::SyncConfig>(&**reply);
  co_return sync && sync->value.has_value();
}
}  // namespace

asio::awaitable<bool> probe_ipc_server_at(std::string postfix, std::string socket_path) {
  auto conn = co_await ipc_connect_timeout(socket_path, 1000);
  if (!conn) co_return false;
  // For other postfixes the connect itself is the proof: a socket file whose process has died
  // refuses connections.
  if (postfix != "_service") co_return true;
  // A server of this program answers the query with its configuration.
  co_return co_await probe_sync_config(*conn);
}

}  // namespace libquillmar::ipc
