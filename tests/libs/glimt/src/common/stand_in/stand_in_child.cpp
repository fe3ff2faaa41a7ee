// Stands in for the check child: started with exactly the one argument
// "--check-hwcodec-config", it ends after HWCODEC_STAND_IN_MS milliseconds
// with the exit code HWCODEC_STAND_IN_CODE (default 0), or never when the
// time is "never". With HWCODEC_STAND_IN_REPORT it first writes to that file
// what it was started with: its open descriptors, one line, and the
// "SigBlk:" and "SigIgn:" lines of its status. Any other command line ends it
// at once with 99.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

void report(const char* path) {
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == std::to_string(own)) continue;
      fds += (fds.empty() ? "" : " ") + name;
    }
    ::closedir(dir);
  }
  std::ofstream out(path);
  out << fds << "\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) out << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "--check-hwcodec-config") return 99;
  if (const char* path = std::getenv("HWCODEC_STAND_IN_REPORT")) report(path);
  const char* ms = std::getenv("HWCODEC_STAND_IN_MS");
  const char* code = std::getenv("HWCODEC_STAND_IN_CODE");
  if (ms != nullptr && std::string(ms) == "never") {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atol(ms) : 0));
  return code ? std::atoi(code) : 0;
}
