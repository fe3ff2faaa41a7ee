// Readers of the payloads beyond single values: record payloads, nested
// unions and enums, file jobs and the message-level records; accepted forms
// and the error texts of each.
#include <gtest/gtest.h>

#include "src/ipc/data.hpp"
#include "tests/support/ipc_styled_writer.hpp"
#include "tests/src/ipc/support.hpp"

namespace ipc = libquillmar::ipc;
namespace d = libquillmar::ipc::data;
namespace fsj = libquillmar::ipc::fs_job;
using ipc_test::read_error_text;

namespace {

// Puts the content into the envelope as it stands, without quoting or checking it. Callers pass
// finished JSON, so a string needs its own quotes, and broken content such as `nul` reaches the
// reader unchanged. For example, msg("VideoConnCount", "null") gives
// {"t":"VideoConnCount","c":null}.
std::string msg(const char* variant, const std::string& content) {
  return "{\"t\":\"" + std::string(variant) + "\",\"c\":" + content + "}";
}

// A text that must read, with the value it must give. Several texts may share one value, which is
// how the tests show that different spellings mean the same.
struct Accept {
  std::string text;
  ipc::Data value;
};
// A text with the exact error it must give. The helper behind it answers "OK" for a text that
// reads, so a row may also use that to say that the text is accepted whatever its value.
struct Reject {
  std::string text;
  std::string error;
};

// Runs the accepted rows first. ASSERT_TRUE returns from this function at the first accepted text
// that fails to read, so the rows after it, the rejected ones included, are then not checked,
// though the calling test goes on. A wrong value or a wrong error text is reported without
// stopping the loop. The input text is added to each failure because the rows have no names.
void check(const std::vector<Accept>& accepts, const std::vector<Reject>& rejects) {
  for (const auto& a : accepts) {
    auto r = ipc::data_from_json(a.text);
    ASSERT_TRUE(r.has_value()) << a.text << " -> " << r.error().message;
    EXPECT_EQ(*r, a.value) << a.text;
  }
  for (const auto& r : rejects) EXPECT_EQ(read_error_text(r.text), r.error) << r.text;
}

TEST(IpcJsonPayloads, RecordPayloads) {
  // Too few elements give "invalid length", while one too many gives "trailing characters", since
  // the reader has its four elements and expects the closing bracket. Reading stops at the first
  // bad value, so a file_size of -1 is reported although later members are missing too. When
  // several members are missing, the first in declaration order is named, as with last_modified
  // before file_size. The number 256 is a wrong type where a whole buffer belongs but a wrong
  // value inside one.
  check(
      {
          {msg("SwitchSidesUuid", R"(["a","b","Check",null])"),
           d::SwitchSidesUuid{"a", "b", ipc::SwitchSidesUuidMode::Check, std::nullopt}},
          {msg("SwitchSidesUuid", R"(["a","b",{"Consume":null},true])"),
           d::SwitchSidesUuid{"a", "b", ipc::SwitchSidesUuidMode::Consume, true}},
          {msg("FileTransferLog", R"(["x","y"])"), d::FileTransferLog{{"x", "y"}}},
          {msg("FileReadDone", R"({"id":1,"file_num":2,"conn_id":3})"), d::FileReadDone{1, 2, 3}},
          {msg("FileReadDone", R"({"conn_id":3,"zz":[{}],"file_num":2,"id":1})"), d::FileReadDone{1, 2, 3}},
          {msg("FileBlockFromCM", R"({"id":1,"file_num":2,"data":[1,2,3],"compressed":true,"conn_id":4})"),
           d::FileBlockFromCM{1, 2, {}, true, 4}},
          {msg("FileReadError", R"({"id":1,"file_num":2,"err":"denied","conn_id":0})"),
           d::FileReadError{1, 2, "denied", 0}},
          {msg("FileDigestFromCM",
               R"({"id":1,"file_num":2,"last_modified":900,"file_size":18446744073709551615,"is_resume":false,"conn_id":0})"),
           d::FileDigestFromCM{1, 2, 900, UINT64_MAX, false, 0}},
          {msg("VideoConnCount", "null"), d::VideoConnCount{}},
          {msg("ControllingSessionCount", "2"), d::ControllingSessionCount{2}},
          {msg("RemoveTrustedDevices", "[]"), d::RemoveTrustedDevices{}},
          {msg("RemoveTrustedDevices", R"(["abc",[1,2]])"), d::RemoveTrustedDevices{{{97, 98, 99}, {1, 2}}}},
          // Byte buffers take a string's bytes as written, control characters
          // and lone surrogates included.
          {msg("RemoveTrustedDevices", "[\"\x01\\ud800\"]"), d::RemoveTrustedDevices{{{1, 0xED, 0xA0, 0x80}}}},
          {msg("InstallOption", "null"), d::InstallOption{}},
          {msg("InstallOption", R"(["k","v"])"), d::InstallOption{{{"k", "v"}}}},
          {msg("SocksWs", "null"), d::SocksWs{}},
          {msg("SocksWs", R"([null,"x"])"), d::SocksWs{ipc::SocksWsPayload{std::nullopt, "x"}}},
          {msg("SocksWs", R"([{"proxy":"h:1"},""])"),
           d::SocksWs{ipc::SocksWsPayload{zeb_common::config::Socks5Server{"h:1", "", ""}, ""}}},
          {msg("Whiteboard", R"(["pen",{"t":"Clear"}])"), d::Whiteboard{"pen", ipc::custom_event::Clear{}}},
          {msg("Whiteboard", R"(["pen",["Exit",null]])"), d::Whiteboard{"pen", ipc::custom_event::Exit{}}},
          {msg("Whiteboard", R"(["pen",{"t":"Cursor","c":[0,0,0,0,""]}])"),
           d::Whiteboard{"pen", ipc::custom_event::Cursor{ipc::Cursor{}}}},
      },
      {
          {msg("SwitchSidesUuid", R"(["a","b","Check"])"),
           "invalid length 3, expected tuple variant Data::SwitchSidesUuid with 4 elements"},
          {msg("SwitchSidesUuid", R"(["a","b","check",true])"),
           "unknown variant `check`, expected `Check` or `Consume`"},
          {msg("SwitchSidesUuid", R"(["a","b","Check",null,1])"), "trailing characters"},
          {msg("SwitchSidesUuid", R"({"0":"a"})"), "invalid type: map, expected tuple variant Data::SwitchSidesUuid"},
          {msg("FileTransferLog", R"(["x"])"), "invalid length 1, expected a tuple of size 2"},
          {msg("FileTransferLog", "[]"), "invalid length 0, expected a tuple of size 2"},
          {msg("FileTransferLog", R"(["x",2])"), "invalid type: integer `2`, expected a string"},
          {msg("FileReadDone", "[1,2,3]"), "invalid type: sequence, expected struct variant Data::FileReadDone"},
          {msg("FileReadDone", R"({"id":1,"conn_id":3})"), "missing field `file_num`"},
          {msg("FileReadDone", R"({"id":1,"id":1,"file_num":2,"conn_id":3})"), "duplicate field `id`"},
          {msg("FileReadDone", R"({"id":2147483648,"file_num":2,"conn_id":3})"),
           "invalid value: integer `2147483648`, expected i32"},
          {msg("FileBlockFromCM", R"({"id":1,"file_num":2,"conn_id":4})"), "missing field `compressed`"},
          {msg("FileReadError", R"({"id":1,"file_num":2,"conn_id":0})"), "missing field `err`"},
          {msg("FileDigestFromCM", R"({"id":1,"file_num":2,"file_size":-1})"),
           "invalid value: integer `-1`, expected u64"},
          {msg("FileDigestFromCM", R"({"id":1,"file_num":2,"is_resume":false,"conn_id":0})"),
           "missing field `last_modified`"},
          {msg("VideoConnCount", "nul"), "expected ident"},
          {msg("ControllingSessionCount", "-1"), "invalid value: integer `-1`, expected size_t"},
          {msg("RemoveTrustedDevices", "[256]"), "invalid type: integer `256`, expected byte array"},
          {msg("RemoveTrustedDevices", "[[256]]"), "invalid value: integer `256`, expected u8"},
          {msg("RemoveTrustedDevices", R"("abc")"), "invalid type: string \"abc\", expected a sequence"},
          {msg("InstallOption", R"(["k"])"), "invalid length 1, expected a tuple of size 2"},
          {msg("SocksWs", R"(["h:1","x"])"), "invalid type: string \"h:1\", expected struct Socks5Server"},
          {msg("SocksWs", R"([null])"), "invalid length 1, expected a tuple of size 2"},
          {msg("Whiteboard", R"(["pen"])"), "invalid length 1, expected a tuple of size 2"},
      });
}

// A nested union is either an object with `t` and `c` or an array of tag and content. A variant
// without content may leave `c` out or set it to null, but any other value, even 0, is refused.
// The array form has no such freedom: ["Refresh"] fails with length 1. In the object form the tag
// may also be written as {"Refresh":null}; in the array form that map is refused.
TEST(IpcJsonPayloads, NestedUnionsAndEnums) {
  // Wraps a mouse union in its message. A button is a plain enum, so it is a bare name or a map
  // from the name to null, and letter case counts: `left` is unknown. MoveTo and MoveRelative take
  // an array of exactly two elements and no object form, and their errors name the variant.
  auto mouse = [](const std::string& c) { return msg("Mouse", c); };
  auto key = [](const std::string& k) { return msg("Keyboard", R"({"t":"KeyDown","c":)" + k + "}"); };
  // Shows where `c` may be absent: ConnCount without it reads as an empty count, while AuthToken
  // without it is an error. Key wants an array, so the string "abc" is refused here although the
  // buffers of RemoveTrustedDevices accept strings. Mouse has six elements, and five are reported
  // as the length found.
  auto pm = [](const std::string& c) { return msg("DataPortableService", c); };
  // Places a cursor two levels down, as the second element of the whiteboard pair. Cursor is a
  // record in its own right and reads from an array in field order or from an object in any order.
  // A struct variant such as Resolution refuses the array form.
  auto cur = [](const std::string& c) { return msg("Whiteboard", R"(["w",{"t":"Cursor","c":)" + c + "}]"); };
  // Both spellings of the cursor must give this value. 1.5 and 2 are exact in a float, so
  // comparing with equality is sound, and the integer 2 in the text is accepted for a float.
  // 4278190080 is above the largest signed 32-bit number, so the row fails if the colour is read
  // as signed.
  ipc::Cursor hi{1.5f, 2.0f, 4278190080u, 1, "hi"};
  // A repeated member is reported as soon as it is met, so {"minx":0,"minx":1} gives the duplicate
  // and not the missing maxx. An unknown name is answered with the names allowed: one stands
  // alone, as with `Resolution`, and three or more follow "one of". A map used as an enum value
  // must have a single member, so {"Alt":null,"F1":null} fails at the second.
  check(
      {
          {mouse(R"({"t":"Refresh"})"), d::Mouse{ipc::mouse::Refresh{}}},
          {mouse(R"({"t":"Refresh","c":null})"), d::Mouse{ipc::mouse::Refresh{}}},
          {mouse(R"(["Refresh",null])"), d::Mouse{ipc::mouse::Refresh{}}},
          {mouse(R"({"t":{"Refresh":null}})"), d::Mouse{ipc::mouse::Refresh{}}},
          {mouse(R"({"x":0,"t":"Click","y":[1,{}],"c":"Left","z":null})"),
           d::Mouse{ipc::mouse::Click{ipc::MouseButton::Left}}},
          {mouse(R"({"t":"Click","c":{"Left":null}})"), d::Mouse{ipc::mouse::Click{ipc::MouseButton::Left}}},
          {msg("Control", R"({"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}})"),
           d::Control{ipc::control::Resolution{0, 1919, 0, 1079}}},
          {pm(R"({"t":"ConnCount"})"), d::DataPortableService{ipc::portable::ConnCount{}}},
          {pm(R"({"t":"ConnCount","c":3})"), d::DataPortableService{ipc::portable::ConnCount{3}}},
          {pm(R"({"t":"Pointer","c":[[],-5]})"), d::DataPortableService{ipc::portable::Pointer{{}, -5}}},
          {key(R"("F1")"), d::Keyboard{ipc::keyboard::KeyDown{ipc::NamedKey::F1}}},
          {key(R"({"Alt":null})"), d::Keyboard{ipc::keyboard::KeyDown{ipc::NamedKey::Alt}}},
          {key("{\"Layout\":\"\xC3\xA9\"}"), d::Keyboard{ipc::keyboard::KeyDown{ipc::KeyLayout{U'\u00e9'}}}},
          {key(R"({"Layout":"\ud83d\ude00"})"), d::Keyboard{ipc::keyboard::KeyDown{ipc::KeyLayout{U'\U0001F600'}}}},
          {key(R"({"Raw":65535})"), d::Keyboard{ipc::keyboard::KeyDown{ipc::KeyRaw{65535}}}},
          {msg("SwitchSidesUuid", R"(["a","b",{"Consume":null},null])"),
           d::SwitchSidesUuid{"a", "b", ipc::SwitchSidesUuidMode::Consume, std::nullopt}},
          {cur(R"([1.5,2,4278190080,1,"hi"])"), d::Whiteboard{"w", ipc::custom_event::Cursor{hi}}},
          {cur(R"({"text":"hi","btns":1,"argb":4278190080,"y":2,"x":1.5})"),
           d::Whiteboard{"w", ipc::custom_event::Cursor{hi}}},
          {msg("Whiteboard", R"(["w",{"t":"Exit"}])"), d::Whiteboard{"w", ipc::custom_event::Exit{}}},
          {msg("PrivacyModeState", R"([1,{"t":"OffByPeer"},"x"])"),
           d::PrivacyModeState{1, ipc::PrivacyModeState::OffByPeer, "x"}},
          {msg("PrivacyModeState", R"([1,["OffByPeer",null],"x"])"),
           d::PrivacyModeState{1, ipc::PrivacyModeState::OffByPeer, "x"}},
          {msg("KeyboardResponse", R"({"t":"GetKeyState","c":true})"),
           d::KeyboardResponse{ipc::keyboard_response::GetKeyState{true}}},
      },
      {
          {mouse(R"({"t":"MoveTo"})"), "missing field `c`"},
          {mouse(R"({"t":"Refresh","c":0})"), "invalid type: integer `0`, expected unit variant DataMouse::Refresh"},
          {mouse(R"(["Refresh"])"), "invalid length 1, expected adjacently tagged enum DataMouse"},
          {mouse("[]"), "invalid length 0, expected adjacently tagged enum DataMouse"},
          {mouse(R"(["MoveTo",[1,2],3])"), "trailing characters"},
          {mouse(R"({"t":{"Refresh":1}})"), "invalid type: integer `1`, expected unit"},
          {mouse(R"({"t":{"Refresh":null,"x":1}})"), "expected value"},
          {mouse(R"({"t":7})"), "expected value"},
          {mouse(R"({"t":{}})"), "expected value"},
          {mouse(R"([{"Refresh":null},null])"), "invalid type: map, expected variant identifier"},
          {mouse(R"({"t":"ScrollX","c":1,"t":"ScrollX"})"), "duplicate field `t`"},
          {mouse(R"("Refresh")"), "invalid type: string \"Refresh\", expected adjacently tagged enum DataMouse"},
          {mouse(R"({"t":"Click","c":"left"})"),
           "unknown variant `left`, expected one of `Left`, `Middle`, `Right`, `Back`, `Forward`, `ScrollUp`, "
           "`ScrollDown`, `ScrollLeft`, `ScrollRight`"},
          {mouse(R"({"t":"Click","c":5})"), "expected value"},
          {mouse(R"({"t":"MoveTo","c":[1]})"),
           "invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements"},
          {mouse(R"({"t":"MoveTo","c":{"0":1,"1":2}})"), "invalid type: map, expected tuple variant DataMouse::MoveTo"},
          {mouse(R"({"t":"MoveRelative","c":[1]})"),
           "invalid length 1, expected tuple variant DataMouse::MoveRelative with 2 elements"},
          {msg("Control", R"({"t":"Resolution","c":[0,1919,0,1079]})"),
           "invalid type: sequence, expected struct variant DataControl::Resolution"},
          {msg("Control", R"({"t":"Resolution","c":{"maxx":1,"miny":0}})"), "missing field `minx`"},
          {msg("Control", R"({"t":"Resolution","c":{"minx":0,"minx":1}})"), "duplicate field `minx`"},
          {msg("Control", R"({"t":"Resolutio","c":{}})"), "unknown variant `Resolutio`, expected `Resolution`"},
          {pm(R"({"t":"Ping","c":false})"),
           "invalid type: boolean `false`, expected unit variant DataPortableService::Ping"},
          {pm(R"({"t":"Mouse","c":[[1,2],3,"a",4,true]})"), "invalid length 5, expected a tuple of size 6"},
          {pm(R"({"t":"Key","c":"abc"})"), "invalid type: string \"abc\", expected a sequence"},
          {pm(R"({"t":"AuthToken"})"), "missing field `c`"},
          {key(R"({"Layout":"ab"})"), "invalid value: string \"ab\", expected a character"},
          {key(R"({"Layout":""})"), "invalid value: string \"\", expected a character"},
          {key(R"({"Layout":5})"), "invalid type: integer `5`, expected a character"},
          {key(R"("Layout")"), "invalid type: unit variant, expected newtype variant"},
          {key(R"("Raw")"), "invalid type: unit variant, expected newtype variant"},
          {key(R"({"Raw":65536})"), "invalid value: integer `65536`, expected u16"},
          {key(R"({"Raw":-1})"), "invalid value: integer `-1`, expected u16"},
          {key(R"({"Raw":1.5})"), "invalid type: floating point `1.5`, expected u16"},
          {key(R"({"Alt":{}})"), "invalid type: map, expected unit"},
          {key(R"({"Alt":null,"F1":null})"), "expected value"},
          {key(R"({"Alt":null)"), "EOF while parsing an object"},
          {key("null"), "expected value"},
          {msg("Keyboard", R"({"t":"KeyDown"})"), "missing field `c`"},
          {cur(R"({"x":1,"y":2,"argb":0,"btns":0})"), "missing field `text`"},
          {cur("[1,2,3,4]"), "invalid length 4, expected struct Cursor with 5 elements"},
          {cur(R"(["1",2,3,4,""])"), "invalid type: string \"1\", expected f32"},
          {cur("7"), "invalid type: integer `7`, expected struct Cursor"},
          {msg("Whiteboard", R"(["w",{"t":"Cursor"}])"), "missing field `c`"},
          {msg("PrivacyModeState", R"([1,{"t":"offbypeer"},"x"])"),
           "unknown variant `offbypeer`, expected one of `OffSucceeded`, `OffByPeer`, `OffUnknown`"},
          {msg("PrivacyModeState", R"([1,["OffByPeer"],"x"])"),
           "invalid length 1, expected adjacently tagged enum PrivacyModeState"},
          {msg("PrivacyModeState", R"([1,{"t":"OffByPeer","c":0},"x"])"),
           "invalid type: integer `0`, expected unit variant PrivacyModeState::OffByPeer"},
          {msg("PrivacyModeState", R"([1,{"t":"OffByPeer"}])"), "invalid length 2, expected a tuple of size 3"},
          {msg("KeyboardResponse", R"({"t":"GetKeyState"})"), "missing field `c`"},
          {msg("KeyboardResponse", R"({"t":"GetKeyState","c":1})"), "invalid type: integer `1`, expected a boolean"},
      });
  // The full list of key names is long, so its start, a middle part and its end are checked. rfind
  // with position 0 is a test for the start of the text. The middle part pins text order, where
  // F10 to F12 stand between F1 and F2, and the end pins Layout and Raw, the two that carry a
  // value, behind the named keys.
  std::string e = read_error_text(key(R"("Shift2")"));
  EXPECT_EQ(e.rfind("unknown variant `Shift2`, expected one of `Alt`, `Backspace`, `CapsLock`", 0), 0u) << e;
  EXPECT_NE(e.find("`Escape`, `F1`, `F10`, `F11`, `F12`, `F2`, `F3`"), std::string::npos) << e;
  EXPECT_TRUE(e.ends_with("`RightAlt`, `Layout`, `Raw`")) << e;
}

