// The two reading roads against each other: the same content read as
// {"t":V,"c":C} (straight from the text) and as {"c":C,"t":V} (through a
// tree) gives the same value, or the same error once the position is
// stripped, except at the listed points where the roads are known to differ.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "src/ipc/data.hpp"
#include "src/ipc/json_read.hpp"
#include "tests/src/ipc/support.hpp"

namespace ipc = libquillmar::ipc;
using ipc_test::strip_position;

namespace {

// Pastes v and c in verbatim, with no escaping or checking, so a caller can pass content that
// isn't valid JSON. The variant name must therefore need no escapes. With the tag ahead of the
// content, the reader already knows which type it wants when it reaches c. For Login and
// {"id":"1"} the text is {"t":"Login","c":{"id":"1"}}.
std::string tag_first(std::string_view v, std::string_view c) {
  return "{\"t\":\"" + std::string(v) + "\",\"c\":" + std::string(c) + "}";
}
// Uses the same two pieces in reverse order. The content now arrives before the name that says how
// to read it, so it has to be held until the tag is seen. Since both builders paste c unchanged, a
// differing outcome comes from the member order and not from the content.
std::string content_first(std::string_view v, std::string_view c) {
  return "{\"c\":" + std::string(c) + ",\"t\":\"" + std::string(v) + "\"}";
}

// "{count}" in an expected text stands for the name of the count kind.
std::string with_count(std::string s) {
  // The 7 is the length of {count}, braces included. Only the first placeholder is replaced, and a
  // text without one comes back unchanged, so every expected message of an agreeing row can pass
  // through here. The name comes from the reader's own constant, which keeps it from being spelled
  // out in the rows.
  if (auto at = s.find("{count}"); at != std::string::npos) s.replace(at, 7, ipc::json::kCountKind);
  return s;
}

// "OK" or the error without its position.
std::string outcome(const sys::Result<ipc::Data>& r) { return r ? "OK" : strip_position(r.error().message); }

// Contents that no variant reads differently on the two roads.
TEST(IpcContentRoads, EveryVariantAgreesOnPlainContents) {
  // Each entry is well-formed JSON, so building the tree can't fail on syntax and whatever error
  // appears comes from matching the content to the variant. Two entries reuse the wrapper's own
  // member name c, once singly and once twice, to show that a member inside the content isn't
  // confused with the one around it. No array is longer than two elements or starts with an
  // integer, which keeps clear of the long-list and index-tag differences below.
  const char* contents[] = {
      "true",       "\"s\"",     "\"\"",    "-1",      "1.5",
      "{}",         "[]",        "null",    "[null]",  "{\"zz\":[1,{}]}",
      "[\"x\",[]]", "{\"c\":1}", "[[],[]]", "[{},{}]", "{\"c\":1,\"c\":2}",
  };
  // Walks the name table rather than a list kept here, so a variant added to that table is tried
  // with all the contents without a change to this test.
  for (std::size_t v = 0; v < ipc::kDataVariantNames.size(); ++v) {
    const std::string_view name = ipc::kDataVariantNames[v];
    for (const char* c : contents) {
      // Throughout the comparison tests a is the result of the direct road and b that of the tree
      // road.
      auto a = ipc::data_from_json(tag_first(name, c));
      auto b = ipc::data_from_json(content_first(name, c));
      // Failing here ends the whole test, so only the first disagreement is shown; the streamed
      // name and content identify it.
      ASSERT_EQ(outcome(a), outcome(b)) << name << " " << c;
      // The outcomes already match at this point, but two equal errors also match, and neither
      // result may be dereferenced then.
      if (a && b) {
        EXPECT_EQ(*a, *b) << name << " " << c;
      }
    }
  }
}

// Where the roads part. Each row names the difference it shows.
enum class Diff {
  // The only label the loop in the next test looks at. It demands equal outcomes on both roads,
  // while the other labels all lead to the same pair of checks and serve to tell the reader why
  // the row parts.
  None,
  // In [1, "a" x] the direct road stops at "a", where a boolean is due, and never gets to the
  // stray x. The tree road has to parse the whole array before any type is considered, so it
  // reports the x.
  SyntaxBeforeType,  // the tree checks the whole content for syntax first
  // For ["a","b","c"] read as a pair, the direct road takes two elements and calls the rest
  // trailing characters. The tree holds the complete array and can name its length, 3.
  LongList,          // excess elements: invalid length instead of trailing characters
  // An example is {"Left":{}} as a mouse button: the direct road wants a unit after the name and
  // refuses the map, while the tree road accepts it.
  EmptyObjectUnit,   // a variant without data may be given {} in the object form
  // Indexes count from 0 in the order of the variant names, so for FS 15 is CancelRead and 17 the
  // last. The rows try an index inside the range and the first one past it, 8 for Mouse and 18 for
  // FS, which the tree road refuses with a range message.
  IndexTag,          // an integer variant index as the tag of the array form
  // Covers a name given as a number, an array, an empty object or an object with two keys. Both
  // roads refuse these; only the wording differs.
  NameFormKinds,     // "string or map" / "map with a single key" instead of "expected value"
  // The direct road hands over the bytes of such a text without decoding it, so a raw control
  // character or a lone surrogate escape passes. Building the tree decodes the string first and
  // fails there.
  RawText,           // a shared-buffer text was validated when the tree was built
  // The direct road skips the value of an unknown member without charging its nesting. The tree
  // road must build that value before it can tell that nobody wants it.
  DeepSkipped,       // nesting under an unknown member costs budget once buffered
};

// One content for one variant, with what each road should say. The content is an owned string
// because one row assembles its text at run time; the messages are literals and may be null only
// where the loop allows it.
struct Row {
  const char* variant;
  std::string content;
  Diff diff;
  // May be null in an agreeing row, which then demands equal outcomes without fixing the message.
  // In a parting row it has to be set, because it is compared with a std::string unconditionally.
  const char* direct;  // for Diff::None: the message both give ("OK" when both read)
  // Read only in parting rows, where it must be set; the agreeing rows leave it null.
  const char* tree;
};

TEST(IpcContentRoads, MalformedContentsPerVariant) {
  // 127 nested arrays, closed properly so that depth is the only thing wrong. Inside the content
  // object and the message object around it, the text reaches 129 levels.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // Number rows mostly sit one step outside their type: 4294967296 for u32, -2147483649 for i32,
  // 256 for u8 and 65536 for u16. That shows the range is checked and the value isn't wrapped.
  // Rows for nested unions carry their own t and c inside the content, some with c first, so even
  // the direct road then meets an inner content before its tag.
  const Row rows[] = {
      // Same message on both roads.
      {"Login", R"({"id":"1"})", Diff::None, "invalid type: string \"1\", expected i32", nullptr},
      {"Login", R"({"id":1,"id":2})", Diff::None, "duplicate field `id`", nullptr},
      {"ChatMessage", R"({"text":1})", Diff::None, "invalid type: integer `1`, expected a string", nullptr},
      {"SwitchPermission", R"({"name":"n"})", Diff::None, "missing field `enabled`", nullptr},
      {"ClickTime", "9223372036854775808", Diff::None, "invalid value: integer `9223372036854775808`, expected i64",
       nullptr},
      {"UserSid", "4294967296", Diff::None, "invalid value: integer `4294967296`, expected u32", nullptr},
      {"OnlineStatus", "[1]", Diff::None, "invalid length 1, expected a tuple of size 2", nullptr},
      {"Config", "[1,null]", Diff::None, "invalid type: integer `1`, expected a string", nullptr},
      {"Options", R"({"a":null})", Diff::None, "invalid type: null, expected a string", nullptr},
      {"NatType", "-2147483649", Diff::None, "invalid value: integer `-2147483649`, expected i32", nullptr},
      {"ConfirmedKey", "[[1],[256]]", Diff::None, "invalid value: integer `256`, expected u8", nullptr},
      {"RawMessage", "\"ab\"", Diff::None, "invalid type: string \"ab\", expected a sequence", nullptr},
      {"Socks", "{\"proxy\":1,\"proxy\":2}", Diff::None, "duplicate field `proxy`", nullptr},
      {"FS", R"({"t":"CancelWrite","c":{"id":2147483648}})", Diff::None,
       "invalid value: integer `2147483648`, expected i32", nullptr},
      {"FS", R"({"c":{"id":1},"t":"readdir"})", Diff::None,
       "unknown variant `readdir`, expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, "
       "`CreateDir`, `NewWrite`, `CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, "
       "`CheckDigest`, `SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`",
       nullptr},
      {"FS", R"({"t":"WriteDone","c":[7,3]})", Diff::None,
       "invalid type: sequence, expected struct variant FS::WriteDone", nullptr},
      {"FS", R"({"t":"NewWrite","c":{"id":1}})", Diff::None, "missing field `path`", nullptr},
      {"FS", R"({"t":"NewWrite","c":{"files":[["a"]]}})", Diff::None, "invalid length 1, expected a tuple of size 2",
       nullptr},
      {"FS", R"({"t":"SendConfirm","c":"abc"})", Diff::None, "invalid type: string \"abc\", expected a sequence",
       nullptr},
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":1,"data":[256],"compressed":true}})", Diff::None,
       "invalid value: integer `256`, expected u8", nullptr},
      {"FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":1,"offset_blk":-1}})", Diff::None,
       "invalid value: integer `-1`, expected u32", nullptr},
      {"FS", R"({"t":"CancelWrite"})", Diff::None, "missing field `c`", nullptr},
      {"FS", R"({"c":{"id":5},"c":{}})", Diff::None, "duplicate field `c`", nullptr},
      {"FS", R"(["CancelRead",{"id":1,"conn_id":2}])", Diff::None, "OK", nullptr},
      {"SyncConfig", "[{},{\"socks\":1}]", Diff::None, "invalid type: integer `1`, expected struct Socks5Server",
       nullptr},
      {"SyncConfig", "[{\"id\":1,\"id\":2},{}]", Diff::None, "duplicate field `id`", nullptr},
      {"SyncConfig", "[{},{}]", Diff::None, "OK", nullptr},
      {"ClipboardFileEnabled", "0", Diff::None, "invalid type: integer `0`, expected a boolean", nullptr},
      {"PrivacyModeState", R"([1,{"t":"OffByPeer","c":0},""])", Diff::None,
       "invalid type: integer `0`, expected unit variant PrivacyModeState::OffByPeer", nullptr},
      {"Keyboard", R"({"t":"KeyDown","c":{"Layout":"ab"}})", Diff::None,
       "invalid value: string \"ab\", expected a character", nullptr},
      {"Keyboard", R"({"t":"KeyDown","c":{"Raw":65536}})", Diff::None, "invalid value: integer `65536`, expected u16",
       nullptr},
      {"Keyboard", R"({"t":"KeyUp","c":"Layout"})", Diff::None, "invalid type: unit variant, expected newtype variant",
       nullptr},
      {"Keyboard", R"({"c":"f1","t":"KeyUp"})", Diff::None, nullptr, nullptr},  // unknown key: checked below
      {"KeyboardResponse", R"({"t":"GetKeyState","c":1})", Diff::None, "invalid type: integer `1`, expected a boolean",
       nullptr},
      {"Mouse", R"({"t":"MoveTo","c":[1]})", Diff::None,
       "invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements", nullptr},
      {"Mouse", R"({"t":"MoveTo"})", Diff::None, "missing field `c`", nullptr},
      {"Mouse", R"({"t":"Up","t":"Down"})", Diff::None, "duplicate field `t`", nullptr},
      {"Mouse", R"({"t":"Click","c":"left"})", Diff::None,
       "unknown variant `left`, expected one of `Left`, `Middle`, `Right`, `Back`, `Forward`, `ScrollUp`, "
       "`ScrollDown`, `ScrollLeft`, `ScrollRight`",
       nullptr},
      {"Mouse", R"(["Refresh"])", Diff::None, "invalid length 1, expected adjacently tagged enum DataMouse", nullptr},
      {"Mouse", R"([-1,[1,2]])", Diff::None, "invalid type: integer `-1`, expected variant identifier", nullptr},
      {"Control", R"({"t":"Resolution","c":[0,1,0,1]})", Diff::None,
       "invalid type: sequence, expected struct variant DataControl::Resolution", nullptr},
      {"Control", R"({"t":"Resolution","c":{"minx":0,"maxx":1,"miny":0}})", Diff::None, "missing field `maxy`",
       nullptr},
      {"Theme", "[]", Diff::None, "invalid type: sequence, expected a string", nullptr},
      {"DataPortableService", R"({"t":"Mouse","c":[[1,2],-5,"",7,true]})", Diff::None,
       "invalid length 5, expected a tuple of size 6", nullptr},
      {"DataPortableService", R"({"t":"ConnCount","c":-1})", Diff::None,
       "invalid value: integer `-1`, expected {count}", nullptr},
      {"DataPortableService", R"({"t":"Ping","c":{}})", Diff::None,
       "invalid type: map, expected unit variant DataPortableService::Ping", nullptr},
      {"SwitchSidesUuid", R"(["a","b","Check"])", Diff::None,
       "invalid length 3, expected tuple variant Data::SwitchSidesUuid with 4 elements", nullptr},
      {"SwitchSidesUuid", R"(["a","b","check",null])", Diff::None,
       "unknown variant `check`, expected `Check` or `Consume`", nullptr},
      {"FileTransferLog", "[\"a\"]", Diff::None, "invalid length 1, expected a tuple of size 2", nullptr},
      {"ReadJobInitResult", R"({"id":1,"file_num":1,"include_hidden":true,"conn_id":1,"result":{"Ok":"x"}})",
       Diff::None, "invalid type: string \"x\", expected a sequence", nullptr},
      {"ReadJobInitResult", R"({"id":1,"file_num":1,"include_hidden":true,"conn_id":1,"result":"Err"})", Diff::None,
       "invalid type: unit variant, expected newtype variant", nullptr},
      {"FileBlockFromCM", R"({"id":1,"file_num":1,"compressed":"no","conn_id":1})", Diff::None,
       "invalid type: string \"no\", expected a boolean", nullptr},
      {"FileDigestFromCM", R"({"id":1,"file_num":1,"last_modified":1.0})", Diff::None,
       "invalid type: floating point `1.0`, expected u64", nullptr},
      {"AllFilesResult", R"({"id":1,"conn_id":1,"path":"p","result":{"Maybe":[]}})", Diff::None,
       "unknown variant `Maybe`, expected `Ok` or `Err`", nullptr},
      {"RemoveTrustedDevices", "[1]", Diff::None, "invalid type: integer `1`, expected byte array", nullptr},
      {"InstallOption", "[\"a\",1]", Diff::None, "invalid type: integer `1`, expected a string", nullptr},
      {"SocksWs", "[null]", Diff::None, "invalid length 1, expected a tuple of size 2", nullptr},
      {"Whiteboard", R"(["p",{"t":"Cursor","c":{"x":"1","y":0,"argb":0,"btns":0,"text":""}}])", Diff::None,
       "invalid type: string \"1\", expected f32", nullptr},
      {"Whiteboard", R"(["p",{"t":"Cursor","c":[1,2,4294967296,0,""]}])", Diff::None,
       "invalid value: integer `4294967296`, expected u32", nullptr},
      {"Whiteboard", R"(["p",{"t":"Cursor","c":[1,2,3,4]}])", Diff::None,
       "invalid length 4, expected struct Cursor with 5 elements", nullptr},

      // The roads part.
      {"OnlineStatus", R"([1, "a" x])", Diff::SyntaxBeforeType, "invalid type: string \"a\", expected a boolean",
       "expected `,` or `]`"},
      {"ChatMessage", R"({"text":5,"z":tru})", Diff::SyntaxBeforeType, "invalid type: integer `5`, expected a string",
       "expected ident"},
      {"FileTransferLog", R"(["a","b","c"])", Diff::LongList, "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"Socks", R"(["a","b","c","d"])", Diff::LongList, "trailing characters",
       "invalid length 4, expected 3 elements in sequence"},
      {"SyncConfig", "[{},{},{}]", Diff::LongList, "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"Mouse", R"(["Refresh",null,1])", Diff::LongList, "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"Whiteboard", R"(["p",{"t":"Cursor","c":[1,2,3,4,"",6]}])", Diff::LongList, "trailing characters",
       "invalid length 6, expected 5 elements in sequence"},
      {"FS", R"({"t":"NewWrite","c":{"files":[["a",1,2]]}})", Diff::LongList, "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"SwitchSidesUuid", R"(["a","b",{"Check":{}},null])", Diff::EmptyObjectUnit, "invalid type: map, expected unit",
       "OK"},
      {"Keyboard", R"({"t":"KeyDown","c":{"F1":{}}})", Diff::EmptyObjectUnit, "invalid type: map, expected unit", "OK"},
      {"Mouse", R"({"t":"Down","c":{"Left":{}}})", Diff::EmptyObjectUnit, "invalid type: map, expected unit", "OK"},
      {"Mouse", R"({"t":{"Refresh":{}}})", Diff::EmptyObjectUnit, "invalid type: map, expected unit", "OK"},
      {"Mouse", R"([0,[10,20]])", Diff::IndexTag, "invalid type: integer `0`, expected variant identifier", "OK"},
      {"Mouse", R"([8,[1,2]])", Diff::IndexTag, "invalid type: integer `8`, expected variant identifier",
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"FS", R"([15,{"id":1,"conn_id":2}])", Diff::IndexTag, "invalid type: integer `15`, expected variant identifier",
       "OK"},
      {"FS", R"([18,{}])", Diff::IndexTag, "invalid type: integer `18`, expected variant identifier",
       "invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {"SwitchSidesUuid", R"(["a","b",5,null])", Diff::NameFormKinds, "expected value",
       "invalid type: integer `5`, expected string or map"},
      {"Keyboard", R"({"t":"KeyDown","c":{}})", Diff::NameFormKinds, "expected value",
       "invalid value: map, expected map with a single key"},
      {"Keyboard", R"({"t":"KeyDown","c":{"F1":null,"F2":null}})", Diff::NameFormKinds, "expected value",
       "invalid value: map, expected map with a single key"},
      {"Mouse", R"({"t":7})", Diff::NameFormKinds, "expected value",
       "invalid type: integer `7`, expected string or map"},
      {"FS", R"({"t":{"WriteDone":null,"x":1},"c":{"id":1,"file_num":2}})", Diff::NameFormKinds, "expected value",
       "invalid value: map, expected map with a single key"},
      {"ReadJobInitResult", R"({"id":1,"file_num":1,"include_hidden":true,"conn_id":1,"result":[]})",
       Diff::NameFormKinds, "expected value", "invalid type: sequence, expected string or map"},
      {"RemoveTrustedDevices", "[\"a\x01\"]", Diff::RawText, "OK",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"RemoveTrustedDevices", R"(["\ud800"])", Diff::RawText, "OK", "unexpected end of hex escape"},
      {"FS", "{\"t\":\"WriteBlock\",\"c\":{\"id\":1,\"file_num\":1,\"data\":\"\\udc00\",\"compressed\":true}}",
       Diff::RawText, "OK", "lone leading surrogate in hex escape"},
      {"ChatMessage", "{\"zz\":" + deep + ",\"text\":\"a\"}", Diff::DeepSkipped, "OK", "recursion limit exceeded"},
  };
  // Uses EXPECT checks only, so one failing row doesn't hide those after it.
  for (const auto& r : rows) {
    auto a = ipc::data_from_json(tag_first(r.variant, r.content));
    auto b = ipc::data_from_json(content_first(r.variant, r.content));
    // Variant and raw content together identify the row in a failure, since many rows share a
    // variant.
    const std::string what = std::string(r.variant) + " " + r.content;
    if (r.diff == Diff::None) {
      EXPECT_EQ(outcome(a), outcome(b)) << what;
      // Passing a null message on to with_count would build a std::string from a null pointer. The
      // Keyboard row with f1 relies on this guard.
      if (r.direct) {
        EXPECT_EQ(outcome(a), with_count(r.direct)) << what;
      }
      // Reached by agreeing rows that read successfully, such as FS with CancelRead or SyncConfig
      // with two empty objects. There an equal OK isn't enough; the values must be equal too.
      if (a && b) {
        EXPECT_EQ(*a, *b) << what;
      }
      // Agreeing rows have to leave here, because their tree message is null and the checks below
      // would compare against it.
      continue;
    }
    // These messages are compared as written, without with_count, so a {count} placeholder in a
    // parting row would not be expanded. An OK here says only that the content was read; the value
    // itself isn't looked at.
    EXPECT_EQ(outcome(a), r.direct) << what;
    EXPECT_EQ(outcome(b), r.tree) << what;
  }
}

