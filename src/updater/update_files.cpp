#include "src/updater/update_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace libquillmar::updater {

std::string os_error_text(int err) { return std::strerror(err); }

std::expected<UpdateLock, std::string> acquire_update_lock_at(const std::string& path, unsigned root_uid) {
  // 0600 from the first moment: no local user may ever open the file and hold
  // a lock that keeps updates away. O_NONBLOCK and O_NOCTTY keep a FIFO or a
  // device planted at the path from blocking or capturing us.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  UpdateLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != root_uid) {
    return std::unexpected(std::string("[root-update] update lock is not a root-owned regular file"));
  }
  // A hard link would let the chmod below change the mode of another file.
  if (st.st_nlink != 1) {
    return std::unexpected(
        fmt::format("[root-update] update lock link count mismatch: expected 1, got {}", st.st_nlink));
  }
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::string("[root-update] another update is already running"));
    return std::unexpected(os_error_text(errno));
  }
  return lock;
}

namespace {

// Empties the open directory `dir_fd` (which it closes).
std::expected<void, std::string> empty_directory(int dir_fd) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    int err = errno;
    ::close(dir_fd);
    return std::unexpected(os_error_text(err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return std::unexpected(os_error_text(err));
      }
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int fd = ::dirfd(dir);
  std::expected<void, std::string> result;
  for (const auto& name : names) {
    result = remove_tree_at(fd, name);
    if (!result) break;
  }
  ::closedir(dir);
  return result;
}

}  // namespace

std::expected<void, std::string> remove_tree_at(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return std::unexpected(os_error_text(errno));
    return {};
  }
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return std::unexpected(std::string("directory changed while it was being removed"));
  }
  if (auto emptied = empty_directory(fd); !emptied) return emptied;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> remove_tree(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_error_text(EINVAL));
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return std::unexpected(os_error_text(errno));
  auto result = remove_tree_at(parent_fd, name);
  ::close(parent_fd);
  return result;
}

}  // namespace libquillmar::updater
