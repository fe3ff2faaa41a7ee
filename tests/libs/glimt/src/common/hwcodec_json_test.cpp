// The JSON forms of the hardware-codec configuration: what the reader takes
// and refuses, and the exact compact and pretty texts it reads back.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "libs/glimt/src/common/hwcodec_json.hpp"

namespace hw = glimt::common::hwcodec;

namespace {

using F = hw::CodecFormat;
using D = hw::HwDeviceType;

// Leaves mc_name empty, as the JSON forms do not carry it and a parsed entry could not match
// otherwise.
hw::CodecInfo codec(std::string name, F format, std::int32_t priority, D device) {
  return hw::CodecInfo{std::move(name), std::nullopt, format, priority, device};
}

// Values picked to strain both writer and reader; SAMPLE_COMPACT and SAMPLE_PRETTY spell out the
// same data, so the three must be changed together.
hw::HwCodecConfig sample() {
  hw::HwCodecConfig c;
  // Larger than the signed 64-bit maximum 9223372036854775807, so passing it through a signed
  // integer would break it. A double could not hold all its digits either.
  c.signature = 12345678901234567890ULL;
  // The second name mixes a quote, a backslash, a newline, the control byte 0x01 and a two-byte
  // UTF-8 letter, so each escaping rule meets a case. The priorities 0 and -3 cover zero and a
  // negative number.
  c.ram_encode = {codec("h264_vaapi", F::H264, 0, D::AV_HWDEVICE_TYPE_VAAPI),
                  codec("hevc \"q\"\\\n\x01\xC3\xA9", F::H265, -3, D::AV_HWDEVICE_TYPE_VULKAN)};
  c.ram_decode = {codec("av1_cuda", F::AV1, 2147483647, D::AV_HWDEVICE_TYPE_CUDA)};
  return c;
}

const std::string SAMPLE_COMPACT =
    R"({"signature":12345678901234567890,"ram_encode":[{"name":"h264_vaapi","format":"H264","priority":0,)"
    R"("hwdevice":"AV_HWDEVICE_TYPE_VAAPI"},{"name":"hevc \"q\"\\\n\u0001é","format":"H265","priority":-3,)"
    R"("hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],"ram_decode":[{"name":"av1_cuda","format":"AV1",)"
    R"("priority":2147483647,"hwdevice":"AV_HWDEVICE_TYPE_CUDA"}]})";

// Two spaces per level, one space after each colon, and no newline at the end. The comparison is
// byte for byte, so an editor that reindents this literal breaks the test.
const std::string SAMPLE_PRETTY = R"({
  "signature": 12345678901234567890,
  "ram_encode": [
    {
      "name": "h264_vaapi",
      "format": "H264",
      "priority": 0,
      "hwdevice": "AV_HWDEVICE_TYPE_VAAPI"
    },
    {
      "name": "hevc \"q\"\\\n\u0001é",
      "format": "H265",
      "priority": -3,
      "hwdevice": "AV_HWDEVICE_TYPE_VULKAN"
    }
  ],
  "ram_decode": [
    {
      "name": "av1_cuda",
      "format": "AV1",
      "priority": 2147483647,
      "hwdevice": "AV_HWDEVICE_TYPE_CUDA"
    }
  ]
})";

// The text form of the entry n in AcceptedTexts; the two must stay in step.
const std::string CODEC = R"({"name":"n","format":"VP9","priority":4,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})";

// Leaves ram_decode empty; rows that need it build their configuration in a lambda instead.
hw::HwCodecConfig with_encode(std::uint64_t signature, std::vector<hw::CodecInfo> encode) {
  hw::HwCodecConfig c;
  c.signature = signature;
  c.ram_encode = std::move(encode);
  return c;
}

}  // namespace