TEST(IpcJsonPayloads, MessageLevelRecords) {
  // A complete record with all 19 members, from which the other login rows are derived by removing
  // a member or putting one in front. The values hold no comma or closing brace, and the helper
  // below depends on that to find where a member ends.
  std::string login = R"({"id":1,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,"peer_id":"p",)"
                      R"("name":"n","avatar":"a","authorized":true,"port_forward":"","keyboard":true,"clipboard":true,)"
                      R"("audio":true,"file":true,"file_transfer_enabled":true,"restart":true,"recording":false,)"
                      R"("block_input":false,"privacy_mode":false,"from_switch":true})";
  // Returns the login text without one member, which must be present in it. The reference capture
  // is safe because the source text is copied before it is cut.
  auto without = [&](const std::string& member) {
    std::string s = login;
    // The opening quote is part of the search, so looking for `id` does not stop inside `peer_id`.
    auto at = s.find("\"" + member + "\":");
    auto end = s.find_first_of(",}", at);
    // Takes the comma after the member along, but leaves a closing brace in place when the member
    // is the last one.
    s.erase(at, end - at + (s[end] == ',' ? 1 : 0));
    // Removing the last member leaves its leading comma: without from_switch the text ends in
    // `"privacy_mode":false,}`. That comma has to go, or the row would fail on the syntax and not
    // on the missing field.
    if (s[s.size() - 2] == ',') s.erase(s.size() - 2, 1);
    return s;
  };
  // The values are given by position and must follow the order in which the struct declares its
  // members. The three different strings would reveal a mix-up of peer_id, name and avatar.
  d::Login expected{1,    false, false, false, "p",  "n",   "a",   true,  "",  true,
                    true, true,  true,  true,  true, false, false, false, true};
  // Varies the result and keeps the other members valid, so that an error can come from the result
  // alone. A result is a map with one member, `Ok` with an array of bytes or `Err` with a text,
  // and not a `t` and `c` pair.
  auto job = [](const std::string& result) {
    return msg("ReadJobInitResult",
               R"({"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)" + result + "}");
  };
  // Member names are case-sensitive: `ID` is skipped as unknown, so it neither clashes with `id`
  // nor replaces it. login.substr(1) drops the opening brace, which lets a row put another member
  // in front; a leading from_switch then makes the original one a duplicate. The row that breaks
  // off after the second `id` shows that a duplicate is reported at the name, before its value is
  // read. Two names in an unknown-variant error are joined by "or".
  check(
      {
          {msg("Login", login), expected},
          {msg("Login", R"({"ID":5,)" + login.substr(1)), expected},
          {job(R"({"Ok":[1,2]})"), d::ReadJobInitResult{1, 2, true, 3, ipc::JobResult(ipc::Bytes{1, 2})}},
          {job(R"({"Err":"denied"})"), d::ReadJobInitResult{1, 2, true, 3, ipc::JobResult(std::unexpect, "denied")}},
          {msg("AllFilesResult", R"({"result":{"Ok":[]},"path":"/p","conn_id":2,"id":1})"),
           d::AllFilesResult{1, 2, "/p", ipc::JobResult(ipc::Bytes{})}},
      },
      {
          {msg("Login", without("avatar")), "missing field `avatar`"},
          {msg("Login", without("from_switch")), "missing field `from_switch`"},
          {msg("Login", R"({"avatar":"a"})"), "missing field `id`"},
          {msg("Login", R"({"ID":1,)" + without("id").substr(1)), "missing field `id`"},
          {msg("Login", R"({"from_switch":true,)" + login.substr(1)), "duplicate field `from_switch`"},
          {msg("Login", R"({"id":1,"id":)"), "duplicate field `id`"},
          {msg("Login", "[1,false]"), "invalid type: sequence, expected struct variant Data::Login"},
          {msg("Login", R"({"id":true})"), "invalid type: boolean `true`, expected i32"},
          {job(R"("Ok")"), "invalid type: unit variant, expected newtype variant"},
          {job(R"({"Fine":1})"), "unknown variant `Fine`, expected `Ok` or `Err`"},
          {job("null"), "expected value"},
          {job(R"({"Ok":[1],"Err":"x"})"), "expected value"},
          {job(R"({"Ok":"abc"})"), "invalid type: string \"abc\", expected a sequence"},
          {job(R"({"Err":1})"), "invalid type: integer `1`, expected a string"},
          {msg("ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":true,"conn_id":3})"),
           "missing field `result`"},
          {msg("AllFilesResult", R"({"id":1,"conn_id":2,"result":{"Ok":[]}})"), "missing field `path`"},
          {msg("SwitchPermission", R"({"name":"x"})"), "missing field `enabled`"},
      });
}

