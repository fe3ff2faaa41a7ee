// Reads arbitrary text as a settings file (Config, Config2 or LocalConfig,
// chosen by the first byte) through the strict typed mapping, as the loader
// does after its UTF-8 check. Nothing may crash; a record that reads writes
// to a text that reads back equal (Config's "id" is never written) and writes
// again to the same text.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/report.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/config/local_config.hpp"
#include "libs/zeb_common/src/config/settings_file.hpp"

namespace cfg = zeb_common::config;

namespace {

using fuzz_report::die;

void clear_unwritten(cfg::Config& c) { c.id.clear(); }
void clear_unwritten(cfg::Config2&) {}
void clear_unwritten(cfg::LocalConfig&) {}

template <class R>
void round_trip(std::string_view text) {
  R record{};
  if (!cfg::decode_settings(text, record)) return;
  auto written = cfg::encode_settings(record);
  // The reader hands out valid UTF-8 only, so writing cannot fail.
  if (!written)
    die(("a record that reads does not write: " + written.error().message).c_str(), text, "", "input", "written");
  R back{};
  if (auto read = cfg::decode_settings(*written, back); !read) {
    die(("the written text does not read: " + read.error().message).c_str(), text, *written, "input", "written");
  }
  clear_unwritten(record);
  if (!(back == record)) die("the written text reads back different", text, *written, "input", "written");
  auto again = cfg::encode_settings(back);
  if (!again || *again != *written) die("the second write differs", text, *written, "input", "written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!sys::is_valid_utf8(text)) return 0;
  switch (data[0] % 3) {
    case 0: round_trip<cfg::Config>(text); break;
    case 1: round_trip<cfg::Config2>(text); break;
    default: round_trip<cfg::LocalConfig>(text); break;
  }
  return 0;
}
