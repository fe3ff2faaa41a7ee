// The tag-first reader: envelope forms, scalar payloads, exact error texts
// and positions, integer ranges, number classification, strings, the nesting
// budget and the skipper.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/ipc/data.hpp"
#include "src/ipc/json_cursor.hpp"
#include "tests/src/ipc/support.hpp"

namespace ipc = libquillmar::ipc;
namespace d = libquillmar::ipc::data;
using ipc_test::read_error;
using ipc_test::read_error_text;
using ipc_test::read_ok;

namespace {

// One accepted text and the value it must decode to. The whole variant is compared, so a row fixes
// both the alternative that was chosen and its payload.
struct Accept {
  const char* text;
  ipc::Data value;
};

TEST(IpcJsonReader, EnvelopeFormsThatRead) {
  // A repeated key in the Options map keeps the last value, so `a` ends as 2, whereas a repeated
  // struct field is an error in the tables further down. A Socks `proxy` that is a number or an
  // array reads as an empty string and the user name beside it is kept.
  const Accept cases[] = {
      {R"({"t":"Authorize"})", d::Authorize{}},
      {R"({"t":"Authorize","c":null})", d::Authorize{}},
      {R"(["Authorize",null])", d::Authorize{}},
      {R"({"t":"SystemInfo"})", d::SystemInfo{}},
      {R"({"x":[1,{"y":null}],"t":"Test","z":"q"})", d::Test{}},
      {R"({"t":{"Close":null}})", d::Close{}},
      {" \t\r\n{\"t\" : \"Close\" }\n ", d::Close{}},
      {R"({"T":"Close","t":"Close"})", d::Close{}},
      {R"({"\u0074":"Close"})", d::Close{}},
      {R"({"t":"Cl\u006fse"})", d::Close{}},
      {R"({"t":"ClickTime","c":-12})", d::ClickTime{-12}},
      {R"(["ClickTime",7])", d::ClickTime{7}},
      {R"({"t":"ClickTime","c":-9223372036854775808})", d::ClickTime{INT64_MIN}},
      {R"({"t":"UserSid","c":4294967295})", d::UserSid{4294967295u}},
      {R"({"t":"NatType","c":null})", d::NatType{}},
      {R"({"t":"NatType"})", d::NatType{}},
      {R"({"t":"NatType","c":7})", d::NatType{7}},
      {R"({"t":"RawMessage","c":[]})", d::RawMessage{}},
      {R"({"t":"RawMessage","c":[0, 255]})", d::RawMessage{{0, 255}}},
      {R"({"t":"Theme","c":"dark"})", d::Theme{"dark"}},
      {R"({"t":"Theme","c":"\u00e9\ud83d\ude00\n"})", d::Theme{"\xC3\xA9\xF0\x9F\x98\x80\n"}},
      {R"({"t":"ClipboardFileEnabled","c":true})", d::ClipboardFileEnabled{true}},
      {R"({"t":"HasNoActiveConns","c":null})", d::HasNoActiveConns{}},
      {R"({"t":"HasNoActiveConns","c":false})", d::HasNoActiveConns{false}},
      {R"({"t":"VideoConnCount","c":0})", d::VideoConnCount{0u}},
      {R"({"t":"ControllingSessionCount","c":18446744073709551615})", d::ControllingSessionCount{UINT64_MAX}},
      {R"({"t":"ChatMessage","c":{"x":[1,{"y":null}],"text":"hi"}})", d::ChatMessage{"hi"}},
      {R"({"t":"SwitchPermission","c":{"enabled":true,"name":"n"}})", d::SwitchPermission{"n", true}},
      {R"({"t":"Config","c":["k",null]})", d::Config{"k", std::nullopt}},
      {R"({"t":"OnlineStatus","c":[5,true]})", d::OnlineStatus{{{5, true}}}},
      {R"({"t":"Options","c":{"a":"1","a":"2"}})", d::Options{{{{"a", "2"}}}}},
      {R"({"t":"ConfirmedKey","c":[[1],[2,3]]})", d::ConfirmedKey{{{{1}, {2, 3}}}}},
      {R"({"t":"Socks","c":{"proxy":5,"username":"u"}})", d::Socks{{{"", "u", ""}}}},
      {R"({"t":"Socks","c":{"proxy":[1],"username":"u"}})", d::Socks{{{"", "u", ""}}}},
      {R"({"t":"Socks","c":[]})", d::Socks{{{"", "", ""}}}},
      {R"({"t":"Socks","c":["h:1","u","p"]})", d::Socks{{{"h:1", "u", "p"}}}},
      {R"({"t":"SyncConfig","c":null})", d::SyncConfig{}},
      {R"({"t":"SyncConfig"})", d::SyncConfig{}},
  };
  for (const auto& c : cases) {
    auto r = ipc::data_from_json(c.text);
    // ASSERT is needed because the next line dereferences the result; a row that does not read
    // ends the test with its error text.
    ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
    EXPECT_EQ(*r, c.value) << c.text;
  }
}

// One refused text and its message. The position is left out so that a row need not count columns;
// positions have a test of their own.
struct Reject {
  const char* text;
  const char* error;  // without the position
};

// Content is judged by the variant the tag names: ChatMessage without `c` misses a field, although
// NatType without it reads as empty. An array envelope needs exactly two elements, so one gives
// `invalid length 1` and a third gives `trailing characters`.
TEST(IpcJsonReader, EnvelopeErrors) {
  // Neighbouring rows differ by one token to keep similar errors apart. `["Close"` stops where a
  // separator could follow and is an EOF in a list; `["Close",` stops where a value must follow
  // and is an EOF in a value.
  const Reject cases[] = {
      {R"(["Authorize"])", "invalid length 1, expected adjacently tagged enum Data"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Data"},
      {R"({"t":"ChatMessage"})", "missing field `c`"},
      {R"({})", "missing field `t`"},
      {R"({"t":{"Close":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"t":{"Close":null,"x":1}})", "expected value"},
      {R"({"t":{}})", "expected value"},
      {R"({"t":5})", "expected value"},
      {R"({"t":"Close","t":"Close"})", "duplicate field `t`"},
      {R"({"t":"Close","c":null,"c":null})", "duplicate field `c`"},
      {R"({"t":"Close"}x)", "trailing characters"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum Data"},
      {R"("Close")", "invalid type: string \"Close\", expected adjacently tagged enum Data"},
      {R"([5,null])", "invalid type: integer `5`, expected variant identifier"},
      {R"([{"Close":null},null])", "invalid type: map, expected variant identifier"},
      {R"(["Close",null,1])", "trailing characters"},
      {R"(["Close",null,])", "trailing comma"},
      {R"(["Close",])", "trailing comma"},
      {R"(["Close")", "EOF while parsing a list"},
      {R"(["Close",)", "EOF while parsing a value"},
      {R"(["Close" null])", "expected `,` or `]`"},
      {R"([)", "EOF while parsing a list"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{\"t\":\"Close\"}", "expected value"},  // a byte-order mark is not skipped
      {R"({"t":"Close",})", "trailing comma"},
      {R"({,"t":"Close"})", "key must be a string"},
      {R"({"t":"Close" "c":null})", "expected `,` or `}`"},
      {R"({"t" "Close"})", "expected `:`"},
      {R"({"t":"Close")", "EOF while parsing an object"},
      {R"({"t":"Close",)", "EOF while parsing a value"},
      {R"({"t")", "EOF while parsing an object"},
      {R"({"x":[1,}],"t":"Close"})", "expected value"},
      {R"({"x":[1 2],"t":"Close"})", "expected `,` or `]`"},
      {R"({"x":"\q","t":"Close"})", "invalid escape"},
      {"{\"x\":\"\x01\",\"t\":\"Close\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"t":"Close","c":0})", "invalid type: integer `0`, expected unit variant Data::Close"},
      {R"({"t":"Close","c":{}})", "invalid type: map, expected unit variant Data::Close"},
      {R"(["Close",0])", "invalid type: integer `0`, expected unit variant Data::Close"},
      {R"({"c":5})", "missing field `t`"},  // after the 5 has been buffered
  };
  for (const auto& c : cases) EXPECT_EQ(read_error_text(c.text), c.error) << c.text;
}

// Tags are matched by case, so `close` is unknown although `Close` exists. A variant added to the
// schema changes the count at the end of this test, and the last name too if it is appended.
TEST(IpcJsonReader, UnknownVariantListsAllSixtyNames) {
  std::string e = read_error_text(R"({"t":"close"})");
  // A search limited to start 0 can match only at the beginning, so the result 0 means that the
  // message has this prefix.
  EXPECT_EQ(e.rfind("unknown variant `close`, expected one of `Login`, `ChatMessage`, `SwitchPermission`", 0), 0u) << e;
  EXPECT_TRUE(e.ends_with("`Whiteboard`, `ControlPermissionsRemoteModify`")) << e;
  std::size_t ticks = 0;
  for (char ch : e) ticks += ch == '`';
  // Two backticks enclose the rejected name and two enclose each listed one: 2 + 2 * 60 = 122.
  EXPECT_EQ(ticks, 2u + 2u * 60u);
}

TEST(IpcJsonReader, PositionsOfWorkedExamples) {
  // The content opens at column 24 and closes at column 25. A field can be called missing only
  // when its object ends, so the closing brace gives the position.
  EXPECT_EQ(read_error(R"({"t":"ChatMessage","c":{}})"), "missing field `text` at line 1 column 25");
  // The null covers columns 32 to 35, and the error carries its last byte because the whole
  // literal has been read by then.
  EXPECT_EQ(read_error(R"({"t":"ChatMessage","c":{"text":null}})"),
            "invalid type: null, expected a string at line 1 column 35");
  // Column 18 is the opening bracket: a container of the wrong kind is reported where it starts,
  // not where it ends.
  EXPECT_EQ(read_error(R"({"t":"Login","c":[1]})"),
            "invalid type: sequence, expected struct variant Data::Login at line 1 column 18");
  // Lines count line feeds; columns count bytes after the last one.
  EXPECT_EQ(read_error("{\"t\":\n  \"Close\",\n\"c\":1}"),
            "invalid type: integer `1`, expected unit variant Data::Close at line 3 column 5");
  EXPECT_EQ(read_error("{\"t\":\"Close\"}\n x"), "trailing characters at line 2 column 2");
  // Column 0 means that no byte has been read; the first byte of a line is column 1.
  EXPECT_EQ(read_error(""), "EOF while parsing a value at line 1 column 0");
}

// An integer outside the width is an `invalid value`, another kind of token an `invalid type`. A
// number is an integer as long as it fits i64 or u64: 9223372036854775808 fits u64 and is an
// integer too large for i64, while 18446744073709551616 fits neither and is reported as a float.
TEST(IpcJsonReader, ScalarPayloadErrors) {
  // The spelling decides the kind: 1e2, 1.0 and -0 are floats although their values are whole, so
  // integer fields refuse them. `nul` followed by a brace fails on a wrong byte, but `nul` at the
  // end of the text is an EOF.
  const Reject cases[] = {
      {R"({"t":"ClickTime","c":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"ClickTime","c":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"t":"ClickTime","c":"12"})", "invalid type: string \"12\", expected i64"},
      {R"({"t":"UserSid","c":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"UserSid","c":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"NatType","c":nul})", "expected ident"},
      {R"({"t":"NatType","c":nul)", "EOF while parsing a value"},
      {R"({"t":"NatType","c":-0})", "invalid type: floating point `-0.0`, expected i32"},
      {R"({"t":"NatType","c":1e2})", "invalid type: floating point `100.0`, expected i32"},
      {R"({"t":"NatType","c":01})", "invalid number"},
      {R"({"t":"NatType","c":-})", "invalid number"},
      {R"({"t":"NatType","c":1.})", "invalid number"},
      {R"({"t":"NatType","c":1e})", "invalid number"},
      {R"({"t":"NatType","c":+1})", "expected value"},
      {R"({"t":"NatType","c":1e400})", "number out of range"},
      {R"({"t":"RawMessage","c":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"RawMessage","c":"abc"})", "invalid type: string \"abc\", expected a sequence"},
      {R"({"t":"RawMessage","c":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"t":"Theme","c":null})", "invalid type: null, expected a string"},
      {R"({"t":"Theme","c":5})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"Theme","c":"\ud800"})", "unexpected end of hex escape"},
      {R"({"t":"Theme","c":"\ud800\u0041"})", "lone leading surrogate in hex escape"},
      {R"({"t":"Theme","c":"\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"t":"Theme","c":"\u12g4"})", "invalid escape"},
      {R"({"t":"Theme","c":"abc)", "EOF while parsing a string"},
      {"{\"t\":\"Theme\",\"c\":\"\xFF\"}", "invalid unicode code point"},
      {R"({"t":"ClipboardFileEnabled","c":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"ClipboardFileEnabled","c":tru})", "expected ident"},
      {R"({"t":"HasNoActiveConns","c":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"VideoConnCount","c":"3"})", "invalid type: string \"3\", expected size_t"},
      {R"({"t":"ControllingSessionCount","c":-1})", "invalid value: integer `-1`, expected size_t"},
      {R"({"t":"ControllingSessionCount","c":1.0})", "invalid type: floating point `1.0`, expected size_t"},
      {R"({"t":"ControllingSessionCount","c":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected size_t"},
      {R"({"t":"ChatMessage","c":{"text":"a","text":"b"}})", "duplicate field `text`"},
      {R"({"t":"Config","c":["k"]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"Config","c":["k","v","w"]})", "trailing characters"},
      {R"({"t":"Config","c":["k","v",]})", "trailing comma"},
      {R"({"t":"Config","c":null})", "invalid type: null, expected a tuple of size 2"},
      {R"({"t":"OnlineStatus","c":[]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"t":"Options","c":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"t":"Options","c":[]})", "invalid type: sequence, expected a map"},
      {R"({"t":"ConfirmedKey","c":[[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"Socks","c":"h"})", "invalid type: string \"h\", expected struct Socks5Server"},
      {R"({"t":"Socks","c":["a","b","c","d"]})", "trailing characters"},
      {R"({"t":"Socks","c":{"proxy":"a","proxy":"b"}})", "duplicate field `proxy`"},
      {R"({"t":"SyncConfig","c":{}})", "invalid type: map, expected a tuple of size 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error_text(c.text), c.error) << c.text;
}

// For each width both limits must read, and the nearest integer beyond them must be refused with
// its digits quoted.
TEST(IpcJsonReader, IntegerRangesPerWidth) {
  struct Case {
    const char* variant;  // a variant whose content is one integer of the width
    const char* kind;
    // Kept as text so that the digits reach the reader unchanged. An empty neighbour has no row
    // because it fits neither i64 nor u64 and would be reported as a float, as
    // 18446744073709551616 is for size_t.
    std::string lowest, highest, below, above;
  };
  const Case cases[] = {
      {"NatType", "i32", "-2147483648", "2147483647", "-2147483649", "2147483648"},
      {"ClickTime", "i64", "-9223372036854775808", "9223372036854775807", "", "9223372036854775808"},
      {"UserSid", "u32", "0", "4294967295", "-1", "4294967296"},
      {"ControllingSessionCount", "size_t", "0", "18446744073709551615", "-1", ""},
  };
  for (const auto& c : cases) {
    auto msg = [&](const std::string& n) { return "{\"t\":\"" + std::string(c.variant) + "\",\"c\":" + n + "}"; };
    EXPECT_EQ(read_error(msg(c.lowest)), "OK") << c.variant;
    EXPECT_EQ(read_error(msg(c.highest)), "OK") << c.variant;
    for (const auto& bad : {c.below, c.above}) {
      if (bad.empty()) continue;
      EXPECT_EQ(read_error_text(msg(bad)), "invalid value: integer `" + bad + "`, expected " + c.kind) << c.variant;
    }
  }
  // Below the i64 range a number is a float.
  EXPECT_EQ(read_error_text(R"({"t":"ClickTime","c":-9223372036854775809})"),
            "invalid type: floating point `-9.223372036854776e18`, expected i64");
}

// Fixes how floats appear in error messages: the shortest digits that still name the same double,
// with `.0` after whole numbers written out in full so that they cannot be taken for integers.
TEST(IpcJsonReader, FloatDescriptions) {
  // Rows stand on both sides of the change to exponent form: 0.00001 and 1e15 are written out,
  // 0.000001 and 1e16 are not. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
  // literal is already rounded to 9007199254740992 before the call.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {12.25, "12.25"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {123456.789, "123456.789"},
      {-2.5e-300, "-2.5e-300"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(ipc::json::format_f64_shortest(v), text) << text;
}

// Depth 3 gives `[[[]]]`, and depth 0 an empty string.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// With 200 levels the text is deeper than the budget, so the refusal comes from the count and not
// from a lack of brackets.
TEST(IpcJsonReader, NestingBudgetIsSharedAndReturned) {
  // No payload of the schema nests without bound, so the budget is checked on
  // the cursor the readers share: 127 levels open, the 128th fails.
  std::string text = nested_arrays(200);
  ipc::json::Cursor c(text);
  for (int level = 1; level <= 127; ++level) {
    ASSERT_TRUE(c.enter().has_value()) << level;
  }
  auto e = c.enter();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(c.format(e.error()), "recursion limit exceeded at line 1 column 128");
  // Leaving gives units back; skipping never takes any.
  c.leave();
  EXPECT_TRUE(c.enter().has_value());
  // 127 levels are held again and one unit remains, which `enter` will not hand out. The refused
  // call above must have taken nothing, or the `enter` after a single `leave` would have failed
  // too.
  EXPECT_EQ(c.budget(), 1);
  // More than seventy nested arrays still lie ahead with one unit left, so the skip can succeed
  // only without drawing on the budget.
  EXPECT_TRUE(c.skip_value().has_value());
  EXPECT_EQ(c.budget(), 1);
  // Every reader gives its units back: reading many sibling containers in
  // one message never exhausts the budget.
  std::string many = R"({"t":"RemoveTrustedDevices","c":[)";
  // 300 siblings exceed the 127 levels that can be open at once; a reader that kept its unit after
  // each closing bracket would fail partway.
  for (int i = 0; i < 300; ++i) many += std::string(i ? "," : "") + "[1,2]";
  many += "]}";
  EXPECT_EQ(read_error(many), "OK");
}

// Depth in a skipped value is bounded neither by the budget nor by the call stack: a million
// levels would overflow the stack of a skipper that called itself for each one. The skipped text
// is still checked for form.
TEST(IpcJsonReader, DeepValueUnderUnknownMemberIsSkipped) {
  std::string deep = nested_arrays(1000000);
  std::string text = "{\"x\":" + deep + ",\"t\":\"Close\"}";
  EXPECT_EQ(read_error(text), "OK");
  // These arrays are not closed. After the last `[` comes a comma where a value or `]` must stand,
  // which gives the error below.
  std::string broken = "{\"x\":" + std::string(1000000, '[') + ",\"t\":\"Close\"}";
  EXPECT_EQ(read_error_text(broken), "expected value");
  std::string objects;
  // Each object is the value of `a` in the one around it, with 1 in the innermost. This time the
  // value follows the tag, so members behind the tag are covered as well.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  EXPECT_EQ(read_error("{\"t\":\"Close\",\"x\":" + objects + "}"), "OK");
}

// A second parser supplies the expected verdict, so a new row needs only its text.
TEST(IpcJsonReader, AgreesWithAnIndependentParserOnWellFormedness) {
  // Skipped members accept exactly well-formed JSON values.
  const char* values[] = {
      "1",
      "-0",
      "0.5e-3",
      "1E+2",
      "\"a\\u00e9\"",
      "[1,[2,{\"a\":[]}]]",
      "{}",
      "[]",
      "true",
      "null",
      "01",
      "1.",
      ".5",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"}",
      "[1 2]",
      "\"\\x\"",
      "tru",
      "nulL",
      "-",
      "1e",
      "[",
      "{\"a\":[1,{\"b\":2}]",
      "\"\\ud800\"",
      "\"\\udc00\\ud800\"",
      "{\"a\":1 \"b\":2}",
      "[\"\t\"]",
  };
  for (const char* v : values) {
    // The value stands under an unknown name beside a valid tag, so the message reads exactly when
    // the skipper accepts the value. The other parser is given the value alone.
    std::string text = std::string("{\"zz\":") + v + ",\"t\":\"Close\"}";
    bool ours = ipc::data_from_json(text).has_value();
    bool theirs = nlohmann::json::accept(v);
    // nlohmann accepts lone surrogate escapes in some versions; judge by the
    // standard for those two.
    if (std::string_view(v).find("\\ud800") != std::string_view::npos ||
        std::string_view(v).find("\\udc00") != std::string_view::npos) {
      theirs = false;
    }
    EXPECT_EQ(ours, theirs) << v;
  }
}

}  // namespace