// File jobs sit three levels deep: the message envelope, the job union with its own `t` and `c`,
// and the record of the job. The helpers build one level each, so that a row can break the level
// it is about and keep the others intact.
TEST(IpcJsonPayloads, FileJobs) {
  auto fs = [](const std::string& c) { return msg("FS", c); };
  // Adds the job level: job("CancelWrite", "{}") gives {"t":"FS","c":{"t":"CancelWrite","c":{}}}.
  // The content goes in as it stands, so it may be of a wrong type on purpose.
  auto job = [&](const char* variant, const std::string& content) {
    return fs("{\"t\":\"" + std::string(variant) + "\",\"c\":" + content + "}");
  };
  // Keeps the other members of NewWrite valid and varies the file list, an array of name and size
  // pairs. A pair is held to exactly two elements: [["a"]] is too short and [["a",1,2]] leaves
  // trailing characters.
  auto nw = [&](const std::string& files) {
    return job("NewWrite", R"({"path":"/p","id":1,"file_num":0,"files":)" + files +
                               R"(,"overwrite_detection":false,"total_size":0,"conn_id":0})");
  };
  // The first four rows spell this same job in different ways: as an object, as an array, with the
  // tag as a map to null, and with unknown members around it.
  d::FS cancel{fsj::CancelWrite{5}};
  // Integers are checked against the width of their field: 2147483647 is the last valid id,
  // 4294967295 the last offset_blk, and 1.0 is no integer at all. Booleans take neither 1 nor
  // "true". The data of WriteBlock accepts a string, with "abc" read as 97, 98, 99, but
  // SendConfirm wants an array. After a complete pair, a further element and a bare comma give
  // different errors. The last row expects "OK": conn_id is no member of ReadDir, so its wrong
  // type does not matter.
  check(
      {
          {fs(R"({"t":"CancelWrite","c":{"id":5}})"), cancel},
          {fs(R"(["CancelWrite",{"id":5}])"), cancel},
          {fs(R"({"t":{"CancelWrite":null},"c":{"id":5}})"), cancel},
          {fs(R"({"x":[1,{"y":null}],"t":"CancelWrite","c":{"id":5},"z":1})"), cancel},
          {job("CancelWrite", R"({"id":1,"conn_id":2,"foo":{}})"), d::FS{fsj::CancelWrite{1}}},
          {job("WriteBlock", R"({"id":1,"file_num":2,"data":"abc","compressed":false})"),
           d::FS{fsj::WriteBlock{1, 2, {97, 98, 99}, false}}},
          {job("WriteBlock", R"({"id":1,"file_num":2,"data":[0,255],"compressed":true})"),
           d::FS{fsj::WriteBlock{1, 2, {0, 255}, true}}},
          {job("SendConfirm", "[]"), d::FS{fsj::SendConfirm{}}},
          {job("WriteOffset", R"({"id":2147483647,"file_num":0,"offset_blk":4294967295})"),
           d::FS{fsj::WriteOffset{2147483647, 0, 4294967295u}}},
          {nw("[]"), d::FS{fsj::NewWrite{"/p", 1, 0, {}, false, 0, 0}}},
          {nw(R"([["a",1]])"), d::FS{fsj::NewWrite{"/p", 1, 0, {{"a", 1}}, false, 0, 0}}},
          {job("Rename", R"({"new_name":"b","path":"/a","id":2})"), d::FS{fsj::Rename{2, "/a", "b"}}},
      },
      {
          {fs(R"({"t":{"CancelWrite":{}},"c":{"id":5}})"), "invalid type: map, expected unit"},
          {fs(R"({"t":{"CancelWrite":1},"c":{"id":5}})"), "invalid type: integer `1`, expected unit"},
          {fs(R"({"t":{"CancelWrite":null,"x":1},"c":{"id":5}})"), "expected value"},
          {fs(R"({"t":{"CancelWrite":nul},"c":{"id":5}})"), "expected ident"},
          {fs(R"({"t":5,"c":{"id":5}})"), "expected value"},
          {fs(R"([5,{"id":5}])"), "invalid type: integer `5`, expected variant identifier"},
          {fs(R"([{"CancelWrite":null},{"id":5}])"), "invalid type: map, expected variant identifier"},
          {fs(R"({"t":"CancelWrite"})"), "missing field `c`"},
          {fs("{}"), "missing field `t`"},
          {fs(R"({"t":"CancelWrite","c":{"id":5},"t":"CancelWrite"})"), "duplicate field `t`"},
          {fs(R"({"t":"CancelWrite","c":{"id":5},"c":{"id":5}})"), "duplicate field `c`"},
          {fs(R"(["CancelWrite"])"), "invalid length 1, expected adjacently tagged enum FS"},
          {fs("[]"), "invalid length 0, expected adjacently tagged enum FS"},
          {fs(R"(["CancelWrite",{"id":5},0])"), "trailing characters"},
          {fs(R"(["CancelWrite",{"id":5},])"), "trailing comma"},
          {fs(R"(["CancelWrite" {"id":5}])"), "expected `,` or `]`"},
          {fs("5"), "invalid type: integer `5`, expected adjacently tagged enum FS"},
          {job("CancelWrite", "[5]"), "invalid type: sequence, expected struct variant FS::CancelWrite"},
          {job("CancelWrite", "null"), "invalid type: null, expected struct variant FS::CancelWrite"},
          {job("CancelWrite", "true"), "invalid type: boolean `true`, expected struct variant FS::CancelWrite"},
          {job("CancelWrite", R"("x")"), "invalid type: string \"x\", expected struct variant FS::CancelWrite"},
          {job("CancelWrite", R"({"id":1,"id":2})"), "duplicate field `id`"},
          {job("CancelWrite", "{}"), "missing field `id`"},
          {job("CancelWrite", R"({"Id":1})"), "missing field `id`"},
          {job("CancelWrite", R"({"id":2147483648})"), "invalid value: integer `2147483648`, expected i32"},
          {job("CancelWrite", R"({"id":-2147483649})"), "invalid value: integer `-2147483649`, expected i32"},
          {job("CancelWrite", R"({"id":1.0})"), "invalid type: floating point `1.0`, expected i32"},
          {job("WriteOffset", R"({"id":1,"file_num":0,"offset_blk":4294967296})"),
           "invalid value: integer `4294967296`, expected u32"},
          {job("WriteOffset", R"({"id":1,"file_num":0,"offset_blk":-1})"), "invalid value: integer `-1`, expected u32"},
          {job("WriteBlock", R"({"id":1,"file_num":2,"data":[],"compressed":1})"),
           "invalid type: integer `1`, expected a boolean"},
          {job("WriteBlock", R"({"id":1,"file_num":2,"data":[],"compressed":"true"})"),
           "invalid type: string \"true\", expected a boolean"},
          {job("WriteBlock", R"({"id":1,"file_num":2,"data":[256],"compressed":true})"),
           "invalid value: integer `256`, expected u8"},
          {job("WriteBlock", R"({"id":1,"file_num":2,"data":{},"compressed":true})"),
           "invalid type: map, expected byte array"},
          {job("SendConfirm", R"("abc")"), "invalid type: string \"abc\", expected a sequence"},
          {nw(R"([["a"]])"), "invalid length 1, expected a tuple of size 2"},
          {nw("[[]]"), "invalid length 0, expected a tuple of size 2"},
          {nw(R"([["a",1,2]])"), "trailing characters"},
          {nw(R"(["a"])"), "invalid type: string \"a\", expected a tuple of size 2"},
          {nw("[[1,1]]"), "invalid type: integer `1`, expected a string"},
          {nw("{}"), "invalid type: map, expected a sequence"},
          {nw(R"([["a",-1]])"), "invalid value: integer `-1`, expected u64"},
          {job("NewWrite", R"({"id":1})"), "missing field `path`"},
          {job("NewWrite", R"({"path":"/p","id":1,"file_num":0,"overwrite_detection":false,"total_size":0})"),
           "missing field `files`"},
          {job("CheckDigest", R"({"id":1,"file_num":2,"file_size":3,"last_modified":4})"), "missing field `is_upload`"},
          {job("ReadDir", R"({"dir":"/","include_hidden":true,"conn_id":"x"})"), "OK"},
      });
  // A tag differing from a name in one letter's case lists all 18 names.
  EXPECT_EQ(read_error_text(fs(R"({"t":"cancelWrite","c":{"id":5}})")),
            "unknown variant `cancelWrite`, expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, "
            "`CreateDir`, `NewWrite`, `CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, "
            "`CheckDigest`, `SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`");
}

