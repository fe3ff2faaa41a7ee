/*
 * Reads process facts from a proc-style directory tree: snapshot walks the numeric entries under
 * the root and gathers the details of each process, while the other lookups take a single pid.
 * Nothing holds a process in place, so it may exit between two reads; a fact that cannot be read
 * keeps its default and the entry is still reported.
 */
#include "libs/platform/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>

namespace sys {

namespace {

// Files under /proc commonly report size 0, so the content is read until end of file instead of
// being sized first.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return fail(Error::from_errno(errno));
  // readlink writes no terminator; its return value is the only sign of where the target ends.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::uint32_t> effective_uid_from_status(const std::string& status) {
  // "Uid:\treal\teffective\tsaved\tfs"
  auto pos = status.find("\nUid:");
  if (pos == std::string::npos) return std::nullopt;
  // Five is the length of the newline plus "Uid:", so p starts at the blanks before the real uid.
  const char* p = status.data() + pos + 5;
  const char* end = status.data() + status.size();
  std::uint32_t values[2]{};
  // from_chars does not skip blanks itself. For the values 1000, 0, 0, 0 the loop stores 1000 and
  // 0, and the second, effective one is returned.
  for (auto& v : values) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  return values[1];
}

}  // namespace

ProcTable::ProcTable() : root_("/proc") {}

ProcTable::ProcTable(std::string proc_root) : root_(std::move(proc_root)) {}

Result<std::string> ProcTable::executable_path(std::int32_t pid) const {
  if (pid <= 0) return fail(Error::from_os(std::make_error_code(std::errc::no_such_process)));
  return read_link(root_ + "/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> ProcTable::process_name(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto comm = read_small_file(root_ + "/" + std::to_string(pid) + "/comm");
  if (!comm) return std::nullopt;
  // Only the one line break the kernel appends is removed.
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

std::vector<ProcessInfo> ProcTable::snapshot() const {
  std::vector<ProcessInfo> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir.get())) {
    std::int32_t pid = 0;
    std::string_view name = entry->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number, which leaves out entries such as "self" and "sys".
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    std::string base = root_ + "/" + std::string(name);
    ProcessInfo info;
    info.pid = pid;
    if (auto cmdline = read_small_file(base + "/cmdline")) {
      std::size_t start = 0;
      while (start < cmdline->size()) {
        // Each argument ends at a NUL, and empty ones are kept: "a", NUL, NUL, "b", NUL gives "a",
        // "" and "b".
        auto zero = cmdline->find('\0', start);
        if (zero == std::string::npos) zero = cmdline->size();
        info.args.emplace_back(cmdline->substr(start, zero - start));
        start = zero + 1;
      }
    }
    if (auto exe = read_link(base + "/exe")) info.exe_path = std::move(*exe);
    // The added newline lets the search for a line start also match on the first line.
    if (auto status = read_small_file(base + "/status")) info.uid = effective_uid_from_status("\n" + *status);
    if (auto comm = process_name(pid)) info.name = std::move(*comm);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace sys