// Missing configuration fields take defaults, so "{}" gives signature 0 and two empty lists. Key
// order does not matter in the object form, but position decides in the array form.
TEST(HwCodecJson, AcceptedTexts) {
  const hw::CodecInfo n = codec("n", F::VP9, 4, D::AV_HWDEVICE_TYPE_QSV);
  struct Row {
    std::string text;
    hw::HwCodecConfig expected;
  } rows[] = {
      {"{}", {}},
      {R"({"signature":42})", with_encode(42, {})},
      {R"({"ram_encode":[)" + CODEC + R"(],"signature":7})", with_encode(7, {n})},
      {R"({"ram_decode":[)" + CODEC + R"(]})",
       [&] {
         hw::HwCodecConfig c;
         c.ram_decode = {n};
         return c;
       }()},
      // The array form in field order; missing values at its end take defaults.
      {"[]", {}},
      {"[9]", with_encode(9, {})},
      {"[9,[" + CODEC + "]]", with_encode(9, {n})},
      {"[9,[],[" + CODEC + "]]",
       [&] {
         // The empty second element stands for ram_encode, which moves the entry on to ram_decode.
         hw::HwCodecConfig c;
         c.signature = 9;
         c.ram_decode = {n};
         return c;
       }()},
      // A codec entry as an array, in the order name, format, priority, hwdevice.
      {R"({"ram_encode":[["n","VP9",4,"AV_HWDEVICE_TYPE_QSV"]]})", with_encode(0, {n})},
      // Enum values as an object naming the variant with null.
      {R"({"ram_encode":[{"name":"n","format":{"VP9":null},"priority":4,"hwdevice":{"AV_HWDEVICE_TYPE_QSV":null}}]})",
       with_encode(0, {n})},
      {R"({"ram_encode":[["n",{"VP9":null},4,{"AV_HWDEVICE_TYPE_QSV":null}]]})", with_encode(0, {n})},
      // Unknown keys are skipped with their values, mc_name among them.
      {R"({"ram_encode":[{"hwdevice":"AV_HWDEVICE_TYPE_QSV","mc_name":"x","priority":4,"format":"VP9","name":"n"}]})",
       with_encode(0, {n})},
      {R"({"extra":{"a":[1,2.5,{"b":null}],"c":true},"signature":3,"more":"x"})", with_encode(3, {})},
      {" \t\r\n{ \"signature\" : 5 , \"ram_encode\" : [ ] }\n ", with_encode(5, {})},
      {R"({"signature":18446744073709551615})", with_encode(std::numeric_limits<std::uint64_t>::max(), {})},
      {R"({"ram_encode":[["m","H264",-2147483648,"AV_HWDEVICE_TYPE_NONE"]]})",
       with_encode(0, {codec("m", F::H264, std::numeric_limits<std::int32_t>::min(), D::AV_HWDEVICE_TYPE_NONE)})},
      {R"({"ram_encode":[["\u00e9\"\\\n\u0000","AV1",0,"AV_HWDEVICE_TYPE_MEDIACODEC"]]})",
       with_encode(0, {codec(std::string("\xC3\xA9\"\\\n\0", 6), F::AV1, 0, D::AV_HWDEVICE_TYPE_MEDIACODEC)})},
  };
  for (const Row& row : rows) {
    auto parsed = hw::parse_hwcodec_config(row.text);
    // Stops the test on a refusal, because the next line reads the parsed value.
    ASSERT_TRUE(parsed) << row.text << "\n" << parsed.error().message;
    EXPECT_EQ(*parsed, row.expected) << row.text;
  }
}

