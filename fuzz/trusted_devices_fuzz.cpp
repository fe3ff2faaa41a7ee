// Reads arbitrary text as the trusted-device list. The strict reader must
// agree with a plain reading of the same text through a JSON tree (the same
// devices, or both refuse), and every list it reads writes to a text that
// reads back equal and writes again to the same text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/report.hpp"
#include "libs/zeb_common/src/config/trusted_devices.hpp"

namespace cfg = zeb_common::config;
using json = nlohmann::json;

namespace {

using fuzz_report::die;

bool take_hwid(const json& v, std::vector<std::uint8_t>& out) {
  if (!v.is_array()) return false;
  for (const auto& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return false;
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return true;
}

bool take_time(const json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

bool take_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// An array of five-element arrays or of objects with the five keys (others
// ignored, none twice), read from the whole tree.
std::optional<std::vector<cfg::TrustedDevice>> tree_reading(std::string_view text) {
  bool repeated = false;
  std::vector<std::set<std::string>> objects;  // keys seen, per open element object
  int depth = 0;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        ++depth;
        if (event == json::parse_event_t::object_start && depth == 2) objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (event == json::parse_event_t::object_end && depth == 2) objects.pop_back();
        --depth;
        break;
      case json::parse_event_t::key:
        if (depth == 2 && !objects.empty() && !objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default: break;
    }
    return true;
  };
  json tree = json::parse(text.begin(), text.end(), callback, false);
  if (tree.is_discarded() || repeated || !tree.is_array()) return std::nullopt;
  std::vector<cfg::TrustedDevice> out;
  for (const auto& e : tree) {
    cfg::TrustedDevice d;
    if (e.is_array()) {
      if (e.size() != 5 || !take_hwid(e[0], d.hwid) || !take_time(e[1], d.time) || !take_text(e[2], d.id) ||
          !take_text(e[3], d.name) || !take_text(e[4], d.platform))
        return std::nullopt;
    } else if (e.is_object()) {
      for (const char* k : {"hwid", "time", "id", "name", "platform"})
        if (!e.contains(k)) return std::nullopt;
      if (!take_hwid(e["hwid"], d.hwid) || !take_time(e["time"], d.time) || !take_text(e["id"], d.id) ||
          !take_text(e["name"], d.name) || !take_text(e["platform"], d.platform))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = cfg::trusted_devices_from_json(text);
  const auto tree = tree_reading(text);
  if (read.has_value() != tree.has_value()) {
    die(read ? "only the strict reader reads it" : "only the tree reads it", text, "");
  }
  if (!read) return 0;
  if (*read != *tree) die("the readers read different lists", text, "");
  const auto written = cfg::trusted_devices_to_json(*read);
  // Texts that were read are valid UTF-8, so writing cannot fail.
  if (!written) die("a list that reads does not write", text, "");
  const auto back = cfg::trusted_devices_from_json(*written);
  if (!back) die("the written text does not read", text, *written);
  if (*back != *read) die("the written text reads back different", text, *written);
  if (cfg::trusted_devices_to_json(*back) != written) die("the second write differs", text, *written);
  return 0;
}
