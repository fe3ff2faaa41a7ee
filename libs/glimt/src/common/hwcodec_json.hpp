#pragma once
// The hardware-codec configuration and its JSON forms: the strict reader (keys
// in any order or the array form, enum values as a name or {name: null}; a key
// given twice in any object, wrong types and ranges refused), the compact
// writer of the IPC reply
// and the pretty writer of the store file. No logging and no state here, so
// the fuzz target builds this file alone.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"

namespace glimt::common::hwcodec {

enum class CodecFormat : std::uint8_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

// The hardware device types, named and numbered as the encoder library has them.
enum class HwDeviceType : std::uint8_t {
  AV_HWDEVICE_TYPE_NONE = 0,
  AV_HWDEVICE_TYPE_VDPAU = 1,
  AV_HWDEVICE_TYPE_CUDA = 2,
  AV_HWDEVICE_TYPE_VAAPI = 3,
  AV_HWDEVICE_TYPE_DXVA2 = 4,
  AV_HWDEVICE_TYPE_QSV = 5,
  AV_HWDEVICE_TYPE_VIDEOTOOLBOX = 6,
  AV_HWDEVICE_TYPE_D3D11VA = 7,
  AV_HWDEVICE_TYPE_DRM = 8,
  AV_HWDEVICE_TYPE_OPENCL = 9,
  AV_HWDEVICE_TYPE_MEDIACODEC = 10,
  AV_HWDEVICE_TYPE_VULKAN = 11,
};

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // never read from or written to JSON
  CodecFormat format = CodecFormat::H264;
  std::int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::AV_HWDEVICE_TYPE_NONE;
  friend bool operator==(const CodecInfo&, const CodecInfo&) = default;
};

struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  friend bool operator==(const HwCodecConfig&, const HwCodecConfig&) = default;
};

std::string_view codec_format_name(CodecFormat format);
std::string_view hw_device_type_name(HwDeviceType type);
std::optional<CodecFormat> codec_format_from_name(std::string_view name);
std::optional<HwDeviceType> hw_device_type_from_name(std::string_view name);

// Why a text is not a configuration: the number of bytes the reader had
// consumed when it stopped, and what it found. The message never repeats more
// than a short piece of the text.
struct HwCodecParseError {
  std::size_t position = 0;
  std::string message;
};

std::expected<HwCodecConfig, HwCodecParseError> parse_hwcodec_config(std::string_view text);

// One member of the compact form: `,` unless it opens the object, the key, a
// colon and the array. Fails (leaving `out` unchanged) on a name that is not
// valid UTF-8.
sys::Result<void> write_codec_list_json(std::string& out, std::string_view key, const std::vector<CodecInfo>& list);
// The compact form: members signature, ram_encode, ram_decode, no white space.
sys::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config);
// The same members laid out one per line with two spaces per level.
sys::Result<std::string> hwcodec_config_to_pretty_json(const HwCodecConfig& config);

// Field names and values, mc_name included, for the debug log.
std::string debug_text(const HwCodecConfig& config);

}  // namespace glimt::common::hwcodec
