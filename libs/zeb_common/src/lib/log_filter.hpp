#pragma once
// Which records the file logger lets through: comma-separated directives
// ("debug", "zeb_common::config=trace", "curl=warn"), optionally followed by
// "/" and a regular expression the message must match.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zeb_common/src/lib/log.hpp"

namespace re2 {
class RE2;
}

namespace zeb_common::log {

// The environment variable whose value, when it parses, replaces the default.
inline constexpr std::string_view FILTER_ENV_VAR = "QUILLMAR_LOG";

// Debug for everything; third-party components (forwarded under these
// targets) are kept quieter.
inline constexpr std::string_view DEFAULT_FILTER =
    "debug,curl=warn,curl::connection=warn,openssl=warn,webrtc=warn,webrtc::sctp=warn,"
    "webrtc::ice::agent_internal=error,webrtc::peer_connection=error";

// Level names compared without regard to case; nullopt when not one.
std::optional<Level> parse_level(std::string_view text) noexcept;

class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;  // absent: every target
    Level level;
  };

  // Every error of the text fails the whole filter; the message names the
  // first offending directive.
  static sys::Result<Filter> parse(std::string_view text);

  // The directive with the longest matching target prefix decides; a
  // directive without target matches everything with length 0. No match: off.
  bool enabled(Level level, std::string_view target) const noexcept;
  // True when there is no message expression or the message matches it.
  bool matches(std::string_view message) const noexcept;
  // The most verbose level any directive allows.
  Level max_level() const noexcept;

  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
  std::shared_ptr<const re2::RE2> message_regex_;
};

// The filter init_log uses: the variable's value when it is set, valid UTF-8
// and free of errors; the default filter otherwise.
Filter choose_filter(const std::optional<std::string>& env_value);

}  // namespace zeb_common::log