TEST(IpcContentRoads, ExtraMembersAroundANestedUnionAreIgnoredOnBoth) {
  // The first content puts the inner c before the inner t, with unknown members before, between
  // and after them. The second hides another c inside the unknown x, which must not count as the
  // union's content or as a duplicate. The third is the array form without extras, and should give
  // the same value.
  const char* contents[] = {
      R"({"x":[1,{"y":[]}],"c":[10,20],"q":null,"t":"MoveTo","z":"w"})",
      R"({"t":"MoveTo","x":{"c":1},"c":[10,20]})",
      R"(["MoveTo",[10,20]])",
  };
  for (const char* c : contents) {
    auto a = ipc::data_from_json(tag_first("Mouse", c));
    auto b = ipc::data_from_json(content_first("Mouse", c));
    // The streamed error is evaluated only when the assertion fails, so error() isn't called on a
    // result that holds a value.
    ASSERT_TRUE(a.has_value()) << c << " -> " << a.error().message;
    ASSERT_TRUE(b.has_value()) << c << " -> " << b.error().message;
    EXPECT_EQ(*a, *b);
    // Comparing the roads with each other would miss a mistake they share, so the value is also
    // checked against one built by hand.
    EXPECT_EQ(*a, ipc::Data(ipc::data::Mouse{ipc::mouse::MoveTo{10, 20}}));
  }
}

