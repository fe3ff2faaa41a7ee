#pragma once
// One-time set-up of the process's logging: a filter (the QUILLMAR_LOG
// variable or the default) over a rotating file logger installed into the
// facade.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zeb_common/src/lib/log_file.hpp"

namespace zeb_common {

// The running logger; kept in the caller's slot for the life of the process.
using LogHandle = std::shared_ptr<log::FileLogger>;

// What the set-up reads from the process, injected so tests stay in a
// temporary directory.
struct LogInitEnv {
  std::filesystem::path log_base;         // log_path(); empty: no file logger
  std::string stem;                       // file stem of the program's argv[0]
  std::optional<std::string> filter_env;  // value of QUILLMAR_LOG, if set
  std::shared_ptr<const log::WallClock> clock;
  std::function<void(std::string_view)> report_error;  // one line, to standard error
};

// Builds the filter and the file logger for `name` (in log_base joined with
// the name as a path component) and, when the logger
// started, installs it with the filter's most verbose level and puts it into
// `slot`. Otherwise reports one line and leaves the facade as it was.
// Returns whether a logger was installed. No once guard: init_log has it.
bool install_file_logger(std::string_view name, const LogInitEnv& env, LogHandle& slot);

// The process's real environment for the given log base and program stem.
LogInitEnv process_log_env(std::filesystem::path log_base, std::string stem);

// Sets up logging once per process under `log_base` (the configuration
// store's log_path()) and the program's stem; concurrent callers wait for the
// first, later calls do nothing.
void init_log(std::string_view name, const std::filesystem::path& log_base, LogHandle& slot);

}  // namespace zeb_common
