// Reads arbitrary bytes as one IPC message. Nothing may crash or trip a
// sanitizer, every error carries its position, and every message that reads
// writes back to a text that reads back equal (except where the schema itself
// cannot: a Cursor coordinate beyond the float range reads as infinity and is
// written as null). The connection's one pass (the read with its reported
// nesting) must accept exactly what the separate checks accept: valid UTF-8,
// at most 127 levels anywhere, and a readable message.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/report.hpp"
#include "libs/platform/utf8.hpp"
#include "src/ipc/data.hpp"

namespace ipc = libquillmar::ipc;

namespace {

using fuzz_report::die;

bool has_non_finite_cursor(const ipc::Data& d) {
  const auto* w = std::get_if<ipc::data::Whiteboard>(&d);
  if (!w) return false;
  const auto* c = std::get_if<ipc::custom_event::Cursor>(&w->event);
  return c && (!std::isfinite(c->value.x) || !std::isfinite(c->value.y));
}

// The textual nesting depth of a JSON text: brackets outside strings.
std::size_t scanned_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ipc::ReadReport report;
  auto r = ipc::data_from_json(text, report);
  if (r) {
    if (!sys::is_valid_utf8(text)) die("a text that is not UTF-8 reads", text, "");
    if (report.deepest_nesting != scanned_depth(text)) die("reported nesting differs from the text's", text, "");
  }
  if (!r) {
    if (r.error().message.find(" at line ") == std::string::npos)
      die("error without position", text, r.error().message);
    return 0;
  }
  if (has_non_finite_cursor(*r)) return 0;
  std::string out = ipc::data_to_json(*r);
  auto back = ipc::data_from_json(out);
  if (!back) die("written text does not read back", text, out + "\n" + back.error().message);
  if (!(*back == *r)) die("read back differs", text, out);
  if (ipc::data_to_json(*back) != out) die("second write differs", text, out);
  return 0;
}