// A 32-bit float field narrows its double the same way on both roads: to the
// nearest float, and to an infinity from FLT_MAX plus half a unit on.
TEST(IpcContentRoads, FloatFieldsNarrowAlikeAtTheEdgesOfTheRange) {
  // Halfway above this lies 3.4028235677973366e38, the midpoint between FLT_MAX and the next step
  // a wider exponent would allow. Rounding to nearest turns that point and everything above it
  // into infinity.
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The number stays text so that the reader does both conversions itself, decimal to double and
  // double to float. The last two rows have no fraction or exponent, which covers integer tokens
  // landing in a float field: they become 2 to the 64th and minus 2 to the 63rd.
  const struct {
    const char* number;
    float expected;
  } rows[] = {
      {"1e39", kInf},
      {"-1e39", -kInf},
      {"1e300", kInf},
      {"3.4028235e38", kMax},  // above FLT_MAX, below the halfway point
      {"-3.4028235e38", -kMax},
      {"3.4028236e38", kInf},           // beyond the halfway point
      {"3.4028235677973366e38", kInf},  // the halfway point exactly: ties to even
      {"3.4028235677973362e38", kMax},  // the double just below it
      {"3.4028234663852886e38", kMax},  // FLT_MAX exactly
      {"1.5", 1.5f},
      {"-0.0", -0.0f},
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      {"1e-45", 1e-45f},  // the smallest subnormal
      {"18446744073709551615", 18446744073709551615.0f},
      {"-9223372036854775808", -9223372036854775808.0f},
  };
  for (const auto& r : rows) {
    // Puts the number first in the array form of Cursor, which is its x. For 1.5 the content is
    // ["p",{"t":"Cursor","c":[1.5,0,0,0,""]}].
    const std::string content = std::string(R"(["p",{"t":"Cursor","c":[)") + r.number + R"(,0,0,0,""]}])";
    // The flag selects the road, false for direct and true for tree, and each must hit the
    // expected float by itself.
    for (bool tree : {false, true}) {
      auto read = ipc::data_from_json(tree ? content_first("Whiteboard", content) : tag_first("Whiteboard", content));
      ASSERT_TRUE(read.has_value()) << r.number << (tree ? " (tree)" : " (direct)") << ": " << read.error().message;
      // Both std::get calls throw if the message or the event is of another kind, which gtest
      // reports as a failure.
      const auto& wb = std::get<ipc::data::Whiteboard>(*read);
      const float x = std::get<ipc::custom_event::Cursor>(wb.event).value.x;
      // Compares bit patterns because == treats 0.0 and -0.0 as equal. The rows -0.0 and -1e-50
      // must keep their sign bit, and only the bits show it.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(r.expected))
          << r.number << (tree ? " (tree): " : " (direct): ") << x;
    }
  }
}

}  // namespace
