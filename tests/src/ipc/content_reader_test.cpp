// Messages whose content comes before the tag: the payload readers from the
// tree with their accepted values and exact error texts, the position that
// their errors carry, lenient configuration records and the reserve caps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "src/ipc/data.hpp"
#include "src/ipc/json_read.hpp"
#include "tests/src/ipc/support.hpp"

namespace ipc = libquillmar::ipc;
namespace d = libquillmar::ipc::data;
namespace cfg = zeb_common::config;
using ipc_test::read_error_text;

namespace {

// An input text and the complete message it must read as, compared with the message type's own
// equality.
struct Accept {
  const char* text;
  ipc::Data value;
};

// Takes a begin and end pointer so that tables of any length can share one helper.
void expect_reads(const Accept* begin, const Accept* end) {
  for (const Accept* c = begin; c != end; ++c) {
    auto r = ipc::data_from_json(c->text);
    // Fatal, because the value is dereferenced next. It leaves this helper, so later rows of the
    // same table are not tried after a failed read.
    ASSERT_TRUE(r.has_value()) << c->text << " -> " << r.error().message;
    EXPECT_EQ(*r, c->value) << c->text;
  }
}

// An input text and the exact wording of its error; the wording is part of what these tests fix.
struct Reject {
  const char* text;
  const char* error;  // without the position
};

// "{count}" in an expected text stands for the name of the count kind.
std::string with_count(std::string s) {
  // 7 is the length of "{count}". Only the first occurrence is replaced, and a text without it
  // comes back unchanged.
  if (auto at = s.find("{count}"); at != std::string::npos) s.replace(at, 7, ipc::json::kCountKind);
  return s;
}

// Uses a non-fatal check, so one wrong text does not hide the rows after it.
void expect_errors(const Reject* begin, const Reject* end) {
  for (const Reject* c = begin; c != end; ++c) EXPECT_EQ(read_error_text(c->text), with_count(c->error)) << c->text;
}

// Covers contents that are a single value or nothing at all. They are read before the tag is
// known, so they are buffered first and checked against the type once the tag names it.
TEST(IpcContentReader, ScalarsAndUnits) {
  // Integers are tried at the edges of their types, for example 4294967295 for u32 and INT64_MAX
  // for i64. Null stands for an absent optional or for a unit message, and is not the same as an
  // empty string: SystemInfo keeps "" as a value. Members with other names are skipped, whatever
  // they hold. The tag may also be written as an object with one key, as in {"CmErr":null}.
  const Accept ok[] = {
      {R"({"c":5,"t":"ClickTime"})", d::ClickTime{5}},
      {R"({"c":-5,"t":"ClickTime"})", d::ClickTime{-5}},
      {R"({"c":9223372036854775807,"t":"MouseMoveTime"})", d::MouseMoveTime{INT64_MAX}},
      {R"({"c":0,"t":"NatType"})", d::NatType{0}},
      {R"({"c":null,"t":"NatType"})", d::NatType{}},
      {R"({"c":-2147483648,"t":"NatType"})", d::NatType{INT32_MIN}},
      {R"({"c":4294967295,"t":"UserSid"})", d::UserSid{4294967295u}},
      {R"({"c":null,"t":"Authorize"})", d::Authorize{}},
      {R"({"c":null,"t":"Test"})", d::Test{}},
      {R"({"c":null,"x":[1,{"y":2}],"t":"ClearTrustedDevices","z":null})", d::ClearTrustedDevices{}},
      {R"({"c":null,"t":"SystemInfo"})", d::SystemInfo{}},
      {R"({"c":"","t":"SystemInfo"})", d::SystemInfo{""}},
      {R"({"c":"dark","t":"Theme"})", d::Theme{"dark"}},
      {R"({"c":"a\u00e9\n","t":"CmErr"})", d::CmErr{"a\xC3\xA9\n"}},
      {R"({"c":true,"t":"ClipboardFileEnabled"})", d::ClipboardFileEnabled{true}},
      {R"({"c":null,"t":"HasNoActiveConns"})", d::HasNoActiveConns{}},
      {R"({"c":false,"t":"ControlPermissionsRemoteModify"})", d::ControlPermissionsRemoteModify{false}},
      {R"({"c":7,"t":"ControllingSessionCount"})", d::ControllingSessionCount{7}},
      {R"({"c":18446744073709551615,"t":"VideoConnCount"})", d::VideoConnCount{UINT64_MAX}},
      {R"({"c":"x","t":{"CmErr":null}})", d::CmErr{"x"}},
      {R"({"c":null,"t":"Close","c2":1})", d::Close{}},
  };
  expect_reads(std::begin(ok), std::end(ok));
  // A number keeps the kind it was written in: 5.0 is refused for an integer although it is whole,
  // -0 counts as the float -0.0, and 18446744073709551616, one above the u64 maximum, turns into a
  // float. So "invalid type" means the wrong kind and "invalid value" an integer out of range. A
  // repeated tag or content is refused even when the first pair was complete.
  const Reject bad[] = {
      {R"({"c":5.0,"t":"ClickTime"})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"c":9223372036854775808,"t":"ClickTime"})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"c":"12","t":"ClickTime"})", "invalid type: string \"12\", expected i64"},
      {R"({"c":-0,"t":"NatType"})", "invalid type: floating point `-0.0`, expected i32"},
      {R"({"c":2147483648,"t":"NatType"})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"c":-1,"t":"UserSid"})", "invalid value: integer `-1`, expected u32"},
      {R"({"c":4294967296,"t":"UserSid"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"c":18446744073709551616,"t":"ControllingSessionCount"})",
       "invalid type: floating point `1.8446744073709552e19`, expected {count}"},
      {R"({"c":-7,"t":"ControllingSessionCount"})", "invalid value: integer `-7`, expected {count}"},
      {R"({"c":{},"t":"Authorize"})", "invalid type: map, expected unit variant Data::Authorize"},
      {R"({"c":[],"t":"Test"})", "invalid type: sequence, expected unit variant Data::Test"},
      {R"({"c":false,"t":"Close"})", "invalid type: boolean `false`, expected unit variant Data::Close"},
      {R"({"c":1,"t":"SystemInfo"})", "invalid type: integer `1`, expected a string"},
      {R"({"c":null,"t":"Theme"})", "invalid type: null, expected a string"},
      {R"({"c":1,"t":"ClipboardFileEnabled"})", "invalid type: integer `1`, expected a boolean"},
      {R"({"c":"a\"b\\","t":"ClickTime"})", R"(invalid type: string "a\"b\\", expected i64)"},
      // The envelope's own rules around a buffered content.
      {R"({"c":5})", "missing field `t`"},
      {R"({"c":5,"c":6,"t":"ClickTime"})", "duplicate field `c`"},
      {R"({"c":5,"t":"ClickTime","t":"ClickTime"})", "duplicate field `t`"},
      {R"({"c":5,"t":"ClickTime","c":6})", "duplicate field `c`"},
      {R"({"c":5,"t":"ClickTime"}x)", "trailing characters"},
  };
  expect_errors(std::begin(bad), std::end(bad));
  // The lower-case spelling shows that tags are case-sensitive. The error lists the known
  // variants, so the check covers just the beginning and the end of that long list.
  const std::string unknown = read_error_text(R"({"c":5,"t":"clicktime"})");
  EXPECT_EQ(unknown.rfind("unknown variant `clicktime`, expected one of `Login`, `ChatMessage`, `SwitchPermission`", 0),
            0u)
      << unknown;
  // Together with the prefix check this pins the first three and the last two names of the list,
  // so a variant added at the very end has to be entered here as well.
  EXPECT_TRUE(unknown.ends_with("`Whiteboard`, `ControlPermissionsRemoteModify`")) << unknown;
}

