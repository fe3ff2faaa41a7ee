// Stand-in for the executables of an installed bundle, copied into test
// bundles as Contents/MacOS/service and Contents/MacOS/<App>:
//   service                 the daemon: serves "/tmp/<App>-service/ipc_service"
//   service --write-plists  writes the daemon and agent property lists
//   <App> --server          the agent: serves "/tmp/<App>-<uid>/ipc"
//   <App>                   a user application: waits until killed
// Each socket answers every connection with "<role> <version> <pid>\n".
// Contents/Resources/standin.conf (key=value lines) makes a bundle misbehave:
//   version=<text>, daemon=serve|no-socket|exit, agent=serve|no-socket|exit,
//   write-plists=ok|fail|hang.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Bundle {
  std::string app_name = "Quillmar";
  fs::path macos_dir;
  std::map<std::string, std::string> conf;
  // The fallback is used only for a missing key; a key with an empty value returns that empty
  // value.
  std::string get(const std::string& key, const std::string& fallback) const {
    auto it = conf.find(key);
    return it == conf.end() ? fallback : it->second;
  }
};

// Finds everything from argv[0], so the program has to be started by its path inside the bundle.
// "/x/Foo.app/Contents/MacOS/service" gives the name "Foo" and the settings file
// "/x/Foo.app/Contents/Resources/standin.conf". If the directory does not end in ".app", the
// default name stays.
Bundle read_bundle(const char* argv0) {
  Bundle b;
  fs::path exe = argv0;
  b.macos_dir = exe.parent_path();
  // ".../<App>.app/Contents/MacOS/<exe>"
  fs::path app = b.macos_dir.parent_path().parent_path();
  if (app.extension() == ".app") b.app_name = app.stem().string();
  std::ifstream in(b.macos_dir.parent_path() / "Resources" / "standin.conf");
  std::string line;
  // Splits at the first '=', so a value may hold more of them. Lines without one are ignored, and
  // the last of several equal keys wins. Spaces are kept.
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) b.conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return b;
}

// pause() returns after a signal handler has run, hence the loop.
[[noreturn]] void wait_forever() {
  while (true) pause();
}

[[noreturn]] void serve(const fs::path& dir, mode_t dir_mode, const std::string& name, mode_t sock_mode,
                        const std::string& answer) {
  mkdir(dir.c_str(), dir_mode);
  // mkdir applies the umask and leaves an existing directory as it is; chmod sets the wanted mode
  // in both cases.
  chmod(dir.c_str(), dir_mode);
  fs::path path = dir / name;
  // bind fails if the path exists, and a socket file stays behind when its process is killed.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field is copied into a zeroed struct, so the path always ends in a zero
  // byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::perror("stand-in: cannot serve");
    _exit(1);
  }
  // bind creates the socket file under the umask, so its mode is set afterwards. Connecting needs
  // write permission on the file, which is why the mode decides who can reach this role.
  chmod(path.c_str(), sock_mode);
  // A client that has already hung up must make write() fail and not kill the process with
  // SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  while (true) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ssize_t ignored = write(c, answer.data(), answer.size());
    (void)ignored;
    // Closing marks the end of the answer, so a client can read until end of file.
    close(c);
  }
}

// Writes a temporary file next to the target and renames it over the target, so a reader sees the
// old text or the whole new one, never a part. O_EXCL refuses a temporary name that exists
// already.
bool write_atomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path.string() + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // fchmod makes the mode 0644 whatever the umask is. A short write counts as a failure, and fsync
  // puts the data on disk before the rename makes it visible.
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// `body` goes in unescaped, so it must be well-formed key and value elements.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         body + "</dict>\n</plist>\n";
}

