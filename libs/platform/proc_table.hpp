#pragma once
// The process table: per process its id, argument list, executable path, owner
// and name. On Linux it is read from /proc (the root is injectable for tests).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/error.hpp"

namespace sys {

struct ProcessInfo {
  std::int32_t pid = 0;
  std::vector<std::string> args;        // empty when unreadable (kernel threads, gone)
  std::optional<std::string> exe_path;  // absent when unreadable
  std::optional<std::uint32_t> uid;     // effective uid; absent when unreadable
  std::string name;                     // short process name ("comm")
};

class ProcTable {
 public:
  ProcTable();  // the real /proc
  explicit ProcTable(std::string proc_root);

  // Every process visible at the time of the call.
  std::vector<ProcessInfo> snapshot() const;
  // The executable path of one process as the kernel reports it; the error
  // is the system error of reading the link.
  Result<std::string> executable_path(std::int32_t pid) const;
  // The short name of one process; absent when there is no such process.
  std::optional<std::string> process_name(std::int32_t pid) const;

 private:
  std::string root_;
};

}  // namespace sys