// Buffered values do not remember where they stood. An error found in them therefore carries the
// point the reader had reached when it turned to the buffer, not the place of the faulty value.
TEST(IpcContentReader, ErrorsCarryThePositionAfterTheTag) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Past the closing brace when the tag is the last member.
      {R"({"c":"x","t":"ClickTime"})", "invalid type: string \"x\", expected i64 at line 1 column 25"},
      {"{\"c\":\"x\",\"t\":\"ClickTime\"  \n }", "invalid type: string \"x\", expected i64 at line 2 column 2"},
      // Before a member that follows the tag.
      {R"({"c":"x","t":"ClickTime" ,"z":1})", "invalid type: string \"x\", expected i64 at line 1 column 25"},
      // However deep the fault lies inside the buffered content.
      {"{\"c\":\n[\"p\",{\"t\":\"Cursor\",\"c\":[1,2,3,4,5]}],\"t\":\"Whiteboard\"}",
       "invalid type: integer `5`, expected a string at line 2 column 54"},
      // A nested union's own buffered content, read on the direct road: the
      // point after that nested object.
      {R"({"t":"Mouse","c":{"c":[1],"t":"MoveTo"} })",
       "invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements at line 1 column 39"},
  };
  for (const auto& c : cases) {
    // Calls the reader directly, since the message is needed here with its position.
    auto r = ipc::data_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// Covers contents of fixed length, lists and maps, along with the small enums held inside them.
TEST(IpcContentReader, PairsTuplesAndLists) {
  const Accept ok[] = {
      {R"({"c":[5,true],"t":"OnlineStatus"})", d::OnlineStatus{{{5, true}}}},
      {R"({"c":null,"t":"OnlineStatus"})", d::OnlineStatus{}},
      {R"({"c":["k",null],"t":"Config"})", d::Config{"k", std::nullopt}},
      {R"({"c":["k","v"],"t":"Config"})", d::Config{"k", "v"}},
      {R"({"c":[1,{"t":"OffByPeer"},"x"],"t":"PrivacyModeState"})",
       d::PrivacyModeState{1, ipc::PrivacyModeState::OffByPeer, "x"}},
      {R"({"c":[1,["OffUnknown",null],""],"t":"PrivacyModeState"})",
       d::PrivacyModeState{1, ipc::PrivacyModeState::OffUnknown, ""}},
      {R"({"c":[1,[2,null],""],"t":"PrivacyModeState"})",
       d::PrivacyModeState{1, ipc::PrivacyModeState::OffUnknown, ""}},
      {R"({"c":["a","b","Check",null],"t":"SwitchSidesUuid"})",
       d::SwitchSidesUuid{"a", "b", ipc::SwitchSidesUuidMode::Check, std::nullopt}},
      {R"({"c":["a","b",{"Consume":{}},true],"t":"SwitchSidesUuid"})",
       d::SwitchSidesUuid{"a", "b", ipc::SwitchSidesUuidMode::Consume, true}},
      {R"({"c":["a","b"],"t":"FileTransferLog"})", d::FileTransferLog{{"a", "b"}}},
      {R"({"c":null,"t":"InstallOption"})", d::InstallOption{}},
      {R"({"c":["k","v"],"t":"InstallOption"})", d::InstallOption{{{"k", "v"}}}},
      {R"({"c":[],"t":"RawMessage"})", d::RawMessage{}},
      {R"({"c":[0,255],"t":"RawMessage"})", d::RawMessage{{0, 255}}},
      {R"({"c":["abcd"],"t":"RemoveTrustedDevices"})", d::RemoveTrustedDevices{{{'a', 'b', 'c', 'd'}}}},
      {R"({"c":["a\u00e9"],"t":"RemoveTrustedDevices"})", d::RemoveTrustedDevices{{{'a', 0xC3, 0xA9}}}},
      {R"({"c":[[97,98],[]],"t":"RemoveTrustedDevices"})", d::RemoveTrustedDevices{{{97, 98}, {}}}},
      {R"({"c":[[1],[2,3]],"t":"ConfirmedKey"})", d::ConfirmedKey{{{{1}, {2, 3}}}}},
      {R"({"c":{"a":"1","a":"2","b":""},"t":"Options"})", d::Options{{{{"a", "2"}, {"b", ""}}}}},
      {R"({"c":{},"t":"Options"})", d::Options{std::map<std::string, std::string>{}}},
      {R"({"c":["p",{"c":{"x":1.5,"y":2,"argb":1,"btns":-1,"text":"t"},"t":"Cursor"}],"t":"Whiteboard"})",
       d::Whiteboard{"p", ipc::custom_event::Cursor{ipc::Cursor{1.5f, 2.0f, 1, -1, "t"}}}},
      {R"({"c":["p",{"t":"Clear"}],"t":"Whiteboard"})", d::Whiteboard{"p", ipc::custom_event::Clear{}}},
  };
  expect_reads(std::begin(ok), std::end(ok));
  // Too few and too many elements read differently. A short list names the tuple it should have
  // been ("expected a tuple of size 2"), while a long one is found after the tuple was read
  // ("expected 2 elements in sequence"). Strings stand in for bytes only as elements of
  // RemoveTrustedDevices; RawMessage and ConfirmedKey insist on lists. A one-key enum object
  // refuses both an empty object and a value other than an empty one.
  const Reject bad[] = {
      {R"({"c":[5],"t":"OnlineStatus"})", "invalid length 1, expected a tuple of size 2"},
      {R"({"c":[5,1],"t":"OnlineStatus"})", "invalid type: integer `1`, expected a boolean"},
      {R"({"c":[5,true,1],"t":"OnlineStatus"})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"c":{},"t":"OnlineStatus"})", "invalid type: map, expected a tuple of size 2"},
      {R"({"c":["k"],"t":"Config"})", "invalid length 1, expected a tuple of size 2"},
      {R"({"c":[],"t":"Config"})", "invalid length 0, expected a tuple of size 2"},
      {R"({"c":["a","b","c"],"t":"FileTransferLog"})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"c":["a"],"t":"FileTransferLog"})", "invalid length 1, expected a tuple of size 2"},
      // An element's error comes before the missing tail.
      {R"({"c":[1],"t":"FileTransferLog"})", "invalid type: integer `1`, expected a string"},
      {R"({"c":[1,{"t":"OffByPeer"}],"t":"PrivacyModeState"})", "invalid length 2, expected a tuple of size 3"},
      {R"({"c":[1,{"t":"OffByPeer","c":false},""],"t":"PrivacyModeState"})",
       "invalid type: boolean `false`, expected unit variant PrivacyModeState::OffByPeer"},
      {R"({"c":[1,{"t":"Off"},""],"t":"PrivacyModeState"})",
       "unknown variant `Off`, expected one of `OffSucceeded`, `OffByPeer`, `OffUnknown`"},
      {R"({"c":["a","b","Check"],"t":"SwitchSidesUuid"})",
       "invalid length 3, expected tuple variant Data::SwitchSidesUuid with 4 elements"},
      {R"({"c":["a","b","Check",null,1],"t":"SwitchSidesUuid"})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"c":{},"t":"SwitchSidesUuid"})", "invalid type: map, expected tuple variant Data::SwitchSidesUuid"},
      {R"({"c":["a","b","check",null],"t":"SwitchSidesUuid"})",
       "unknown variant `check`, expected `Check` or `Consume`"},
      {R"({"c":["a","b",{"Consume":1},null],"t":"SwitchSidesUuid"})", "invalid type: integer `1`, expected unit"},
      {R"({"c":["a","b",5,null],"t":"SwitchSidesUuid"})", "invalid type: integer `5`, expected string or map"},
      {R"({"c":["a","b",{},null],"t":"SwitchSidesUuid"})", "invalid value: map, expected map with a single key"},
      {R"({"c":"abc","t":"RawMessage"})", "invalid type: string \"abc\", expected a sequence"},
      {R"({"c":[256],"t":"RawMessage"})", "invalid value: integer `256`, expected u8"},
      {R"({"c":[1.0],"t":"RawMessage"})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"c":"abcd","t":"RemoveTrustedDevices"})", "invalid type: string \"abcd\", expected a sequence"},
      {R"({"c":[5],"t":"RemoveTrustedDevices"})", "invalid type: integer `5`, expected byte array"},
      {R"({"c":[[300]],"t":"RemoveTrustedDevices"})", "invalid value: integer `300`, expected u8"},
      {R"({"c":[[1],[2],[3]],"t":"ConfirmedKey"})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"c":["a","b"],"t":"ConfirmedKey"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"c":{"a":1},"t":"Options"})", "invalid type: integer `1`, expected a string"},
      {R"({"c":[],"t":"Options"})", "invalid type: sequence, expected a map"},
      {R"({"c":["p"],"t":"Whiteboard"})", "invalid length 1, expected a tuple of size 2"},
      {R"({"c":["p",5],"t":"Whiteboard"})", "invalid type: integer `5`, expected adjacently tagged enum CustomEvent"},
  };
  expect_errors(std::begin(bad), std::end(bad));
}

// Covers contents that are objects with named fields. Unlike the tuples above, these do not accept
// the list form.
TEST(IpcContentReader, StructVariants) {
  // Fields may come in any order and unknown ones are skipped, as "x" and "ID" show; names are
  // case-sensitive. The "data" member of FileBlockFromCM is skipped as well, so the expected
  // message holds no bytes although the text gives [1,2]. A result is an object with the single
  // key "Ok" or "Err", and an empty error text still counts as an error.
  const Accept ok[] = {
      {R"({"c":{"x":1,"text":"hi"},"t":"ChatMessage"})", d::ChatMessage{"hi"}},
      {R"({"c":{"enabled":true,"name":"n"},"t":"SwitchPermission"})", d::SwitchPermission{"n", true}},
      {R"({"c":{"id":1,"file_num":2,"data":[1,2],"compressed":true,"conn_id":3},"t":"FileBlockFromCM"})",
       d::FileBlockFromCM{1, 2, {}, true, 3}},
      {R"({"c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":[1,2]}},"t":"ReadJobInitResult"})",
       d::ReadJobInitResult{1, 2, false, 3, ipc::JobResult(ipc::Bytes{1, 2})}},
      {R"({"c":{"id":1,"conn_id":2,"path":"/p","result":{"Err":""}},"t":"AllFilesResult"})",
       d::AllFilesResult{1, 2, "/p", ipc::JobResult(std::unexpect, "")}},
      {R"({"c":{"conn_id":6,"is_resume":true,"file_size":4,"last_modified":3,"file_num":2,"id":1},"t":"FileDigestFromCM"})",
       d::FileDigestFromCM{1, 2, 3, 4, true, 6}},
      {R"({"c":{"id":1,"file_num":2,"err":"e","conn_id":3,"ID":[]},"t":"FileReadError"})",
       d::FileReadError{1, 2, "e", 3}},
      {R"({"c":{"id":1,"file_num":2,"conn_id":3},"t":"FileReadDone"})", d::FileReadDone{1, 2, 3}},
  };
  expect_reads(std::begin(ok), std::end(ok));
  // A missing field is reported by name, and so is a repeated one. A result given as the bare word
  // "Ok" is refused because that variant has to carry a value. Since "ID" is not "id", the
  // FileReadDone row reports "id" as missing.
  const Reject bad[] = {
      {R"({"c":{"text":"a","text":"b"},"t":"ChatMessage"})", "duplicate field `text`"},
      // The repeat is refused before its value is looked at.
      {R"({"c":{"text":"a","text":5},"t":"ChatMessage"})", "duplicate field `text`"},
      {R"({"c":{"x":1},"t":"ChatMessage"})", "missing field `text`"},
      {R"({"c":["a"],"t":"ChatMessage"})", "invalid type: sequence, expected struct variant Data::ChatMessage"},
      {R"({"c":null,"t":"ChatMessage"})", "invalid type: null, expected struct variant Data::ChatMessage"},
      {R"({"c":{"name":"a","enabled":1},"t":"SwitchPermission"})", "invalid type: integer `1`, expected a boolean"},
      {R"({"c":{"enabled":true},"t":"SwitchPermission"})", "missing field `name`"},
      {R"({"c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":"Ok"},"t":"ReadJobInitResult"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":"ab"}},"t":"ReadJobInitResult"})",
       "invalid type: string \"ab\", expected a sequence"},
      {R"({"c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"ok":[]}},"t":"ReadJobInitResult"})",
       "unknown variant `ok`, expected `Ok` or `Err`"},
      {R"({"c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":5},"t":"ReadJobInitResult"})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":[],"Err":""}},"t":"ReadJobInitResult"})",
       "invalid value: map, expected map with a single key"},
      {R"({"c":{"id":1,"file_num":2,"last_modified":-1,"file_size":4,"is_resume":true,"conn_id":6},"t":"FileDigestFromCM"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"c":{"ID":1,"file_num":2,"conn_id":3},"t":"FileReadDone"})", "missing field `id`"},
      {R"({"c":{"id":1.0,"file_num":2,"conn_id":3},"t":"FileReadDone"})",
       "invalid type: floating point `1.0`, expected i32"},
  };
  expect_errors(std::begin(bad), std::end(bad));
}

