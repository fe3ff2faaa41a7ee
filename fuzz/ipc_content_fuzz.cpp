// Compares the two reading roads on the same content: the first byte picks a
// message variant, the rest is the content C, read as {"t":V,"c":C} (straight
// from the text) and as {"c":C,"t":V} (through a buffered tree). Both must
// give equal values, or both refuse; where both refuse, their error texts may
// differ (each road reports the first fault it meets, in its own order: the
// direct road stops at the first key, the tree checks the whole content
// first). One road may read what the other refuses only where the roads are
// known to differ:
//   - the tree accepts {} for a variant without data in the one-member form
//     and an integer index as the tag of a union's array form;
//   - the tree validated every text when it was built (raw control
//     characters, lone surrogates) and spends budget on every bracket, also
//     under members that the direct road skips.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/report.hpp"
#include "src/ipc/content_tree.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/data_read.hpp"
#include "src/ipc/json_cursor.hpp"

namespace ipc = libquillmar::ipc;
namespace json = libquillmar::ipc::json;

namespace {

using fuzz_report::die;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Direct-road errors that the tree road may pass by (it accepts more there).
bool tree_may_accept(const json::Error& e) {
  if (e.syntax) return false;
  if (e.message == "invalid type: map, expected unit") return true;
  return starts_with(e.message, "invalid type: integer `") && e.message.find('-') == std::string::npos &&
         e.message.ends_with("`, expected variant identifier");
}

// Tree-road syntax errors on content that the direct road reads.
bool direct_may_accept(const json::Error& e) {
  if (!e.syntax) return false;
  return e.message == "recursion limit exceeded" || starts_with(e.message, "control character") ||
         e.message == "lone leading surrogate in hex escape" || e.message == "unexpected end of hex escape";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view variant = ipc::kDataVariantNames[data[0] % ipc::kDataVariantNames.size()];
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string a = "{\"t\":\"" + std::string(variant) + "\",\"c\":" + std::string(content) + "}";
  const std::string b = "{\"c\":" + std::string(content) + ",\"t\":\"" + std::string(variant) + "\"}";

  json::Cursor ca(a);
  auto ra = ipc::read_data(ca);
  json::Cursor cb(b);
  auto rb = ipc::read_data(cb);
  if (!ra) (void)ca.format(ra.error());
  if (!rb) (void)cb.format(rb.error());

  // Compare only when C is one whole JSON value; otherwise the two texts do
  // not hold the same content (C may close the envelope early, for one).
  json::Cursor alone(content);
  auto tree = ipc::json_to_content_tree(alone);
  if (!tree || alone.peek_ws() != -1) return 0;

  if (ra && rb) {
    if (!(*ra == *rb)) die("the roads read different values", a, b, "tag first", "content first");
    return 0;
  }
  if (!ra && !rb) return 0;
  if (ra) {
    if (!direct_may_accept(rb.error()))
      die(("only the direct road reads: " + rb.error().message).c_str(), a, b, "tag first", "content first");
    return 0;
  }
  if (!tree_may_accept(ra.error()))
    die(("only the tree road reads: " + ra.error().message).c_str(), a, b, "tag first", "content first");
  return 0;
}