TEST(HwCodecJson, RefusedTexts) {
  // Unlike the configuration's own keys, a codec entry's keys have no defaults, so leaving one out
  // is an error.
  const std::string no_priority = R"({"name":"n","format":"VP9","hwdevice":"AV_HWDEVICE_TYPE_QSV"})";
  struct Row {
    std::string text;
    // Matched as a substring, which leaves the rest of the wording free. The number rows sit one
    // step past the limits: 18446744073709551616 is one above the unsigned 64-bit maximum and is
    // reported as not an integer, while 2147483648 is one above the signed 32-bit maximum and is
    // reported as out of range.
    std::string message_part;
  } rows[] = {
      {"", "unexpected end of input"},
      {"null", "found null, expected a configuration"},
      {"5", "found an integer"},
      {R"("x")", "found a string"},
      {R"({"ram_encode":[)" + no_priority + "]}", "lacks the key \"priority\""},
      {R"({"ram_encode":[["n","VP9",4]]})", "holds 4 values, not 3"},
      {R"({"ram_encode":[["n","VP9",4,"AV_HWDEVICE_TYPE_QSV",1]]})", "holds 4 values, not more"},
      {"[1,[],[],4]", "at most 3 values"},
      // Duplicates: of the configuration, of a codec entry, of any object.
      {R"({"signature":1,"signature":1})", "duplicate key \"signature\""},
      {R"({"ram_encode":[{"name":"n","name":"n","format":"VP9","priority":4,"hwdevice":"AV_HWDEVICE_TYPE_QSV"}]})",
       "duplicate key \"name\""},
      {R"({"x":1,"x":2})", "duplicate key \"x\""},
      // Variant names are exact.
      {R"({"ram_encode":[["n","h264",4,"AV_HWDEVICE_TYPE_QSV"]]})", "unknown codec format \"h264\""},
      {R"({"ram_encode":[["n","VP9",4,"AV_HWDEVICE_TYPE_FOO"]]})", "unknown hardware device type"},
      {R"({"ram_encode":[["n",{"VP9":null,"VP8":null},4,"AV_HWDEVICE_TYPE_QSV"]]})", "exactly one key"},
      {R"({"ram_encode":[["n",{"VP9":1},4,"AV_HWDEVICE_TYPE_QSV"]]})", "expected null"},
      {R"({"ram_encode":[["n",{},4,"AV_HWDEVICE_TYPE_QSV"]]})", "names no variant"},
      {R"({"ram_encode":[["n",["VP9"],4,"AV_HWDEVICE_TYPE_QSV"]]})", "found an array"},
      // Types and ranges.
      {R"({"signature":-1})", "signature -1 is negative"},
      {R"({"signature":1.0})", "not an integer"},
      {R"({"signature":1e3})", "not an integer"},
      {R"({"signature":18446744073709551616})", "not an integer"},
      {R"({"signature":"1"})", "found a string, expected a non-negative integer"},
      {R"({"signature":null})", "found null"},
      {R"({"ram_encode":[["n","VP9",2147483648,"AV_HWDEVICE_TYPE_QSV"]]})", "priority 2147483648 is out of range"},
      {R"({"ram_encode":[["n","VP9",-2147483649,"AV_HWDEVICE_TYPE_QSV"]]})", "priority -2147483649 is out of range"},
      {R"({"ram_encode":[["n","VP9",true,"AV_HWDEVICE_TYPE_QSV"]]})", "found a boolean"},
      {R"({"ram_encode":[[5,"VP9",1,"AV_HWDEVICE_TYPE_QSV"]]})", "expected a string (name)"},
      {R"({"ram_encode":null})", "expected an array of codec entries"},
      {R"({"ram_encode":{}})", "expected an array of codec entries"},
      {R"({"ram_encode":["x"]})", "expected a codec entry"},
      // Only white space after the value, and nothing that is not JSON.
      {"{} x", "expected end of input"},
      {"{}{}", "expected end of input"},
      {"{},", "expected end of input"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{} // note", "expected end of input"},
      {"{\"signature\":1", "unexpected end of input"},
      {"{\"x\":\"\xFF\"}", "ill-formed UTF-8"},
      {R"({"x":"\ud800"})", "surrogate"},
      {"{\"signature\":1}\f", "expected end of input"},
  };
  for (const Row& row : rows) {
    auto parsed = hw::parse_hwcodec_config(row.text);
    ASSERT_FALSE(parsed) << row.text;
    EXPECT_NE(parsed.error().message.find(row.message_part), std::string::npos) << row.text << "\n"
                                                                                << parsed.error().message;
    // Equality is allowed because an error at the end of the input points just past the last byte;
    // for the empty text that is position 0.
    EXPECT_LE(parsed.error().position, row.text.size()) << row.text;
  }
}

TEST(HwCodecJson, ErrorsSayWhereAndQuoteOnlyAShortPiece) {
  auto missing = hw::parse_hwcodec_config(R"({"signature":1, "ram_encode":[["n","VP9",4]]})");
  ASSERT_FALSE(missing);
  // Counted in bytes from 0: the inner "[" is at 30, the value 4 at 41 and the entry's "]" at 42,
  // so the reader stands at 43 when it finds three values where four are needed.
  EXPECT_EQ(missing.error().position, 43u);  // just past the entry's closing bracket

  // Far longer than the 300-byte limit below, so a message that quoted the whole name would fail.
  const std::string long_name(5000, 'a');
  // Each text reaches a different error: the unterminated string, the repeated key, and a codec
  // format name that is unknown.
  for (const std::string& text : {"{\"x\":\"" + long_name,                              // an unterminated string
                                  "{\"" + long_name + "\":1,\"" + long_name + "\":2}",  // a long duplicate key
                                  "[1,[[\"n\",\"" + long_name + "\",1,\"x\"]]]"}) {
    auto parsed = hw::parse_hwcodec_config(text);
    ASSERT_FALSE(parsed);
    EXPECT_LT(parsed.error().message.size(), 300u) << parsed.error().message;
  }
}

TEST(HwCodecJson, DeeplyNestedUnknownValuesDoNotExhaustTheStack) {
  // A reader that recursed once per level would need about 20 MB of stack at a mere 100 bytes a
  // frame, more than a usual 8 MB stack holds.
  const std::size_t depth = 200000;
  std::string text = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"signature\":1}";
  auto parsed = hw::parse_hwcodec_config(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The signature comes after the nested value, so reading it shows that the skip ended at the
  // matching bracket.
  EXPECT_EQ(parsed->signature, 1u);
}

TEST(HwCodecJson, CompactAndPrettyFormsAreExactAndReadBack) {
  const hw::HwCodecConfig c = sample();
  // The writer's result may hold an error in place of a text; the comparison is true only if it
  // holds exactly this text.
  EXPECT_EQ(hw::hwcodec_config_to_json(c), SAMPLE_COMPACT);
  EXPECT_EQ(hw::hwcodec_config_to_pretty_json(c), SAMPLE_PRETTY);
  for (const std::string& text : {SAMPLE_COMPACT, SAMPLE_PRETTY}) {
    auto parsed = hw::parse_hwcodec_config(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // Full equality is possible because sample() sets no mc_name; a value set there would be lost
    // on the way.
    EXPECT_EQ(*parsed, c);
  }

  EXPECT_EQ(hw::hwcodec_config_to_json({}), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  // Empty lists stay on one line as [] even in the pretty form.
  EXPECT_EQ(hw::hwcodec_config_to_pretty_json({}),
            "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");

  // mc_name is carried in memory only.
  hw::HwCodecConfig named = with_encode(1, {codec("x", F::VP8, 1, D::AV_HWDEVICE_TYPE_DRM)});
  named.ram_encode[0].mc_name = "kept";
  auto compact = hw::hwcodec_config_to_json(named);
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->find("mc_name"), std::string::npos);
  // The value "kept" is gone after the round trip, so a configuration with mc_name set does not
  // compare equal to its reread copy.
  EXPECT_EQ(hw::parse_hwcodec_config(*compact)->ram_encode[0].mc_name, std::nullopt);
}

TEST(HwCodecJson, CodecListMemberAndWriteFailures) {
  // The function appends one member to a text the caller has begun. The caller supplies the
  // opening brace here, and no closing brace is added.
  std::string out = "{";
  ASSERT_TRUE(hw::write_codec_list_json(out, "ram_encode", {}));
  EXPECT_EQ(out, R"({"ram_encode":[])");
  // The second member gets a comma in front, while the first, directly after the brace, got none.
  ASSERT_TRUE(hw::write_codec_list_json(out, "ram_decode", {codec("a", F::H264, 1, D::AV_HWDEVICE_TYPE_NONE)}));
  EXPECT_EQ(
      out,
      R"({"ram_encode":[],"ram_decode":[{"name":"a","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}])");

  // A name that is not UTF-8 cannot be written; nothing half-written is left.
  hw::HwCodecConfig bad = with_encode(0, {codec("\xFF", F::H264, 0, D::AV_HWDEVICE_TYPE_NONE)});
  // Kept for comparison, since the function writes into the caller's own string and a failure must
  // leave that text as it was. The byte 0xFF in the bad name can never occur in UTF-8.
  std::string before = out;
  EXPECT_FALSE(hw::write_codec_list_json(out, "ram_encode", bad.ram_encode));
  EXPECT_EQ(out, before);
  // Both whole-configuration writers must pass the failure on and not return a shortened text.
  EXPECT_FALSE(hw::hwcodec_config_to_json(bad));
  EXPECT_FALSE(hw::hwcodec_config_to_pretty_json(bad));
}

// In contrast to the JSON forms, this text shows mc_name, as None or Some("mc"). Strings are
// quoted and escaped, so x"y prints with a backslash, while enum values appear as bare names.
TEST(HwCodecJson, DebugTextNamesEveryField) {
  hw::HwCodecConfig c = with_encode(3, {codec("x\"y", F::VP8, -1, D::AV_HWDEVICE_TYPE_DRM)});
  c.ram_decode = {codec("z", F::AV1, 2, D::AV_HWDEVICE_TYPE_NONE)};
  c.ram_decode[0].mc_name = "mc";
  EXPECT_EQ(hw::debug_text(c),
            "HwCodecConfig { signature: 3, ram_encode: [CodecInfo { name: \"x\\\"y\", mc_name: None, format: VP8, "
            "priority: -1, hwdevice: AV_HWDEVICE_TYPE_DRM }], ram_decode: [CodecInfo { name: \"z\", mc_name: "
            "Some(\"mc\"), format: AV1, priority: 2, hwdevice: AV_HWDEVICE_TYPE_NONE }] }");
}

// The position in each array is the enumerator's number, so reordering or inserting a variant
// fails here. Both directions are checked, from name to number and back.
TEST(HwCodecJson, VariantNamesAndNumbers) {
  const char* formats[] = {"H264", "H265", "VP8", "VP9", "AV1"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(hw::codec_format_from_name(formats[i]), static_cast<F>(i));
    EXPECT_EQ(hw::codec_format_name(static_cast<F>(i)), formats[i]);
  }
  const char* devices[] = {"NONE",         "VDPAU",   "CUDA", "VAAPI",  "DXVA2",      "QSV",
                           "VIDEOTOOLBOX", "D3D11VA", "DRM",  "OPENCL", "MEDIACODEC", "VULKAN"};
  // The loop bound must equal the length of the array above; a new device needs both changed.
  for (int i = 0; i < 12; ++i) {
    std::string name = std::string("AV_HWDEVICE_TYPE_") + devices[i];
    EXPECT_EQ(hw::hw_device_type_from_name(name), static_cast<D>(i));
    EXPECT_EQ(hw::hw_device_type_name(static_cast<D>(i)), name);
  }
  // Names are matched with case, so neither "h264" nor a lower-case "none" ending is accepted.
  EXPECT_EQ(hw::codec_format_from_name("h264"), std::nullopt);
  EXPECT_EQ(hw::hw_device_type_from_name("AV_HWDEVICE_TYPE_none"), std::nullopt);
}