// With this many required fields the first missing one decides the message. The text lacks two, so
// a change in the order of the checks would show up as a different name.
TEST(IpcContentReader, LoginNamesTheFirstMissingFieldInDeclarationOrder) {
  // Every field but "avatar" and "id", with an unknown member holding a list.
  const std::string c =
      R"({"is_file_transfer":true,"is_view_camera":false,"is_terminal":false,"peer_id":"p","name":"n",)"
      R"("authorized":true,"port_forward":"","keyboard":true,"clipboard":true,"audio":false,"file":true,)"
      R"("file_transfer_enabled":true,"restart":false,"recording":false,"block_input":false,)"
      R"("privacy_mode":false,"from_switch":false,"extra":[1,2]})";
  // Both "id" and "avatar" are absent here, and "id" is the one reported.
  EXPECT_EQ(read_error_text(R"({"c":)" + c + R"(,"t":"Login"})"), "missing field `id`");
  // Drops the closing brace, then appends the two fields and a new brace. They now come last,
  // which also shows that the order of the input does not matter.
  const std::string full = c.substr(0, c.size() - 1) + R"(,"id":-3,"avatar":"a"})";
  auto r = ipc::data_from_json(R"({"c":)" + full + R"(,"t":"Login"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // std::get throws if the message is of another type, so a wrong tag fails the test here.
  const auto& login = std::get<d::Login>(*r);
  // A sample of fields is enough: the number, the text and flags of both values, including two
  // that came from different parts of the input.
  EXPECT_EQ(login.id, -3);
  EXPECT_EQ(login.avatar, "a");
  EXPECT_TRUE(login.is_file_transfer);
  EXPECT_TRUE(login.file_transfer_enabled);
  EXPECT_FALSE(login.restart);
}

// This record forgives bad field values but not a bad shape, and the two tables below mark that
// border.
TEST(IpcContentReader, Socks5ServerIsLenient) {
  // A field of the wrong type or one that is absent becomes an empty string, so {"proxy":5} and {}
  // read alike. In list form the fields go by position as proxy, username, password, and a short
  // list leaves the rest empty. A null in place of the whole record is different: it means that
  // there is no proxy setting.
  const Accept ok[] = {
      {R"({"c":{"proxy":5,"username":null,"password":[1]},"t":"Socks"})", d::Socks{{{"", "", ""}}}},
      {R"({"c":{},"t":"Socks"})", d::Socks{{{"", "", ""}}}},
      {R"({"c":[],"t":"Socks"})", d::Socks{{{"", "", ""}}}},
      {R"({"c":["h:1",{"x":1}],"t":"Socks"})", d::Socks{{{"h:1", "", ""}}}},
      {R"({"c":{"password":"w","x":{"proxy":1},"proxy":"p"},"t":"Socks"})", d::Socks{{{"p", "", "w"}}}},
      {R"({"c":null,"t":"Socks"})", d::Socks{}},
      {R"({"c":[null,""],"t":"SocksWs"})", d::SocksWs{ipc::SocksWsPayload{std::nullopt, ""}}},
      {R"({"c":[["a","b","c"],"x"],"t":"SocksWs"})",
       d::SocksWs{ipc::SocksWsPayload{cfg::Socks5Server{"a", "b", "c"}, "x"}}},
      {R"({"c":null,"t":"SocksWs"})", d::SocksWs{}},
  };
  expect_reads(std::begin(ok), std::end(ok));
  // A fourth list element, a repeated field and a plain string are still errors. The repeat is
  // refused even though its first value, 1, would by itself have turned into an empty string.
  // Inside SocksWs the second element is an ordinary string and gets no leniency.
  const Reject bad[] = {
      {R"({"c":["a","b","c","d"],"t":"Socks"})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"c":{"proxy":1,"proxy":"p"},"t":"Socks"})", "duplicate field `proxy`"},
      {R"({"c":"p","t":"Socks"})", "invalid type: string \"p\", expected struct Socks5Server"},
      {R"({"c":[null,5],"t":"SocksWs"})", "invalid type: integer `5`, expected a string"},
      {R"({"c":[null],"t":"SocksWs"})", "invalid length 1, expected a tuple of size 2"},
      {R"({"c":[true,""],"t":"SocksWs"})", "invalid type: boolean `true`, expected struct Socks5Server"},
  };
  expect_errors(std::begin(bad), std::end(bad));
}

// ------------------------------------------------------------ SyncConfig

std::string sync(const std::string& pair) { return R"({"c":)" + pair + R"(,"t":"SyncConfig"})"; }

// Reads one pair of records and can also hand out how many fields were replaced by defaults. On
// failure it records a test failure and returns an empty pair, so the caller's checks still run
// without touching a missing value.
ipc::ConfigPair read_pair(const std::string& pair, std::size_t* defaulted = nullptr) {
  ipc::ReadReport report;
  auto r = ipc::data_from_json(sync(pair), report);
  EXPECT_TRUE(r.has_value()) << pair << " -> " << (r ? "" : r.error().message);
  // Written before the early return, so the caller's counter is set even when the read failed.
  if (defaulted) *defaulted = report.defaulted_fields;
  if (!r) return {};
  const auto& s = std::get<d::SyncConfig>(*r);
  EXPECT_TRUE(s.value.has_value());
  // The optional is tested again because the expectation above does not stop the function.
  return s.value ? *s.value : ipc::ConfigPair{};
}

// Both records follow the same idea as the proxy record: a bad value falls back to the field's
// default and is counted, while the message as a whole still reads.
TEST(IpcContentReader, SyncConfigReadsBothRecordsLeniently) {
  // Empty objects and empty lists are both complete input and give the same defaults.
  EXPECT_EQ(read_pair("[{},{}]"), ipc::ConfigPair{});
  EXPECT_EQ(read_pair("[[],[]]"), ipc::ConfigPair{});
  {
    // Goes to the reader directly, because read_pair treats an absent value as a failure and null
    // is meant to give just that.
    auto r = ipc::data_from_json(sync("null"));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(std::get<d::SyncConfig>(*r).value.has_value());
  }
  std::size_t defaulted = 0;
  // Each record names its seven fields. Five values do not fit, and the others are checked to show
  // that a bad neighbour does not disturb them.
  auto p = read_pair(
      R"([{"id":[1],"enc_id":"e","password":"\u0070w","salt":"s","key_pair":[[1,2],[3]],"key_confirmed":1,)"
      R"("keys_confirmed":{"k":true,"k":false,"j":true}},)"
      R"({"rendezvous_server":"rs","nat_type":1.5,"serial":4294967296,"unlock_pin":"1","trusted_devices":"td",)"
      R"("socks":{"proxy":"h"},"options":{"a":"1","b":2}}])",
      &defaulted);
  EXPECT_EQ(p.config.id, "");
  EXPECT_EQ(p.config.enc_id, "e");
  EXPECT_EQ(p.config.password, "pw");
  EXPECT_EQ(p.config.key_pair.first, (ipc::Bytes{1, 2}));
  EXPECT_EQ(p.config.key_pair.second, (ipc::Bytes{3}));
  EXPECT_FALSE(p.config.key_confirmed);
  // The repeated key keeps its last value: "k" is true first and false at the end.
  EXPECT_EQ(p.config.keys_confirmed, (std::map<std::string, bool>{{"k", false}, {"j", true}}));
  EXPECT_EQ(p.config2.rendezvous_server, "rs");
  EXPECT_EQ(p.config2.nat_type, 0);
  // 4294967296 is 2 to the power of 32 and does not fit the field, so it falls back to 0 and is
  // not cut down to its low bits.
  EXPECT_EQ(p.config2.serial, 0);
  ASSERT_TRUE(p.config2.socks.has_value());
  // The two fields absent from the inner record are empty strings, and they do not add to the
  // count of defaulted fields.
  EXPECT_EQ(*p.config2.socks, (cfg::Socks5Server{"h", "", ""}));
  EXPECT_TRUE(p.config2.options.empty());  // one bad value empties the map
  EXPECT_EQ(defaulted, 5u);                // id, key_confirmed, nat_type, serial, options

  auto q = read_pair(R"([{"key_pair":[[1],[2],[3]],"key_confirmed":null},{"socks":null}])");
  // Three keys where a pair is expected count as a bad value, so both halves are emptied and
  // neither keeps [1] or [2].
  EXPECT_TRUE(q.config.key_pair.first.empty() && q.config.key_pair.second.empty());
  // Null is a regular way to say that there is no proxy here, as it is for a Socks message.
  EXPECT_FALSE(q.config2.socks.has_value());
  // The list form by position; a short list leaves the tail empty.
  auto a = read_pair(R"([["1","e","p","s",[[9],[8]],true,{"x":true}],["rs",3,4,"u","t",["h","u","p"],{"o":"v"}]])");
  // Position decides the field: the first list runs id, enc_id, password, salt, key_pair,
  // key_confirmed, keys_confirmed, so moving a field in the record would change how such lists are
  // read.
  EXPECT_EQ(a.config.id, "1");
  EXPECT_EQ(a.config.key_pair.first, (ipc::Bytes{9}));
  EXPECT_TRUE(a.config.key_confirmed);
  // The second list runs rendezvous_server, nat_type, serial, unlock_pin, trusted_devices, socks,
  // options, so 4 is the serial and 3 the nat_type.
  EXPECT_EQ(a.config2.serial, 4);
  ASSERT_TRUE(a.config2.socks.has_value());
  EXPECT_EQ(*a.config2.socks, (cfg::Socks5Server{"h", "u", "p"}));
  EXPECT_EQ(a.config2.options.count("o"), 1u);
  // Lists of one and two elements are accepted, whereas one element too many is an error, as the
  // SyncConfig error table shows.
  auto b = read_pair(R"([["1"],["rs",3]])");
  EXPECT_EQ(b.config.id, "1");
  EXPECT_EQ(b.config2.nat_type, 3);
  EXPECT_FALSE(b.config2.socks.has_value());
  // Unlisted names, also repeated, are skipped.
  auto u = read_pair(R"([{"zz":1,"zz":2,"salt":"s"},{"zz":[],"zz":{}}])");
  // The repeated "zz" gives no error: duplicates are refused for known fields only.
  EXPECT_EQ(u.config.salt, "s");
}

// Leniency covers the value of a plain field. The outer pair, the kind of each record, repeated
// fields and the inner proxy record are still checked strictly.
TEST(IpcContentReader, SyncConfigErrors) {
  // "serial" is refused as a repeat although its first value "x" alone would have been defaulted.
  // A wrong kind for "socks" is an error in both the object and the list form, unlike a wrong kind
  // for "id" or "options". The list with eight elements fails on its length, not on the numbers in
  // it.
  const Reject bad[] = {
      {R"({"c":{},"t":"SyncConfig"})", "invalid type: map, expected a tuple of size 2"},
      {R"({"c":[],"t":"SyncConfig"})", "invalid length 0, expected a tuple of size 2"},
      {R"({"c":[{}],"t":"SyncConfig"})", "invalid length 1, expected a tuple of size 2"},
      {R"({"c":[{},{},{}],"t":"SyncConfig"})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"c":[5,{}],"t":"SyncConfig"})", "invalid type: integer `5`, expected struct Config"},
      {R"({"c":[{},"x"],"t":"SyncConfig"})", "invalid type: string \"x\", expected struct Config2"},
      {R"({"c":[[1,2,3,4,5,6,7,8],{}],"t":"SyncConfig"})", "invalid length 8, expected 7 elements in sequence"},
      {R"({"c":[{},{"serial":"x","serial":1}],"t":"SyncConfig"})", "duplicate field `serial`"},
      {R"({"c":[{"id":"a","id":"a"},{}],"t":"SyncConfig"})", "duplicate field `id`"},
      {R"({"c":[{},{"socks":"x"}],"t":"SyncConfig"})", "invalid type: string \"x\", expected struct Socks5Server"},
      {R"({"c":[{},["",0,0,"","",5,{}]],"t":"SyncConfig"})", "invalid type: integer `5`, expected struct Socks5Server"},
      {R"({"c":[{},{"socks":["a","b","c","d"]}],"t":"SyncConfig"})",
       "invalid length 4, expected 3 elements in sequence"},
  };
  expect_errors(std::begin(bad), std::end(bad));
}

// ------------------------------------------------------------ reserve caps

std::string list_of(std::size_t n, const char* elem) {
  // Builds the text of a list with n equal elements: 3 and "7" give [7,7,7], and 0 gives an empty
  // list.
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + elem;
  return s + "]";
}

// Capacity is the visible trace of how much was reserved. These checks rest on a reserve giving
// exactly the requested capacity and on later growth overshooting the count.
TEST(IpcContentReader, ReservationFollowsTheCountUpToTheCaps) {
  // Below a cap exactly the count is reserved; above it only the cap, and the
  // list grows from there as elements arrive (so its capacity is not the count).
  auto raw = [](std::size_t n) {
    // The content stands before the tag, so the list is buffered and its length is known when the
    // bytes are reserved.
    auto r = ipc::data_from_json(R"({"c":)" + list_of(n, "7") + R"(,"t":"RawMessage"})");
    EXPECT_TRUE(r.has_value());
    const auto& v = std::get<d::RawMessage>(*r).value;
    EXPECT_EQ(v.size(), n);
    return v.capacity();
  };
  EXPECT_EQ(raw(1000), 1000u);
  // 1049576 elements are 1000 more than the cap of 1048576. The vector has to grow past its
  // reservation, and the capacity it reaches that way differs from the count.
  EXPECT_NE(raw(1048576 + 1000), 1048576u + 1000u);

  // The elements here are byte lists themselves, and their cap is lower, at 32768 entries. Empty
  // elements keep the text small.
  auto devices = [](std::size_t n) {
    auto r = ipc::data_from_json(R"({"c":)" + list_of(n, "[]") + R"(,"t":"RemoveTrustedDevices"})");
    EXPECT_TRUE(r.has_value());
    const auto& v = std::get<d::RemoveTrustedDevices>(*r).value;
    EXPECT_EQ(v.size(), n);
    return v.capacity();
  };
  EXPECT_EQ(devices(100), 100u);
  EXPECT_NE(devices(32768 + 10), 32768u + 10u);

  // The outer tag comes first, so the buffering happens in the nested union, whose own content
  // stands before its tag.
  auto block = [](std::size_t n) {
    auto r = ipc::data_from_json(R"({"t":"FS","c":{"c":{"id":1,"file_num":2,"compressed":false,"data":)" +
                                 list_of(n, "1") + R"(},"t":"WriteBlock"}})");
    EXPECT_TRUE(r.has_value()) << r.error().message;
    const auto& w = std::get<ipc::fs_job::WriteBlock>(std::get<d::FS>(*r).value);
    EXPECT_EQ(w.data.size(), n);
    return w.data.capacity();
  };
  // 4000 is reserved exactly and 5000 is not, so the cap for this field lies between the two and
  // is far lower than the one for RawMessage.
  EXPECT_EQ(block(4000), 4000u);
  EXPECT_NE(block(5000), 5000u);

  // The mirror image of the block case: the outer content is buffered and the nested union inside
  // it has its tag first. Each element is a pair of name and number.
  auto files = [](std::size_t n) {
    auto r = ipc::data_from_json(R"({"c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":)" +
                                 list_of(n, R"(["f",1])") +
                                 R"(,"overwrite_detection":false,"total_size":0,"conn_id":0}},"t":"FS"})");
    EXPECT_TRUE(r.has_value()) << r.error().message;
    const auto& w = std::get<ipc::fs_job::NewWrite>(std::get<d::FS>(*r).value);
    EXPECT_EQ(w.files.size(), n);
    return w.files.capacity();
  };
  EXPECT_EQ(files(10), 10u);
  // Five more than 32768, the same cap that the device list has.
  EXPECT_NE(files(32768 + 5), 32768u + 5u);
}

}  // namespace

