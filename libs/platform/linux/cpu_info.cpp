/*
 * Turns the text of /proc/cpuinfo into a CPU snapshot and a count of physical cores. Both parsers
 * take plain text and share one line splitter, which hands them trimmed key and value pairs. The
 * snapshot then replaces the clock found in the text with the cpufreq maximum of cpu0 when that
 * file yields a number.
 */
#include "libs/platform/cpu_info.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

namespace sys {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls f(key, value) for every "key : value" line; f(,"") for blank lines.
template <class F>
void for_each_field(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto colon = line.find(':');
    // Lines without a colon, blank ones included, are skipped and do not reach f.
    if (colon == std::string_view::npos) continue;
    f(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

// Parsing stops at the first non-digit, so "2400.123" gives 2400; no leading digit or an overflow
// gives nullopt.
std::optional<std::uint64_t> leading_integer(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end == s.data()) return std::nullopt;
  return v;
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

CpuSnapshot parse_cpuinfo(std::string_view text) {
  CpuSnapshot snap;
  for_each_field(text, [&](std::string_view key, std::string_view value) {
    if (key == "processor") {
      ++snap.logical_count;
    } else if (snap.logical_count == 1) {
      // The count is 1 only inside the first processor's block, so later processors cannot
      // overwrite these values.
      if (key == "model name") snap.brand = std::string(value);
      if (key == "cpu MHz") snap.frequency_mhz = leading_integer(value).value_or(0);
    }
  });
  if (snap.logical_count == 0) snap = CpuSnapshot{};
  return snap;
}

// Hardware threads of one core share a (physical id, core id) pair and collapse in the set: 16
// processors on 2 sockets with core ids 0 to 3 give 8.
std::optional<std::uint32_t> parse_physical_cores(std::string_view text) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  for_each_field(text, [&](std::string_view key, std::string_view value) {
    // Cleared so that a processor without a "physical id" line does not inherit the previous
    // one's.
    if (key == "processor") physical_id.clear();
    if (key == "physical id") physical_id = std::string(value);
    if (key == "core id") cores.emplace(physical_id, std::string(value));
  });
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

CpuSnapshot cpu_snapshot() {
  CpuSnapshot snap = parse_cpuinfo(read_text("/proc/cpuinfo"));
  if (snap.logical_count > 0) {
    // kHz; the nominal maximum rather than the momentary clock where known.
    if (auto khz = leading_integer(trim(read_text("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))))
      snap.frequency_mhz = *khz / 1000;
  }
  return snap;
}

std::optional<std::uint32_t> physical_cores() { return parse_physical_cores(read_text("/proc/cpuinfo")); }

}  // namespace sys
