// Reads arbitrary bytes as a hardware-codec configuration. Nothing may crash
// or trip a sanitizer, an error's position lies within the input, and every
// configuration that reads writes to a compact and a pretty text that both
// read back equal and write again to the same texts.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/report.hpp"
#include "libs/glimt/src/common/hwcodec_json.hpp"

namespace hw = glimt::common::hwcodec;

namespace {

using fuzz_report::die;

void round_trip(std::string_view input, const hw::HwCodecConfig& config, const std::string& text) {
  auto again = hw::parse_hwcodec_config(text);
  if (!again) die("written text does not read", input, text + "\n" + again.error().message);
  if (*again != config) die("written text reads back different", input, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = hw::parse_hwcodec_config(text);
  if (!parsed) {
    if (parsed.error().position > size) die("error position beyond the input", text, parsed.error().message);
    if (parsed.error().message.empty()) die("error without a message", text, "");
    return 0;
  }
  // The reader accepts only valid UTF-8 strings, so writing cannot fail.
  auto compact = hw::hwcodec_config_to_json(*parsed);
  auto pretty = hw::hwcodec_config_to_pretty_json(*parsed);
  if (!compact || !pretty) die("configuration that reads cannot be written", text, "");
  round_trip(text, *parsed, *compact);
  round_trip(text, *parsed, *pretty);
  if (hw::hwcodec_config_to_json(*hw::parse_hwcodec_config(*pretty)) != compact) {
    die("compact text differs after a pretty round trip", text, *compact);
  }
  return 0;
}