int write_plists(const Bundle& b) {
  // "hang" keeps the caller waiting and "fail" returns 1 before a file is touched. Other values
  // write the files like "ok".
  const std::string mode = b.get("write-plists", "ok");
  if (mode == "hang") wait_forever();
  if (mode == "fail") {
    std::fputs("Failed to write plists: stand-in told to fail\n", stderr);
    return 1;
  }
  // The property lists name the bundle under /Applications, wherever this copy was started from.
  const std::string app = "/Applications/" + b.app_name + ".app/Contents/MacOS/";
  std::string lower = b.app_name;
  // tolower needs a value in the range of unsigned char, so a negative char is converted first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string daemon = plist(
      "\t<key>Label</key>\n\t<string>com.fenwold." + b.app_name + "_service</string>\n"
      "\t<key>KeepAlive</key>\n\t<true/>\n\t<key>ThrottleInterval</key>\n\t<integer>1</integer>\n"
      "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/bin/sh</string>\n\t\t<string>-c</string>\n"
      "\t\t<string>" + app + "service</string>\n\t</array>\n\t<key>RunAtLoad</key>\n\t<true/>\n"
      "\t<key>WorkingDirectory</key>\n\t<string>" + app + "</string>\n"
      "\t<key>StandardErrorPath</key>\n\t<string>/var/log/" + lower + "_service.err</string>\n"
      "\t<key>StandardOutPath</key>\n\t<string>/var/log/" + lower + "_service.out</string>\n"
      "\t<key>StandInVersion</key>\n\t<string>" + b.get("version", "") + "</string>\n");
  // Unlike the daemon, which is always kept alive, the agent is restarted by launchd only after an
  // unsuccessful exit.
  const std::string agent = plist(
      "\t<key>Label</key>\n\t<string>com.fenwold." + b.app_name + "_server</string>\n"
      "\t<key>LimitLoadToSessionType</key>\n\t<array>\n\t\t<string>LoginWindow</string>\n\t\t<string>Aqua</string>\n\t</array>\n"
      "\t<key>KeepAlive</key>\n\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n"
      "\t\t<key>AfterInitialDemand</key>\n\t\t<false/>\n\t</dict>\n"
      "\t<key>ThrottleInterval</key>\n\t<integer>1</integer>\n\t<key>RunAtLoad</key>\n\t<true/>\n"
      "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + app + b.app_name + "</string>\n"
      "\t\t<string>--server</string>\n\t</array>\n"
      "\t<key>WorkingDirectory</key>\n\t<string>" + app + "</string>\n"
      "\t<key>StandInVersion</key>\n\t<string>" + b.get("version", "") + "</string>\n");
  // The agent's file is tried only after the daemon's was written. If the second one fails, the
  // first stays in place and the result is still 1.
  if (!write_atomically("/Library/LaunchDaemons/com.fenwold." + b.app_name + "_service.plist", daemon) ||
      !write_atomically("/Library/LaunchAgents/com.fenwold." + b.app_name + "_server.plist", agent)) {
    std::perror("Failed to write plists");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Bundle b = read_bundle(argv[0]);
  // The file name picks the role, so copies of one program can play the different executables.
  const std::string exe = fs::path(argv[0]).filename().string();
  const std::string version = b.get("version", "unknown");
  // With the pid in the answer, a caller can tell a restarted process from the one it spoke to
  // before.
  const std::string pid = std::to_string(getpid());
  if (exe == "service") {
    // Tested before the daemon mode, so a bundle with daemon=exit can still write its property
    // lists.
    if (argc > 1 && std::string(argv[1]) == "--write-plists") return write_plists(b);
    const std::string mode = b.get("daemon", "serve");
    if (mode == "exit") return 1;
    if (mode == "no-socket") wait_forever();
    // 0711 lets other users pass through the directory without listing it, and 0666 lets them
    // connect to the socket.
    serve("/tmp/" + b.app_name + "-service", 0711, "ipc_service", 0666, "daemon " + version + " " + pid + "\n");
  }
  if (argc > 1 && std::string(argv[1]) == "--server") {
    const std::string mode = b.get("agent", "serve");
    if (mode == "exit") return 1;
    if (mode == "no-socket") wait_forever();
    // The uid in the path gives each user a separate agent socket, and 0700 with 0600 keeps other
    // ordinary users out.
    serve("/tmp/" + b.app_name + "-" + std::to_string(getuid()), 0700, "ipc", 0600,
          "agent " + version + " " + pid + "\n");
  }
  wait_forever();
}
