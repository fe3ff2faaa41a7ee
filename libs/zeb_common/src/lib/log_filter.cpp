/*
 * Turns filter text into directives plus an optional message expression, and decides which records
 * pass. Filter::parse cuts the text at the slash, compiles the right side, then walks the
 * comma-separated left side and stops at the first error. For each record enabled picks one
 * deciding directive by target, while matches tests the message separately. choose_filter prefers
 * a supplied value and falls back to the built-in text.
 */
#include "libs/zeb_common/src/lib/log_filter.hpp"

#include <re2/re2.h>

#include "libs/platform/utf8.hpp"

#include <algorithm>
#include <cctype>

namespace zeb_common::log {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: tolower is undefined for negative char values other than EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) noexcept {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (auto& [name, level] : names)
    if (iequals(text, name)) return level;
  return std::nullopt;
}

sys::Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::string_view directives = text;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view pattern = text.substr(slash + 1);
    if (pattern.find('/') != std::string_view::npos)
      return sys::fail(sys::ErrorKind::InvalidInput, "more than one '/' in the log filter");
    directives = text.substr(0, slash);
    RE2::Options options;
    // Keeps RE2 from logging a bad pattern itself; the error is returned to the caller instead.
    options.set_log_errors(false);
    auto regex = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!regex->ok())
      return sys::fail(sys::ErrorKind::InvalidInput, "invalid message expression in the log filter: " + regex->error());
    filter.message_regex_ = std::move(regex);
  }

  while (true) {
    auto comma = directives.find(',');
    // Without a comma, npos makes substr take all that remains. Empty parts are skipped, so
    // "debug,," holds one directive, and an empty text holds none and lets nothing through.
    std::string_view raw = trim(directives.substr(0, comma));
    if (!raw.empty()) {
      if (std::any_of(raw.begin(), raw.end(), is_space))
        return sys::fail(sys::ErrorKind::InvalidInput,
                         "white space inside log filter directive \"" + std::string(raw) + "\"");
      auto eq = raw.find('=');
      if (eq == std::string_view::npos) {
        // A lone word is read as a level first: "warn" sets the level for every target, while
        // "curl" becomes a target allowed up to Trace.
        if (auto level = parse_level(raw))
          filter.directives_.push_back({std::nullopt, *level});
        else
          filter.directives_.push_back({std::string(raw), Level::Trace});
      } else {
        std::string_view target = raw.substr(0, eq);
        auto level = parse_level(raw.substr(eq + 1));
        if (target.empty())
          return sys::fail(sys::ErrorKind::InvalidInput,
                           "empty target in log filter directive \"" + std::string(raw) + "\"");
        if (!level)
          return sys::fail(sys::ErrorKind::InvalidInput,
                           "invalid level in log filter directive \"" + std::string(raw) + "\"");
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : directives_) {
    std::size_t len = d.target ? d.target->size() : 0;
    if (d.target && !target.starts_with(*d.target)) continue;
    // Among equal prefixes the later directive wins, as a later setting would.
    if (!best || len >= best_len) {
      best = &d;
      best_len = len;
    }
  }
  // Off is 0 and would pass the comparison with any directive, so it is excluded by name.
  return best && level != Level::Off && level <= best->level;
}

bool Filter::matches(std::string_view message) const noexcept {
  if (!message_regex_) return true;
  // PartialMatch accepts a hit anywhere in the message; a pattern needs ^ and $ to cover all of
  // it.
  return RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *message_regex_);
}

Level Filter::max_level() const noexcept {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  // Larger values are more verbose: "error,curl=debug" gives Debug, an upper bound that single
  // targets may stay below.
  return max;
}

Filter choose_filter(const std::optional<std::string>& env_value) {
  if (env_value && sys::is_valid_utf8(*env_value)) {
    if (auto parsed = Filter::parse(*env_value)) return *std::move(parsed);
  }
  auto fallback = Filter::parse(DEFAULT_FILTER);
  // An empty Filter has no directives and therefore refuses every record.
  return fallback ? *std::move(fallback) : Filter{};
}

}  // namespace zeb_common::log
