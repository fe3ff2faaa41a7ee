/*
 * Runs a private root filesystem for tests and steers it from the host side. start() forks
 * unshare, waits for "ready" on its output and records two host pids: that of unshare, which the
 * destructor must reap, and that of the namespace's pid 1, through whose /proc/<pid>/root
 * host_path() reaches every file. Process and job calls become JSON requests that control() sends
 * with exchange() over the fake launchd's socket. Knobs, fault rules and the journal are ordinary
 * files read and written inside the sandbox.
 */
#include "tests/support/sandbox/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "libs/zeb_common/src/bytes_codec/codec.hpp"

namespace fs = std::filesystem;

namespace sandbox {
namespace {

// Reads to the end of the stream rather than by size, which suits /proc files that report a length
// of 0. A file that cannot be opened gives an empty string; processes() and add_fault() build on
// that.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// errno as it stands, with the message unchanged.
std::unexpected<sys::Error> os_failure(std::string message) {
  return sys::fail_os(std::error_code(errno, std::system_category()), std::move(message));
}

// Sends the request, then collects bytes until the peer closes the connection. The timeout bounds
// each wait for more data, not the whole exchange. Running into it is not an error here: whatever
// has arrived, possibly nothing, is returned, and control() rejects it when it does not parse.
sys::Result<std::string> exchange(const fs::path& socket_path, const std::string& request, int timeout_ms) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys::fail_errno("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL needs a byte as well, so a path exactly as long as sun_path is refused
  // too; the strcpy below relies on this.
  if (socket_path.string().size() >= sizeof addr.sun_path) {
    close(fd);
    return sys::fail(sys::ErrorKind::InvalidInput, "socket path too long: " + socket_path.string());
  }
  std::strcpy(addr.sun_path, socket_path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error is built before close(), which may overwrite errno.
    auto failed = sys::fail_errno("connect " + socket_path.string());
    close(fd);
    return failed;
  }
  for (std::size_t off = 0; off < request.size();) {
    ssize_t n = ::write(fd, request.data() + off, request.size() - off);
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it gets an error kind of its own.
      auto failed = n < 0 ? os_failure("write failed") : sys::fail(sys::ErrorKind::WriteZero, "write failed");
      close(fd);
      return failed;
    }
    off += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

}  // namespace

// The cheap checks come first, so that a missing tool is named instead of surfacing as a failed
// mount. The first reason found is the one returned.
std::optional<std::string> Sandbox::unavailable() {
  if (geteuid() != 0) return "the sandbox needs root (namespaces, tmpfs and overlay mounts)";
  if (access("/usr/bin/unshare", X_OK) != 0) return "unshare (util-linux) is not installed";
  if (access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is not installed";
  if (access("/usr/bin/setfacl", X_OK) != 0) return "setfacl (acl) is not installed";
  // A dry run of the mounts in a namespace of its own; private propagation keeps them off the
  // host. The && chain turns any failing step into a non-zero result. A read-only overlay needs
  // only lower directories, hence no upper or work directory.
  int rc = std::system(
      "/usr/bin/unshare --mount --pid --fork --kill-child --propagation private /bin/sh -c "
      "'d=$(mktemp -d) && mount -t tmpfs none \"$d\" && mkdir \"$d/l\" \"$d/u\" && "
      "mount -t overlay none -o ro,lowerdir=\"$d/l\":/usr \"$d/u\" && umount \"$d/u\" && umount \"$d\" && rmdir "
      "\"$d\"' "
      ">/dev/null 2>&1");
  if (rc != 0) return "cannot create a mount and pid namespace with tmpfs and overlay mounts here";
  return std::nullopt;
}

std::optional<std::string> Sandbox::private_network_unavailable() {
  if (auto why = unavailable()) return why;
  if (access("/usr/sbin/ip", X_OK) != 0) return "/usr/sbin/ip (iproute2) is not installed";
  // Loopback starts out down in a new network namespace, so bringing it up tests both the
  // namespace and the right to configure it.
  if (std::system("/usr/bin/unshare --net /usr/sbin/ip link set lo up >/dev/null 2>&1") != 0)
    return "cannot create a network namespace with a loopback interface here";
  return std::nullopt;
}

std::optional<std::string> Sandbox::ext4_root_unavailable() {
  if (auto why = unavailable()) return why;
  if (access("/usr/sbin/mkfs.ext4", X_OK) != 0) return "/usr/sbin/mkfs.ext4 (e2fsprogs) is not installed";
  // The status is saved in s before the clean-up, so the image is removed after a failure too and
  // rm does not hide the result.
  int rc = std::system(
      "/usr/bin/unshare --mount --propagation private /bin/sh -c "
      "'d=$(mktemp -d) && truncate -s 16M \"$d/i\" && /usr/sbin/mkfs.ext4 -q -F \"$d/i\" && mkdir \"$d/m\" && "
      "mount -o loop \"$d/i\" \"$d/m\" && umount \"$d/m\"; s=$?; rm -rf \"$d\"; exit $s' "
      ">/dev/null 2>&1");
  if (rc != 0) return "cannot loop-mount an ext4 image here (no loop devices?)";
  return std::nullopt;
}

// Each early return destroys box, so the destructor cleans up what has been recorded so far. That
// is why work_ and unshare_pid_ are set as soon as their values exist.
sys::Result<std::unique_ptr<Sandbox>> Sandbox::start(const Options& options) {
  std::unique_ptr<Sandbox> box(new Sandbox());
  std::string templ = "/tmp/quillmar-sandbox-XXXXXX";
  if (!mkdtemp(templ.data())) return os_failure("mkdtemp failed");
  box->work_ = templ;
  fs::create_directory(box->work_ / "root");
  int pipefd[2];
  // Close-on-exec keeps both original pipe ends out of the setup script. It gets the write end
  // only as descriptor 1, because dup2 does not copy the flag.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return os_failure("pipe failed");
  const std::string root = (box->work_ / "root").string();
  const std::string setup = SANDBOX_SETUP_SCRIPT;
  const std::string fakes = SANDBOX_FAKES_DIR;
  const std::string client = SANDBOX_CLIENT;
  const std::string scale = std::to_string(options.time_scale);
  pid_t pid = fork();
  if (pid < 0) return os_failure("fork failed");
  if (pid == 0) {
    // The namespace must not outlive the test process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(pipefd[1], 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    // With --kill-child the death of unshare also kills its child, the namespace's pid 1. Together
    // with the death signal above, this makes a chain from the test process down to the last
    // process inside.
    std::vector<const char*> argv{"unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private"};
    if (options.private_network) argv.push_back("--net");
    // After /bin/sh and the script come its positional arguments, so their order is part of the
    // contract with the setup script. The pointers refer to strings that live until execv.
    for (const char* a :
         {"/bin/sh", setup.c_str(), root.c_str(), fakes.c_str(), client.c_str(), scale.c_str(),
          options.private_network ? "private-net" : "host-net", options.ext4_root ? "ext4-root" : "tmpfs-root"})
      argv.push_back(a);
    argv.push_back(nullptr);
    execv("/usr/bin/unshare", const_cast<char* const*>(argv.data()));
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output
    // inherited from the test process.
    _exit(127);
  }
  // While the parent held a write end, read() could not report end of file, and a setup that died
  // early would be noticed only at the deadline.
  close(pipefd[1]);
  box->unshare_pid_ = pid;
  std::string got;
  char buf[256];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The whole text collected so far is searched, since "ready" may be split over two reads. The
  // 200 ms poll lets the deadline be checked even when the script is silent.
  while (got.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(pipefd[0]);
  if (got.find("ready\n") == std::string::npos) return sys::fail("sandbox did not come up: " + got);
  // unshare has forked exactly one child, which is pid 1 inside but has an ordinary pid here. An
  // empty or unreadable list makes atoi return 0, which the check below turns into an error.
  std::string children = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  box->init_pid_ = std::atoi(children.c_str());
  if (box->init_pid_ <= 0) return sys::fail(sys::ErrorKind::NotFound, "cannot find the sandbox's pid 1");
  return box;
}

Sandbox::~Sandbox() {
  if (unshare_pid_ > 0) {
    // Killing pid 1 ends every process of the namespace; unshare reaps it and
    // exits, and the namespace's mounts go with its last process.
    if (init_pid_ > 0) kill(init_pid_, SIGKILL);
    bool reaped = false;
    // Up to 1000 tries 5 ms apart give unshare about 5 s to exit by itself; after that it is
    // killed and waited for without a limit.
    for (int i = 0; i < 1000 && !reaped; ++i) {
      reaped = waitpid(unshare_pid_, nullptr, WNOHANG) == unshare_pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped) {
      kill(unshare_pid_, SIGKILL);
      waitpid(unshare_pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  // Comes last, once the processes using the directory have been dealt with. The error code
  // overload keeps a failed removal from throwing out of the destructor.
  if (!work_.empty()) fs::remove_all(work_, ec);
}

// Leading slashes must go, because appending an absolute path with operator/ would discard the
// /proc prefix and name a host file. With pid 1 at host pid 4321, "/tmp/x" becomes
// /proc/4321/root/tmp/x.
fs::path Sandbox::host_path(std::string_view inside) const {
  std::string rel(inside);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return fs::path("/proc/" + std::to_string(init_pid_) + "/root") / rel;
}

void Sandbox::write(std::string_view inside, std::string_view content) const {
  auto p = host_path(inside);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Sandbox::read(std::string_view inside) const { return slurp(host_path(inside)); }

bool Sandbox::exists(std::string_view inside) const {
  std::error_code ec;
  // Links are not followed: a dangling link counts as existing, and an absolute link would be
  // resolved from the host's root instead of the sandbox's.
  return fs::symlink_status(host_path(inside), ec).type() != fs::file_type::not_found && !ec;
}

sys::Result<nlohmann::json> Sandbox::control(const nlohmann::json& request) const {
  const std::string reply = QM_TRY(exchange(host_path("/run/fake-launchd.sock"), request.dump() + "\n", 10000));
  // With exceptions turned off a parse error gives a discarded value, which also covers the empty
  // reply left by a timeout.
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded()) return sys::fail(sys::ErrorKind::InvalidData, "bad reply from launchd: " + reply);
  if (j.contains("error")) return sys::fail(j["error"].get<std::string>());
  return j;
}

// Optional fields are sent only when set, leaving the defaults to the fake launchd. The pid
// returned is the one used inside the namespace, unlike init_pid_.
sys::Result<int> Sandbox::spawn(const std::vector<std::string>& argv, const SpawnOptions& o) const {
  nlohmann::json req{{"control", "spawn"}, {"argv", argv}, {"uid", o.uid}, {"script", o.script}, {"cwd", o.cwd}};
  if (o.env) req["env"] = *o.env;
  if (!o.stdout_path.empty()) req["stdout"] = o.stdout_path;
  if (!o.stderr_path.empty()) req["stderr"] = o.stderr_path;
  nlohmann::json reply = QM_TRY(control(req));
  return reply["pid"].get<int>();
}

// Asks every 20 ms, and asks before looking at the clock, so even a zero timeout gets one query.
// An empty result means either still running or that the request failed.
std::optional<int> Sandbox::wait(int pid, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto r = control({{"control", "status"}, {"pid", pid}});
    if (r && !(*r)["running"].get<bool>()) return (*r)["status"].get<int>();
    if (!r || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Sandbox::signal(int pid, int sig) const {
  return control({{"control", "signal"}, {"pid", pid}, {"signal", sig}}).has_value();
}

CommandResult Sandbox::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  // Shared by all sandboxes of the test process. The increment happens in the first name only, so
  // the first call uses run-1.out and run-1.err.
  static int counter = 0;
  const std::string out = "/sandbox/run-" + std::to_string(++counter) + ".out";
  const std::string err = "/sandbox/run-" + std::to_string(counter) + ".err";
  SpawnOptions o;
  o.stdout_path = out;
  o.stderr_path = err;
  auto pid = spawn(argv, o);
  if (!pid) return {-1, "", pid.error().message};
  auto status = wait(*pid, timeout);
  // -1000 marks a timeout and stays clear of the small negative values that stand for signals,
  // such as -9. The process is not stopped then, and the output is what it has written so far.
  return {status.value_or(-1000), read(out), read(err)};
}

CommandResult Sandbox::launchctl(const std::vector<std::string>& argv) const {
  auto r = control({{"control", "launchctl"}, {"argv", argv}});
  if (!r) return {-1, "", r.error().message};
  return {(*r)["rc"].get<int>(), (*r)["out"].get<std::string>(), (*r)["err"].get<std::string>()};
}

// A failed request looks the same as having no jobs.
nlohmann::json Sandbox::jobs() const {
  auto r = control({{"control", "jobs"}});
  return r ? (*r)["jobs"] : nlohmann::json::array();
}

std::vector<nlohmann::json> Sandbox::journal() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read("/var/log/fake-launchd/journal.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Lines that do not parse, such as one only partly written, are left out.
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

std::vector<Process> Sandbox::processes() const {
  std::vector<Process> out;
  std::error_code ec;
  // Lists the sandbox's own /proc, so the pids are those of the namespace. If it cannot be opened,
  // the error code overload yields an empty range.
  for (const auto& entry : fs::directory_iterator(host_path("/proc"), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Process p{std::atoi(name.c_str()), 0, {}, {}};
    std::string status = slurp(entry.path() / "status");
    auto uid_at = status.find("\nUid:");
    // A process can exit between the listing and the read; its status is then empty and it is
    // skipped.
    if (uid_at == std::string::npos) continue;
    // The offset 5 steps over the newline and "Uid:". strtoul skips the tab and stops after the
    // first number, the real uid.
    p.uid = static_cast<std::uint32_t>(std::strtoul(status.c_str() + uid_at + 5, nullptr, 10));
    p.comm = slurp(entry.path() / "comm");
    if (!p.comm.empty() && p.comm.back() == '\n') p.comm.pop_back();
    p.args = slurp(entry.path() / "cmdline");
    while (!p.args.empty() && p.args.back() == '\0') p.args.pop_back();
    // Arguments are separated by NUL bytes: once the trailing one is stripped,
    // "tail\0-f\0/dev/null\0" becomes "tail -f /dev/null".
    for (char& c : p.args) {
      if (c == '\0') c = ' ';
    }
    out.push_back(std::move(p));
  }
  return out;
}

void Sandbox::add_fault(std::string_view tool, std::string_view action, std::string_view pattern) const {
  const std::string path = "/sandbox/faults/" + std::string(tool);
  // write() truncates, so earlier rules are read first and written back with the new one at the
  // end. A missing file reads as empty, which makes the first rule create it.
  std::string current = read(path);
  write(path, current + std::string(action) + " " + std::string(pattern) + "\n");
}

void Sandbox::set_knobs(const nlohmann::json& knobs) const { write("/sandbox/launchd.json", knobs.dump()); }

bool Sandbox::connects(std::string_view inside) const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = host_path(inside).string();
  // The /proc/<pid>/root prefix counts towards the length limit of a socket path too.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::strcpy(addr.sun_path, path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::optional<std::string> Sandbox::query(std::string_view inside, std::string_view json) const {
  namespace codec = zeb_common::bytes_codec;
  codec::BytesMut request;
  if (!codec::length_prefix_encode(false, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                                   request)) {
    return std::nullopt;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = host_path(inside).string();
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  std::strcpy(addr.sun_path, path.c_str());
  std::optional<std::string> answer;
  // The frame has to go out in a single write; a short one counts as no answer.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    codec::LengthPrefixCodec state;
    codec::BytesMut in;
    char buf[8192];
    while (!answer) {
      // An empty outer result ends the attempt, while an empty inner one means that more bytes are
      // needed. The codec state and the buffer live across rounds, so a frame may arrive in
      // pieces.
      auto frame = codec::length_prefix_decode(state, in);
      if (!frame) break;
      if (*frame) {
        answer = std::string((*frame)->view());
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.extend(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  close(fd);
  return answer;
}

ino_t Sandbox::exe_inode(int pid) const {
  struct stat st {};
  // stat follows the exe link to the file actually being executed, even if another file has since
  // been put at its path. The pid is the one used inside the sandbox.
  if (::stat(host_path("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace sandbox
