// Installed in the sandbox as /usr/bin/launchctl and /usr/bin/sleep (chosen
// by the name it is called by). launchctl sends its arguments to the fake
// launchd and prints what it answers; sleep sleeps the given seconds times
// the factor in /sandbox/time-scale, so failure paths take seconds.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

int fake_sleep(int argc, char** argv) {
  double total = 0;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    double v = std::strtod(argv[i], &end);
    if (end == argv[i] || v < 0) {
      std::fprintf(stderr, "sleep: invalid time interval '%s'\n", argv[i]);
      return 1;
    }
    if (*end == 'm') v *= 60;
    total += v;
  }
  double factor = 1.0;
  std::ifstream in("/sandbox/time-scale");
  if (!(in >> factor) || factor < 0) factor = 1.0;
  std::this_thread::sleep_for(std::chrono::duration<double>(total * factor));
  return 0;
}

int fake_launchctl(int argc, char** argv) {
  nlohmann::json req;
  req["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) req["argv"].push_back(argv[i]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/run/fake-launchd.sock");
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "launchctl: cannot reach launchd\n");
    return 3;
  }
  std::string text = req.dump() + "\n";
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return 3;
    off += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.contains("rc")) {
    std::fprintf(stderr, "launchctl: bad reply from launchd\n");
    return 3;
  }
  std::fputs(j.value("out", "").c_str(), stdout);
  std::fputs(j.value("err", "").c_str(), stderr);
  return j["rc"].get<int>();
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::string name = slash ? slash + 1 : argv[0];
  if (name == "sleep") return fake_sleep(argc, argv);
  return fake_launchctl(argc, argv);
}
