// Golden texts of the compact writer: envelope, payload forms, numbers,
// escapes and the U+FFFD replacement of bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "src/ipc/data.hpp"
#include "src/ipc/json_writer.hpp"
#include "tests/src/ipc/support.hpp"

namespace ipc = libquillmar::ipc;
namespace d = libquillmar::ipc::data;
namespace cfg = zeb_common::config;

namespace {

// One row of the table: the message to write, the exact text it has to give, and a name that is
// printed only when the two differ.
struct Golden {
  const char* name;
  ipc::Data value;
  std::string text;
};

// Builds the rows by hand, since the expected text has to come from somewhere other than the
// writer under test. A message is an object with its variant name under "t" and its payload under
// "c".
std::vector<Golden> golden_messages() {
  std::vector<Golden> g;
  g.push_back({"unit", d::Authorize{}, R"({"t":"Authorize"})"});
  // An absent value still writes "c":null, whereas the unit message above has no "c" key at all.
  // The two forms must stay distinct.
  g.push_back({"optional none", d::SystemInfo{}, R"({"t":"SystemInfo","c":null})"});
  g.push_back({"i64", d::ClickTime{-12}, R"({"t":"ClickTime","c":-12})"});
  g.push_back({"struct", d::ChatMessage{"hi"}, R"({"t":"ChatMessage","c":{"text":"hi"}})"});
  // Bytes become an array of unsigned decimal numbers, so 255 stays 255 and does not turn into -1.
  g.push_back({"bytes", d::RawMessage{{1, 2, 255}}, R"({"t":"RawMessage","c":[1,2,255]})"});
  g.push_back({"config item", d::Config{"salt", std::nullopt}, R"({"t":"Config","c":["salt",null]})"});
  g.push_back({"pair", d::OnlineStatus{{{5, true}}}, R"({"t":"OnlineStatus","c":[5,true]})"});
  // Keys take three shapes: a character under "Layout", a named key as a bare string, and a number
  // under "Raw". The tagged key event is itself the payload of the outer message, hence the two
  // levels of "t" and "c".
  g.push_back({"layout key", d::Keyboard{ipc::keyboard::KeyDown{ipc::KeyLayout{U'a'}}},
               R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"a"}}})"});
  g.push_back({"named key", d::Keyboard{ipc::keyboard::KeyDown{ipc::NamedKey::Alt}},
               R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"});
  g.push_back({"raw key", d::Keyboard{ipc::keyboard::KeyDown{ipc::KeyRaw{65535}}},
               R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65535}}})"});
  g.push_back({"layout quote", d::Keyboard{ipc::keyboard::KeyUp{ipc::KeyLayout{U'"'}}},
               R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"\""}}})"});
  g.push_back({"layout control", d::Keyboard{ipc::keyboard::KeyUp{ipc::KeyLayout{U'\x01'}}},
               R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"\u0001"}}})"});
  g.push_back({"layout astral", d::Keyboard{ipc::keyboard::KeyUp{ipc::KeyLayout{U'\U0001F600'}}},
               "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyUp\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}}"});
  g.push_back({"empty sync", d::SyncConfig{}, R"({"t":"SyncConfig","c":null})"});
  // With default records the "id" key is left out, while the other empty strings, the empty maps
  // and the null "socks" are still written. The next row sets id to "123" and the key appears
  // first.
  g.push_back(
      {"two empty records", d::SyncConfig{ipc::ConfigPair{}},
       R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})"});
  {
    cfg::Config c;
    c.id = "123";
    c.enc_id = "e";
    c.key_pair = {{1, 2}, {3, 4}};
    c.key_confirmed = true;
    c.keys_confirmed = {{"name", true}};
    cfg::Config2 c2;
    c2.rendezvous_server = "rs.example.net";
    c2.nat_type = -1;
    c2.serial = 7;
    // A present but empty proxy record is written as an object of empty strings, which keeps it
    // apart from the null of an absent one.
    c2.socks = cfg::Socks5Server{};
    c2.options = {{"k", "v"}};
    g.push_back(
        {"full records", d::SyncConfig{ipc::ConfigPair{c, c2}},
         R"({"t":"SyncConfig","c":[{"id":"123","enc_id":"e","password":"","salt":"","key_pair":[[1,2],[3,4]],"key_confirmed":true,"keys_confirmed":{"name":true}},{"rendezvous_server":"rs.example.net","nat_type":-1,"serial":7,"unlock_pin":"","trusted_devices":"","socks":{"proxy":"","username":"","password":""},"options":{"k":"v"}}]})"});
  }
  g.push_back({"mouse refresh", d::Mouse{ipc::mouse::Refresh{}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"});
  g.push_back({"mouse down", d::Mouse{ipc::mouse::Down{ipc::MouseButton::Right}},
               R"({"t":"Mouse","c":{"t":"Down","c":"Right"}})"});
  g.push_back({"mouse move", d::Mouse{ipc::mouse::MoveTo{-5, 7}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[-5,7]}})"});
  g.push_back({"resolution", d::Control{ipc::control::Resolution{0, 1919, 0, 1079}},
               R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}}})"});
  g.push_back({"conn count none", d::DataPortableService{ipc::portable::ConnCount{}},
               R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"});
  g.push_back(
      {"ping", d::DataPortableService{ipc::portable::Ping{}}, R"({"t":"DataPortableService","c":{"t":"Ping"}})"});
  // This state is written as an object with a "t" key, unlike the mouse button and the UUID mode,
  // which are bare strings.
  g.push_back({"privacy state", d::PrivacyModeState{3, ipc::PrivacyModeState::OffSucceeded, "text"},
               R"({"t":"PrivacyModeState","c":[3,{"t":"OffSucceeded"},"text"]})"});
  // A whole float keeps its ".0", so 2.0f gives 2.0. The colour 4278190335 is above the signed
  // 32-bit maximum and must be written as unsigned.
  g.push_back(
      {"whiteboard cursor",
       d::Whiteboard{"board", ipc::custom_event::Cursor{ipc::Cursor{10.5f, 2.0f, 4278190335u, 1, "A"}}},
       R"({"t":"Whiteboard","c":["board",{"t":"Cursor","c":{"x":10.5,"y":2.0,"argb":4278190335,"btns":1,"text":"A"}}]})"});
  // JSON has no notation for NaN or infinity, so both become null.
  g.push_back(
      {"cursor nan",
       d::Whiteboard{"b", ipc::custom_event::Cursor{ipc::Cursor{std::numeric_limits<float>::quiet_NaN(),
                                                                -std::numeric_limits<float>::infinity(), 0, 0, ""}}},
       R"({"t":"Whiteboard","c":["b",{"t":"Cursor","c":{"x":null,"y":null,"argb":0,"btns":0,"text":""}}]})"});
  // Success with no bytes gives "Ok":[] and the next row's failure with no message gives "Err":"".
  // Emptiness must not blur which of the two it was.
  g.push_back(
      {"job ok empty", d::ReadJobInitResult{1, 2, true, 3, ipc::JobResult(ipc::Bytes{})},
       R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[]}}})"});
  g.push_back({"job err empty", d::AllFilesResult{1, 2, "/p", ipc::JobResult(std::unexpect, "")},
               R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/p","result":{"Err":""}}})"});
  // The two data bytes do not appear in the text, so a reader cannot recover them from this JSON
  // alone.
  g.push_back({"block without data", d::FileBlockFromCM{1, 2, {9, 9}, true, 4},
               R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":4}})"});
  // The expected text fixes the key order as well, with last_modified before file_size. The size
  // is the largest unsigned 64-bit value, which neither a signed integer nor a double could carry
  // exactly.
  g.push_back(
      {"digest order", d::FileDigestFromCM{1, 2, 900, 18446744073709551615ull, false, 0},
       R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":900,"file_size":18446744073709551615,"is_resume":false,"conn_id":0}})"});
  // A missing last element is written as null, not dropped, so the array keeps its four positions.
  g.push_back({"switch uuid", d::SwitchSidesUuid{"a", "b", ipc::SwitchSidesUuidMode::Consume, std::nullopt},
               R"({"t":"SwitchSidesUuid","c":["a","b","Consume",null]})"});
  g.push_back({"socks ws", d::SocksWs{ipc::SocksWsPayload{std::nullopt, "x"}}, R"({"t":"SocksWs","c":[null,"x"]})"});
  g.push_back({"fs", d::FS{ipc::fs_job::CancelWrite{7}}, R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":7}}})"});
  return g;
}

