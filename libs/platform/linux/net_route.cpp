/*
 * Finds the interface that carries the default route by parsing the kernel's routing table text,
 * and reads an interface's hardware address from sysfs. The table is read whole into a string and
 * handed to a parser that touches no files. Small helpers split a row into words and turn words
 * into numbers; a word that is not a number makes the parser skip its row instead of failing.
 */
#include "libs/platform/net_route.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

namespace sys {
namespace {

// The returned views point into the line's storage, so that text must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view s, int base) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first foreign character, so the end check is what rejects text such as
  // "12x".
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string());
  return text;
}

}  // namespace

Result<std::string> parse_default_route_interface(std::string_view text) {
  constexpr std::uint64_t RTF_UP = 0x1;
  std::optional<std::string> best;
  std::uint64_t best_metric = std::numeric_limits<std::uint64_t>::max();
  bool header = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
      header = false;
      continue;
    }
    auto w = words(line);
    // The mask is the eighth column, index 7, so a shorter row cannot be judged.
    if (w.size() < 8) continue;
    auto dest = number(w[1], 16), flags = number(w[3], 16), metric = number(w[6], 10), mask = number(w[7], 16);
    if (!dest || !flags || !metric || !mask) continue;
    if (*dest != 0 || *mask != 0 || !(*flags & RTF_UP)) continue;
    // The strict comparison keeps the earlier row among equal metrics: rows with 600, 100 and 100
    // select the second.
    if (!best || *metric < best_metric) {
      best = std::string(w[0]);
      best_metric = *metric;
    }
  }
  if (!best) return fail(ErrorKind::NotFound, "interface not found");
  return *best;
}

Result<std::string> default_route_interface() {
  std::string text = QM_TRY(read_file("/proc/net/route"));
  return parse_default_route_interface(text);
}

Result<std::string> interface_address_text(std::string_view interface, const std::filesystem::path& sys_class_net) {
  // The name becomes a path component: nothing that could leave the directory.
  if (interface.empty() || interface == "." || interface == ".." || interface.find('/') != std::string_view::npos ||
      interface.find('\0') != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "not an interface name: " + std::string(interface));
  // The text is returned as the file holds it, including any line break at its end.
  return read_file(sys_class_net / std::string(interface) / "address");
}

}  // namespace sys
