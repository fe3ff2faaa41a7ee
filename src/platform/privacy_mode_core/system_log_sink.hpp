#pragma once
// The system log of this build: each line goes to the project's logger, at
// info level, under the target the sink was made for.
#include <string>
#include <string_view>
#include <utility>

#include "libs/platform/system_log.hpp"

namespace libquillmar::platform::privacy_mode_core {

class LoggerSystemLog final : public sys::SystemLog {
 public:
  explicit LoggerSystemLog(std::string target) : target_(std::move(target)) {}
  void write(std::string_view line) override;

 private:
  std::string target_;
};

}  // namespace libquillmar::platform::privacy_mode_core