// Pins the written form, which is stricter than what the readers accept. Members come in a fixed
// order without spaces, and bytes are written as numbers: {104, 105} becomes [104,105], never a
// string. An empty list is written as [] and not left out.
TEST(IpcJsonPayloads, FileJobGoldenTexts) {
  const std::pair<ipc::FS, const char*> cases[] = {
      {fsj::ReadDir{"/tmp", false}, R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}})"},
      {fsj::NewWrite{"/tmp/x", 7, 0, {{"a.txt", 12}, {"b", 0}}, true, 12, 3},
       R"({"t":"NewWrite","c":{"path":"/tmp/x","id":7,"file_num":0,"files":[["a.txt",12],["b",0]],"overwrite_detection":true,"total_size":12,"conn_id":3}})"},
      {fsj::NewWrite{"/", 1, 2, {}, false, 18446744073709551615ull, -3},
       R"({"t":"NewWrite","c":{"path":"/","id":1,"file_num":2,"files":[],"overwrite_detection":false,"total_size":18446744073709551615,"conn_id":-3}})"},
      {fsj::WriteBlock{7, 0, {104, 105}, false},
       R"({"t":"WriteBlock","c":{"id":7,"file_num":0,"data":[104,105],"compressed":false}})"},
      {fsj::WriteBlock{7, 0, {}, true}, R"({"t":"WriteBlock","c":{"id":7,"file_num":0,"data":[],"compressed":true}})"},
      {fsj::SendConfirm{{8, 1, 16, 0}}, R"({"t":"SendConfirm","c":[8,1,16,0]})"},
      {fsj::Rename{2, "/tmp/a", "b"}, R"({"t":"Rename","c":{"id":2,"path":"/tmp/a","new_name":"b"}})"},
      {fsj::CheckDigest{-1, -2, 4294967296ull, 5, true, false},
       R"({"t":"CheckDigest","c":{"id":-1,"file_num":-2,"file_size":4294967296,"last_modified":5,"is_upload":true,"is_resume":false}})"},
      {fsj::ReadFile{"/r", 1, 2, true, 3, false},
       R"({"t":"ReadFile","c":{"path":"/r","id":1,"file_num":2,"include_hidden":true,"conn_id":3,"overwrite_detection":false}})"},
      {fsj::RemoveFile{"a\"b\\c\x01\xC3\xA9", 1, 2},
       "{\"t\":\"RemoveFile\",\"c\":{\"path\":\"a\\\"b\\\\c\\u0001\xC3\xA9\",\"id\":1,\"file_num\":2}}"},
      {fsj::SendConfirmForRead{1, 2, true, 3, 4},
       R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":3,"conn_id":4}})"},
      {fsj::ReadAllFiles{"/p", 1, false, 2},
       R"({"t":"ReadAllFiles","c":{"path":"/p","id":1,"include_hidden":false,"conn_id":2}})"},
  };
  for (const auto& [job, text] : cases) {
    EXPECT_EQ(ipc_test::fs_to_json(job), text);
    // The same text must appear unchanged as the content of an FS message, so the envelope may add
    // nothing but its own tag and braces.
    EXPECT_EQ(ipc::data_to_json(d::FS{job}), std::string(R"({"t":"FS","c":)") + text + "}");
  }
}

}  // namespace
