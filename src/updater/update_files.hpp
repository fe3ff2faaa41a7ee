#pragma once
// The machine-wide files of the updater: the lock, and removal of its
// temporary directories without ever following a link planted inside them.
#include <chrono>
#include <expected>
#include <string>

#include "libs/platform/error.hpp"
#include "libs/platform/unique_fd.hpp"

namespace libquillmar::updater {

// The held update lock; closing the descriptor releases it. The file itself
// stays in place for ever.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  ::sys::UniqueFd fd_;
};

// Opens (creating with mode 0600) the lock file without following a link,
// checks it is a root-owned regular file with a single link, and locks it
// without waiting.
sys::Result<UpdateLock> acquire_update_lock_at(const std::string& path, unsigned root_uid = 0);

// Removes the directory `name` inside the open directory `parent_fd` and all
// it holds, relative to descriptors: links are unlinked, never followed, and
// a directory is entered only after it was opened without following links.
sys::Result<void> remove_tree_at(int parent_fd, const std::string& name);
// The same for a path: its parent is opened, its last component removed.
sys::Result<void> remove_tree(const std::string& path);

// The system's text for an errno value.
std::string os_error_text(int err);
// That text as an error, with the system error.
sys::Error os_error(int err);

}  // namespace libquillmar::updater