// Whole strings are compared, so a changed key order or an added space fails too. EXPECT lets the
// remaining rows run after a mismatch.
TEST(IpcJsonWriter, GoldenMessages) {
  for (const auto& g : golden_messages()) {
    EXPECT_EQ(ipc::data_to_json(g.value), g.text) << g.name;
  }
}

TEST(IpcJsonWriter, Float32Layout) {
  struct Case {
    float v;
    const char* text;
  };
  // The digits are the shortest that read back as the same float: 123456789.0f is stored as
  // 123456792, for which 123456790.0 is enough. The rows also pin where the exponent form starts:
  // 1e12 is plain and 1e13 is not, 1.2e-6 is plain and 1.5e-7 is not. Negative zero keeps its
  // sign.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {12.5f, "12.5"},
      {0.001234f, "0.001234"},
      {1.5e-7f, "1.5e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {1e-5f, "0.00001"},
      {1.2e-6f, "0.0000012"},
      {123456789.0f, "123456790.0"},
      {1.17549435e-38f, "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::json::format_f32(c.v), c.text) << c.v;
}

TEST(IpcJsonWriter, TextEscapesAndInvalidUtf8) {
  // The input is raw bytes; the expected output includes the surrounding quotes.
  struct Case {
    std::string in;
    std::string out;
  };
  // A cut-off but so far valid sequence gets one U+FFFD as a whole: E2 82 before "x" gives one,
  // and the "x" survives. Where the first two bytes can never go together, each byte gets its own,
  // so ED A0 80 gives three and C0 AF two. Slash and 0x7F pass through unescaped.
  const Case cases[] = {
      {"\x01", R"("\u0001")"},
      {"\x1b", R"("\u001b")"},
      {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},                              // stray byte
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // truncated at the end
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},                            // truncated sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate: no valid prefix
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
  };
  for (const auto& c : cases) {
    std::string written = ipc::data_to_json(d::Theme{c.in});
    EXPECT_EQ(written, "{\"t\":\"Theme\",\"c\":" + c.out + "}") << c.out;
    // What the writer produces is always readable.
    EXPECT_TRUE(ipc::data_from_json(written).has_value()) << written;
  }
}

// The smallest signed value has no positive counterpart in 64 bits, so a writer that negates first
// would overflow. The largest unsigned one would be rounded if it passed through a double.
TEST(IpcJsonWriter, IntegerExtremes) {
  EXPECT_EQ(ipc::data_to_json(d::ClickTime{std::numeric_limits<std::int64_t>::min()}),
            R"({"t":"ClickTime","c":-9223372036854775808})");
  EXPECT_EQ(ipc::data_to_json(d::ControllingSessionCount{std::numeric_limits<std::uint64_t>::max()}),
            R"({"t":"ControllingSessionCount","c":18446744073709551615})");
  EXPECT_EQ(ipc::data_to_json(d::UserSid{0u}), R"({"t":"UserSid","c":0})");
}

TEST(IpcJsonWriter, WipeTextClearsTheBuffer) {
  std::string s = ipc::data_to_json(d::SyncConfig{ipc::ConfigPair{}});
  // Pointer and capacity are taken before the wipe, because they must describe the buffer that
  // held the text. The loop below runs to the capacity, not just the old length, so leftovers past
  // the end of the text would show too.
  const char* p = s.data();
  std::size_t cap = s.capacity();
  ipc::json::wipe_text(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), p);  // same storage, now zeroed
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(p[i], 0) << i;
}

// The messages whose text is wiped after use (and whose writer wipes what it
// outgrows) are exactly those that may carry a key pair or passwords.
TEST(IpcJsonWriter, SecretMessagesAreTheConfigurationPushAndTheConfirmedKey) {
  // Makes one default-constructed message for each alternative of the variant, by index. A newly
  // added alternative is therefore covered without touching this test, but it has to be
  // default-constructible.
  auto every = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<ipc::Data>{ipc::Data(std::in_place_index<I>)...};
  }
  (std::make_index_sequence<std::variant_size_v<ipc::Data>>());
  for (const ipc::Data& m : every) {
    const std::string_view name = ipc::data_variant_name(m);
    // The comparison works both ways: it fails when one of the two named messages is not marked as
    // secret, and also when some other message is. A new message with secrets needs its name added
    // here.
    EXPECT_EQ(ipc::data_holds_secrets(m), name == "SyncConfig" || name == "ConfirmedKey") << name;
  }
  // Also the query forms without a value: the same variant, the same care.
  EXPECT_TRUE(ipc::data_holds_secrets(d::SyncConfig{}));
  EXPECT_TRUE(ipc::data_holds_secrets(d::ConfirmedKey{std::nullopt}));
}

}  // namespace
