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

sys::Error os_error(int err) {
  return sys::Error::with_os(std::error_code(err, std::system_category()), os_error_text(err));
}

sys::Result<UpdateLock> acquire_update_lock_at(const std::string& path, unsigned root_uid) {
  // 0600 from the first moment: no local user may ever open the file and hold
  // a lock that keeps updates away. O_NONBLOCK and O_NOCTTY keep a FIFO or a
  // device planted at the path from blocking or capturing us.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return sys::fail(os_error(errno));
  UpdateLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys::fail(os_error(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != root_uid) {
    return sys::fail("[root-update] update lock is not a root-owned regular file");
  }
  // Anyone may give the lock a second name, so that alone refuses nothing;
  // but a mode change through a file with another name could reach a file
  // that is not the lock, so the mode is only changed on a file of one name.
  if ((st.st_mode & 07777) != 0600) {
    if (st.st_nlink != 1) {
      return sys::fail(fmt::format("[root-update] update lock link count mismatch: expected 1, got {}", st.st_nlink));
    }
    while (::fchmod(fd, 0600) != 0) {
      if (errno != EINTR) return sys::fail(os_error(errno));
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return sys::fail("[root-update] another update is already running");
    return sys::fail(os_error(errno));
  }
  return lock;
}

namespace {

// Empties the open directory `dir_fd` (which it closes).
sys::Result<void> empty_directory(int dir_fd) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    int err = errno;
    ::close(dir_fd);
    return sys::fail(os_error(err));
  }
  // Names are gathered before anything is deleted, since changing a directory while readdir walks
  // it can make the listing unreliable.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return sys::fail(os_error(err));
      }
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // This descriptor still belongs to the DIR stream, so closedir must come after the last removal
  // and is the only close.
  int fd = ::dirfd(dir);
  sys::Result<void> result;
  for (const auto& name : names) {
    result = remove_tree_at(fd, name);
    if (!result) break;
  }
  ::closedir(dir);
  return result;
}

}  // namespace

sys::Result<void> remove_tree_at(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys::fail(os_error(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return sys::fail(os_error(errno));
    return {};
  }
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sys::fail(os_error(errno));
  struct stat opened {};
  // O_NOFOLLOW stops a link but not another directory swapped in after the fstatat; equal device
  // and inode numbers show it is still the same one.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return sys::fail("directory changed while it was being removed");
  }
  // The descriptor is closed by this call on success and failure alike; closing it again here
  // could hit an unrelated file.
  QM_TRY(empty_directory(fd));
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return sys::fail(os_error(errno));
  return {};
}

sys::Result<void> remove_tree(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  // "/tmp/a/" gives parent "/tmp" and name "a", "/a" gives "/" and "a", and plain "a" gives "."
  // and "a". "/" leaves an empty name and is refused with EINVAL.
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return sys::fail(os_error(EINVAL));
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return sys::fail(os_error(errno));
  auto result = remove_tree_at(parent_fd, name);
  ::close(parent_fd);
  return result;
}

}  // namespace libquillmar::updater
