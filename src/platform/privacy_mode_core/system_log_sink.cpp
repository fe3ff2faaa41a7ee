/*
 * Passes each system-log line to the project's logger as an argument, so braces in it stay
 * literal.
 */
#include "src/platform/privacy_mode_core/system_log_sink.hpp"

#include "libs/zeb_common/src/lib/log.hpp"

namespace libquillmar::platform::privacy_mode_core {

void LoggerSystemLog::write(std::string_view line) { zeb_common::log::info(target_, "{}", line); }

}  // namespace libquillmar::platform::privacy_mode_core
