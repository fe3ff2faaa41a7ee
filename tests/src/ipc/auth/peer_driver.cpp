// A peer for the IPC peer-check tests: optionally becomes another user, then
// connects to a socket `count` times, and prints for each connection what the
// server sent before closing ("" when it was closed without a word).
//   ipc_peer_driver <socket path> <uid or -> <count>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <socket> <uid|-> <count>\n", argv[0]);
    return 64;
  }
  std::string path = argv[1];
  if (std::strcmp(argv[2], "-") != 0) {
    uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      std::perror("switch user");
      return 65;
    }
  }
  int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 66;
    }
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(fd);
    std::printf("[%s]", got.c_str());
  }
  return 0;
}