namespace {

// A nested union held in the tree of a content-first message.
std::string in_tree(const char* variant, const char* union_value) {
  // For "Mouse" and "5" this gives {"c":5,"t":"Mouse"}. The value is inserted as it is, so it has
  // to be valid JSON by itself.
  return std::string(R"({"c":)") + union_value + R"(,"t":")" + variant + "\"}";
}

// One nested value together with either the error it must give or the message it must read as.
struct NestedCase {
  const char* variant;
  const char* value;
  const char* error;  // nullptr: reads as `expected`
  // Has to be given in rows with an error too, but is not compared there.
  ipc::Data expected;
};

// The outer content is buffered in each row, so the nested union is read from the tree and not
// from the text. That holds whichever order its own two members have.
TEST(IpcContentReader, NestedUnionsFromTheTree) {
  namespace m = ipc::mouse;
  namespace f = ipc::fs_job;
  // Shared results for the rows that spell the same message in different ways.
  const ipc::Data move = d::Mouse{m::MoveTo{10, 20}};
  const ipc::Data refresh = d::Mouse{m::Refresh{}};
  const ipc::Data cancel = d::FS{f::CancelWrite{5}};
  // Filler for the error rows; the loop moves on before it would look at it.
  const ipc::Data none = d::Empty{};
  // A union may be an object or a pair, and in a pair the variant may be an index: [0,[10,20]] is
  // MoveTo. An index equal to the variant count is refused, as 8 is for DataMouse, 11 for the
  // portable service and 18 for FS. A unit variant may leave out its content or give null, but not
  // {}. Coordinates are floats: 16777217 rounds to 16777216 because a float holds 24 significant
  // bits, and 1e40 becomes infinity. A Layout key must be one character, which may take several
  // bytes.
  const NestedCase cases[] = {
      {"Mouse", R"({"t":"MoveTo","c":[10,20]})", nullptr, move},
      {"Mouse", R"({"c":[10,20],"t":"MoveTo"})", nullptr, move},
      {"Mouse", R"(["MoveTo",[10,20]])", nullptr, move},
      {"Mouse", R"([0,[10,20]])", nullptr, move},
      {"Mouse", R"([8,[1,2]])", "invalid value: integer `8`, expected variant index 0 <= i < 8", none},
      {"Mouse", R"([-1,[1,2]])", "invalid type: integer `-1`, expected variant identifier", none},
      {"Mouse", R"([1.0,[1,2]])", "invalid type: floating point `1.0`, expected variant identifier", none},
      {"Mouse", R"({"t":"Refresh"})", nullptr, refresh},
      {"Mouse", R"({"t":"Refresh","c":null})", nullptr, refresh},
      {"Mouse", R"({"t":{"Refresh":null}})", nullptr, refresh},
      {"Mouse", R"({"t":{"Refresh":{}}})", nullptr, refresh},
      {"Mouse", R"({"x":1,"t":"Refresh"})", nullptr, refresh},
      {"Mouse", R"({"t":"Refresh","c":{}})", "invalid type: map, expected unit variant DataMouse::Refresh", none},
      {"Mouse", R"(["Refresh"])", "invalid length 1, expected adjacently tagged enum DataMouse", none},
      {"Mouse", R"([])", "invalid length 0, expected adjacently tagged enum DataMouse", none},
      {"Mouse", R"(["Refresh",null,1])", "invalid length 3, expected 2 elements in sequence", none},
      {"Mouse", R"({"t":{"Refresh":0}})", "invalid type: integer `0`, expected unit", none},
      {"Mouse", R"({"t":{}})", "invalid value: map, expected map with a single key", none},
      {"Mouse", R"({"t":{"Refresh":null,"Up":null}})", "invalid value: map, expected map with a single key", none},
      {"Mouse", R"({"t":7})", "invalid type: integer `7`, expected string or map", none},
      {"Mouse", R"({"t":"MoveTo"})", "missing field `c`", none},
      {"Mouse", R"({"c":[1,2]})", "missing field `t`", none},
      {"Mouse", R"({})", "missing field `t`", none},
      {"Mouse", R"({"t":"Up","t":"Down"})", "duplicate field `t`", none},
      {"Mouse", R"({"t":"Up","c":"Left","c":"Right"})", "duplicate field `c`", none},
      {"Mouse", R"({"c":"Left","c":"Right","t":"Up"})", "duplicate field `c`", none},
      {"Mouse", R"({"c":"Left","t":"Up","t":"Up"})", "duplicate field `t`", none},
      {"Mouse", R"({"t":"MoveTo","c":[1]})",
       "invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements", none},
      {"Mouse", R"({"t":"MoveTo","c":[1,2,3]})", "invalid length 3, expected 2 elements in sequence", none},
      {"Mouse", R"({"t":"MoveRelative","c":5})",
       "invalid type: integer `5`, expected tuple variant DataMouse::MoveRelative", none},
      {"Mouse", R"({"t":"Click","c":{"Left":null}})", nullptr, d::Mouse{m::Click{ipc::MouseButton::Left}}},
      {"Mouse", R"({"t":"Click","c":0})", "invalid type: integer `0`, expected string or map", none},
      {"Mouse", "5", "invalid type: integer `5`, expected adjacently tagged enum DataMouse", none},
      {"DataPortableService", R"({"t":"ConnCount"})", nullptr, d::DataPortableService{ipc::portable::ConnCount{}}},
      {"DataPortableService", R"({"t":"ConnCount","c":null})", nullptr,
       d::DataPortableService{ipc::portable::ConnCount{}}},
      {"DataPortableService", R"({"t":"ConnCount","c":3})", nullptr,
       d::DataPortableService{ipc::portable::ConnCount{3u}}},
      {"DataPortableService", R"({"t":"AuthResult","c":1})", "invalid type: integer `1`, expected a boolean", none},
      {"DataPortableService", R"({"c":[[1,2],-5,"",7,true,false],"t":"Mouse"})", nullptr,
       d::DataPortableService{ipc::portable::Mouse{{1, 2}, -5, "", 7, true, false}}},
      {"DataPortableService", R"({"t":"Mouse","c":[[1,2],-5,"",7,true]})",
       "invalid length 5, expected a tuple of size 6", none},
      {"DataPortableService", R"([11,null])", "invalid value: integer `11`, expected variant index 0 <= i < 11", none},
      {"Control", R"({"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}})", nullptr,
       d::Control{ipc::control::Resolution{0, 1919, 0, 1079}}},
      {"Control", R"({"t":"Resolution","c":[0,1919,0,1079]})",
       "invalid type: sequence, expected struct variant DataControl::Resolution", none},
      {"Control", R"({"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0}})", "missing field `maxy`", none},
      {"Control", R"([1,{}])", "invalid value: integer `1`, expected variant index 0 <= i < 1", none},
      {"Keyboard", R"({"t":"KeyDown","c":"F1"})", nullptr, d::Keyboard{ipc::keyboard::KeyDown{ipc::NamedKey::F1}}},
      {"Keyboard", R"({"t":"KeyDown","c":{"F12":{}}})", nullptr,
       d::Keyboard{ipc::keyboard::KeyDown{ipc::NamedKey::F12}}},
      {"Keyboard", R"({"t":"KeyUp","c":{"Layout":"\u00e9"}})", nullptr,
       d::Keyboard{ipc::keyboard::KeyUp{ipc::KeyLayout{U'\u00e9'}}}},
      {"Keyboard", R"({"t":"KeyUp","c":{"Layout":"ab"}})", "invalid value: string \"ab\", expected a character", none},
      {"Keyboard", R"({"t":"KeyUp","c":{"Layout":""}})", "invalid value: string \"\", expected a character", none},
      {"Keyboard", R"({"t":"KeyUp","c":{"Layout":1}})", "invalid type: integer `1`, expected a character", none},
      {"Keyboard", R"({"t":"KeyUp","c":"Layout"})", "invalid type: unit variant, expected newtype variant", none},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":65535}})", nullptr,
       d::Keyboard{ipc::keyboard::KeyUp{ipc::KeyRaw{65535}}}},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":65536}})", "invalid value: integer `65536`, expected u16", none},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":-1}})", "invalid value: integer `-1`, expected u16", none},
      {"Keyboard", R"({"t":"KeyUp","c":{"F1":1}})", "invalid type: integer `1`, expected unit", none},
      {"Keyboard", R"({"c":"x","t":"Sequence"})", nullptr, d::Keyboard{ipc::keyboard::Sequence{"x"}}},
      {"KeyboardResponse", R"({"t":"GetKeyState","c":true})", nullptr,
       d::KeyboardResponse{ipc::keyboard_response::GetKeyState{true}}},
      {"KeyboardResponse", R"({"t":"GetKeyState"})", "missing field `c`", none},
      {"FS", R"({"t":"CancelWrite","c":{"id":5}})", nullptr, cancel},
      {"FS", R"({"z":[],"c":{"id":5},"y":{},"t":"CancelWrite"})", nullptr, cancel},
      {"FS", R"(["CancelWrite",{"id":5}])", nullptr, cancel},
      {"FS", R"([6,{"id":5}])", nullptr, cancel},
      {"FS", R"([18,{}])", "invalid value: integer `18`, expected variant index 0 <= i < 18", none},
      {"FS", R"([{"CancelRead":null},{}])", "invalid type: map, expected variant identifier", none},
      {"FS", R"(["CancelWrite",{"id":5},1])", "invalid length 3, expected 2 elements in sequence", none},
      {"FS", R"({"t":{"WriteDone":{}},"c":{"id":1,"file_num":2}})", nullptr, d::FS{f::WriteDone{1, 2}}},
      {"FS", R"({"t":{"WriteDone":1},"c":{"id":1,"file_num":2}})", "invalid type: integer `1`, expected unit", none},
      {"FS", R"({"t":3,"c":{}})", "invalid type: integer `3`, expected string or map", none},
      {"FS", R"({"t":"CancelWrite","c":null})", "invalid type: null, expected struct variant FS::CancelWrite", none},
      {"FS", R"({"t":"NewWrite","c":{"id":1}})", "missing field `path`", none},
      {"FS", R"({"t":"CancelWrite","c":{"id":5,"id":5}})", "duplicate field `id`", none},
      {"FS", R"({"t":"CancelWrite","c":{"id":-2147483649}})", "invalid value: integer `-2147483649`, expected i32",
       none},
      {"FS", R"({"t":"CheckDigest","c":{"id":1,"file_num":1,"file_size":-1}})",
       "invalid value: integer `-1`, expected u64", none},
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"abc","compressed":"true"}})",
       "invalid type: string \"true\", expected a boolean", none},
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"abc","compressed":false}})", nullptr,
       d::FS{f::WriteBlock{1, 2, {97, 98, 99}, false}}},
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":5,"compressed":false}})",
       "invalid type: integer `5`, expected byte array", none},
      {"FS", R"({"t":"SendConfirm","c":[]})", nullptr, d::FS{f::SendConfirm{}}},
      {"FS",
       R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":["a"],"overwrite_detection":false,"total_size":0,"conn_id":0}})",
       "invalid type: string \"a\", expected a tuple of size 2", none},
      {"FS",
       R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[[]],"overwrite_detection":false,"total_size":0,"conn_id":0}})",
       "invalid length 0, expected a tuple of size 2", none},
      {"FS",
       R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[[1,1]],"overwrite_detection":false,"total_size":0,"conn_id":0}})",
       "invalid type: integer `1`, expected a string", none},
      {"Whiteboard", R"(["p",{"c":[1,2,3,4,""],"t":"Exit"}])",
       "invalid type: sequence, expected unit variant CustomEvent::Exit", none},
      {"Whiteboard", R"(["p",[0,{"x":16777217,"y":1e40,"argb":0,"btns":0,"text":""}]])", nullptr,
       d::Whiteboard{"p", ipc::custom_event::Cursor{ipc::Cursor{16777216.0f, INFINITY, 0, 0, ""}}}},
      {"Whiteboard", R"(["p",["Cursor",{"x":1,"y":2,"argb":3,"btns":4,"text":"","y":5}]])", "duplicate field `y`",
       none},
      {"Whiteboard", R"(["p",["Cursor",{"x":1,"y":2,"btns":4,"text":"","q":[1]}]])", "missing field `argb`", none},
      {"Whiteboard", R"(["p",["Cursor",{"x":1,"y":2,"argb":-1,"btns":4,"text":""}]])",
       "invalid value: integer `-1`, expected u32", none},
      {"Whiteboard", R"(["p",["Cursor",[-1e40,2,3,2147483648,""]]])",
       "invalid value: integer `2147483648`, expected i32", none},
  };
  // Takes both kinds of row through one loop, so related accepted and refused spellings can stand
  // next to each other in the table.
  for (const auto& c : cases) {
    const std::string text = in_tree(c.variant, c.value);
    if (c.error) {
      // The error is compared without its position, which has a test of its own.
      EXPECT_EQ(read_error_text(text), c.error) << text;
      continue;
    }
    auto r = ipc::data_from_json(text);
    // Fatal here means the whole test ends, so the rows after a failed read are not tried.
    ASSERT_TRUE(r.has_value()) << text << " -> " << r.error().message;
    EXPECT_EQ(*r, c.expected) << text;
  }
}

}  // namespace
