/*
 * Turns the process's environment into a running file logger: init_log collects the inputs with
 * process_log_env and passes them to install_file_logger, which starts the writer first and
 * touches the facade and the caller's slot only once that has succeeded.
 */
#include "libs/zeb_common/src/lib/init_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "libs/platform/process_info.hpp"

namespace zeb_common {

bool install_file_logger(std::string_view name, const LogInitEnv& env, LogHandle& slot) {
  auto report = [&](const std::string& line) {
    if (env.report_error) env.report_error(line);
  };
  // Without a home directory there is nowhere sound to write: a relative
  // directory would land wherever the process happens to run.
  if (env.log_base.empty()) {
    report("Failed to start the file logger: no log directory is known");
    return false;
  }
  log::Filter filter = log::choose_filter(env.filter_env);
  log::FileWriterSettings settings;
  // A name beginning with "/" replaces the base.
  settings.directory = env.log_base / std::filesystem::path(name);
  settings.stem = env.stem;
  settings.clock = env.clock ? env.clock : log::system_wall_clock();
  auto writer = log::RotatingFileWriter::start(std::move(settings));
  if (!writer) {
    report("Failed to start the file logger: " + writer.error().message);
    return false;
  }
  // Read before the filter is moved into the logger on the next line.
  log::Level max = filter.max_level();
  auto logger = std::make_shared<log::FileLogger>(std::move(filter), std::move(*writer));
  log::set_logger(logger, max);
  slot = std::move(logger);
  return true;
}

LogInitEnv process_log_env(std::filesystem::path log_base, std::string stem) {
  LogInitEnv env;
  env.log_base = std::move(log_base);
  env.stem = std::move(stem);
  if (const char* value = std::getenv(std::string(log::FILTER_ENV_VAR).c_str())) env.filter_env = std::string(value);
  env.clock = log::system_wall_clock();
  env.report_error = [](std::string_view line) {
    // The view need not end in a null character, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  return env;
}

void init_log(std::string_view name, const std::filesystem::path& log_base, LogHandle& slot) {
  // Allocated and never freed, so the flag stays usable during static destruction.
  static std::once_flag* once = new std::once_flag;
  // A failed install returns false without throwing, so it uses up the one call too and is not
  // retried.
  std::call_once(*once, [&] { install_file_logger(name, process_log_env(log_base, sys::program_stem()), slot); });
}

}  // namespace zeb_common
