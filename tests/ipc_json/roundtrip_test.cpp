// Every value of the schema written and read back equal: all 60 message
// variants, the 18 file jobs, the 32 nested-union variants, every key and
// mouse button, both result arms, boundary numbers and awkward texts; in
// every envelope form the writer can produce, with whitespace and unknown
// members inserted.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "src/ipc/data.hpp"
#include "src/ipc/data_names.hpp"
#include "src/ipc/data_write.hpp"

namespace ipc = libquillmar::ipc;
namespace d = libquillmar::ipc::data;
namespace fsj = libquillmar::ipc::fs_job;
namespace cfg = zeb_common::config;

namespace {

constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Holds what a JSON string writer and reader can trip over: a quote, a backslash, a slash, control
// characters, DEL, and UTF-8 sequences of two and four bytes. The space before "end" is needed: a
// \x escape takes all hex digits that follow, so without it the "e" would join \x80.
const std::string kAwkward = "q\"b\\s/\x01\x1f\x7f\t\n\xC3\xA9\xF0\x9F\x98\x80 end";

// One entry at least for each job type, and a second for NewWrite, WriteBlock and SendConfirm so
// that their lists are tried both filled and empty. The block bytes 127, 128 and 255 would show a
// reader that treats bytes as signed.
std::vector<ipc::FS> all_fs_jobs() {
  return {
      fsj::ReadEmptyDirs{"/tmp/" + kAwkward, true},
      fsj::ReadDir{"/", false},
      fsj::RemoveDir{"/x", -1, true},
      fsj::RemoveFile{"/x/y", kI32Min, kI32Max},
      fsj::CreateDir{"", 0},
      fsj::NewWrite{"/w", 7, 1, {{"a.txt", 12}, {kAwkward, kU64Max}}, true, kU64Max, -3},
      fsj::NewWrite{"/w", 7, 1, {}, false, 0, 0},
      fsj::CancelWrite{kI32Max},
      fsj::WriteBlock{1, 2, {0, 1, 127, 128, 255}, true},
      fsj::WriteBlock{1, 2, {}, false},
      fsj::WriteDone{3, 4},
      fsj::WriteError{3, 4, kAwkward},
      fsj::WriteOffset{3, 4, 4294967295u},
      fsj::CheckDigest{5, 6, 1ull << 40, kU64Max, true, false},
      fsj::SendConfirm{{8, 1, 16, 0}},
      fsj::SendConfirm{{}},
      fsj::Rename{2, "/tmp/a", "b"},
      fsj::ReadFile{"/r", 1, 2, true, 3, true},
      fsj::CancelRead{-9, 9},
      fsj::SendConfirmForRead{1, 2, true, 77, 3},
      fsj::ReadAllFiles{"/all", 1, false, 2},
  };
}

// The sample table that the tests below share. Messages with an optional payload appear both with
// and without it, as absent must not read back as empty or zero. Put in only values that survive
// the trip unchanged, because the round-trip test compares them directly with what it reads; the
// exceptions have their own test at the end.
std::vector<ipc::Data> all_messages() {
  std::vector<ipc::Data> v;
  // The fields are filled by position. The flags after "8080" alternate between false and true, so
  // a writer or reader that swaps two neighbours gives an unequal value.
  d::Login login{-5, true, false, true, "peer", kAwkward, "", true, "8080", false, true, false, true, false, true,
                 false, true, false, true};
  v.push_back(login);
  v.push_back(d::ChatMessage{kAwkward});
  v.push_back(d::SwitchPermission{"file", true});
  v.push_back(d::SystemInfo{"info"});
  v.push_back(d::SystemInfo{});
  v.push_back(d::ClickTime{std::numeric_limits<std::int64_t>::min()});
  v.push_back(d::MouseMoveTime{std::numeric_limits<std::int64_t>::max()});
  v.push_back(d::Authorize{});
  v.push_back(d::Close{});
  v.push_back(d::UserSid{4294967295u});
  v.push_back(d::UserSid{});
  v.push_back(d::OnlineStatus{{{-1, false}}});
  v.push_back(d::OnlineStatus{});
  v.push_back(d::Config{"name", "value"});
  v.push_back(d::Config{"", std::nullopt});
  v.push_back(d::Options{{{{"a", "1"}, {kAwkward, ""}}}});
  v.push_back(d::Options{std::map<std::string, std::string>{}});
  v.push_back(d::Options{});
  v.push_back(d::NatType{kI32Min});
  v.push_back(d::NatType{});
  v.push_back(d::ConfirmedKey{{{{1, 2, 3}, {}}}});
  v.push_back(d::ConfirmedKey{});
  v.push_back(d::RawMessage{{0, 255, 10}});
  v.push_back(d::Socks{{{"h:1", "u", kAwkward}}});
  v.push_back(d::Socks{});
  for (const auto& f : all_fs_jobs()) v.push_back(d::FS{f});
  v.push_back(d::Test{});
  {
    cfg::Config c;
    c.id = "123";
    c.enc_id = kAwkward;
    c.password = "p";
    c.salt = "s";
    c.key_pair = {std::vector<std::uint8_t>(64, 7), std::vector<std::uint8_t>(32, 200)};
    c.key_confirmed = true;
    c.keys_confirmed = {{"a", true}, {"b", false}};
    cfg::Config2 c2;
    c2.rendezvous_server = "rs.example.net";
    c2.nat_type = kI32Min;
    c2.serial = kI32Max;
    c2.unlock_pin = "1234";
    c2.trusted_devices = "td";
    c2.socks = cfg::Socks5Server{"127.0.0.1:1080", "", ""};
    c2.options = {{"x", "Y"}, {kAwkward, kAwkward}};
    v.push_back(d::SyncConfig{ipc::ConfigPair{c, c2}});
    // Three different cases: a filled pair, a pair of default configurations, and no pair at all.
    v.push_back(d::SyncConfig{ipc::ConfigPair{}});
    v.push_back(d::SyncConfig{});
  }
  v.push_back(d::ClipboardFileEnabled{true});
  for (auto s : {ipc::PrivacyModeState::OffSucceeded, ipc::PrivacyModeState::OffByPeer,
                 ipc::PrivacyModeState::OffUnknown}) {
    v.push_back(d::PrivacyModeState{-2, s, kAwkward});
  }
  v.push_back(d::TestRendezvousServer{});
  v.push_back(d::Deployed{});
  v.push_back(d::Keyboard{ipc::keyboard::Sequence{kAwkward}});
  // Counting up and casting needs the NamedKey values to run from 0 without gaps; the same holds
  // for the mouse buttons below.
  for (std::size_t k = 0; k < ipc::kNamedKeyCount; ++k) {
    v.push_back(d::Keyboard{ipc::keyboard::KeyDown{static_cast<ipc::NamedKey>(k)}});
  }
  for (char32_t ch : {U'a', U'"', U'\\', U'\x01', U'\u00e9', U'\U0001F600'}) {
    v.push_back(d::Keyboard{ipc::keyboard::KeyUp{ipc::KeyLayout{ch}}});
  }
  v.push_back(d::Keyboard{ipc::keyboard::KeyClick{ipc::KeyRaw{0}}});
  v.push_back(d::Keyboard{ipc::keyboard::GetKeyState{ipc::KeyRaw{65535}}});
  v.push_back(d::KeyboardResponse{ipc::keyboard_response::GetKeyState{true}});
  v.push_back(d::Mouse{ipc::mouse::MoveTo{kI32Min, kI32Max}});
  v.push_back(d::Mouse{ipc::mouse::MoveRelative{-1, 1}});
  for (std::size_t b = 0; b < ipc::kMouseButtonCount; ++b) {
    v.push_back(d::Mouse{ipc::mouse::Click{static_cast<ipc::MouseButton>(b)}});
  }
  v.push_back(d::Mouse{ipc::mouse::Down{ipc::MouseButton::Left}});
  v.push_back(d::Mouse{ipc::mouse::Up{ipc::MouseButton::ScrollRight}});
  v.push_back(d::Mouse{ipc::mouse::ScrollX{-120}});
  v.push_back(d::Mouse{ipc::mouse::ScrollY{120}});
  v.push_back(d::Mouse{ipc::mouse::Refresh{}});
  v.push_back(d::Control{ipc::control::Resolution{0, 1919, -1080, 1079}});
  v.push_back(d::Theme{"dark"});
  v.push_back(d::Language{""});
  v.push_back(d::Empty{});
  v.push_back(d::Disconnected{});
  // The vector is a temporary, but the range-based loop keeps it alive until its end, so the
  // reference `p` stays valid.
  for (const ipc::DataPortableService& p : std::vector<ipc::DataPortableService>{
           ipc::portable::Ping{}, ipc::portable::Pong{}, ipc::portable::AuthToken{kAwkward},
           ipc::portable::AuthResult{true}, ipc::portable::ConnCount{kU64Max}, ipc::portable::ConnCount{},
           ipc::portable::Mouse{{1, 2}, -3, "m", 4294967295u, true, false}, ipc::portable::Pointer{{}, -5},
           ipc::portable::Key{{9, 8}}, ipc::portable::RequestStart{}, ipc::portable::WillClose{},
           ipc::portable::CmShowElevation{false}}) {
    v.push_back(d::DataPortableService{p});
  }
  v.push_back(d::SwitchSidesRequest{"req"});
  v.push_back(d::SwitchSidesUuid{"a", "b", ipc::SwitchSidesUuidMode::Check, std::nullopt});
  // Together with the entry above, this covers both an absent and a present last member.
  v.push_back(d::SwitchSidesUuid{"", kAwkward, ipc::SwitchSidesUuidMode::Consume, true});
  v.push_back(d::SwitchSidesBack{});
  v.push_back(d::UrlLink{"https://example.net/a?b=c"});
  v.push_back(d::VoiceCallIncoming{});
  v.push_back(d::StartVoiceCall{});
  v.push_back(d::VoiceCallResponse{false});
  v.push_back(d::CloseVoiceCall{"bye"});
  v.push_back(d::FileTransferLog{{"k", kAwkward}});
  v.push_back(d::CmErr{"err"});
  // Both arms of the result: bytes on success, and with std::unexpect a text on failure.
  v.push_back(d::ReadJobInitResult{1, 2, true, 3, ipc::JobResult(ipc::Bytes{1, 2, 3})});
  v.push_back(d::ReadJobInitResult{1, 2, false, 3, ipc::JobResult(std::unexpect, kAwkward)});
  // The block is left empty on purpose: its bytes are not written, so a filled one would read back
  // unequal.
  v.push_back(d::FileBlockFromCM{1, 2, {}, true, 4});
  v.push_back(d::FileReadDone{kI32Min, 0, kI32Max});
  v.push_back(d::FileReadError{1, 2, "denied", 0});
  v.push_back(d::FileDigestFromCM{1, 2, 900, kU64Max, true, 5});
  // Empty bytes and an empty error text are still different results, so the arm must be recognised
  // even when its content is empty.
  v.push_back(d::AllFilesResult{1, 2, "/p", ipc::JobResult(ipc::Bytes{})});
  v.push_back(d::AllFilesResult{1, 2, "/p", ipc::JobResult(std::unexpect, "")});
  v.push_back(d::CheckHwcodec{});
  v.push_back(d::VideoConnCount{0u});
  v.push_back(d::VideoConnCount{});
  v.push_back(d::WaylandScreencastRestoreToken{{"", "token"}});
  v.push_back(d::HwCodecConfig{"{\"a\":1}"});
  v.push_back(d::HwCodecConfig{});
  v.push_back(d::RemoveTrustedDevices{{{1, 2}, {}, {255}}});
  v.push_back(d::RemoveTrustedDevices{{}});
  v.push_back(d::ClearTrustedDevices{});
  v.push_back(d::InstallOption{{{"k", "v"}}});
  v.push_back(d::InstallOption{});
  v.push_back(d::ControllingSessionCount{kU64Max});
  v.push_back(d::SocksWs{ipc::SocksWsPayload{cfg::Socks5Server{"p", "u", "w"}, "x"}});
  v.push_back(d::SocksWs{ipc::SocksWsPayload{std::nullopt, ""}});
  v.push_back(d::SocksWs{});
  v.push_back(d::HasNoActiveConns{true});
  v.push_back(d::HasNoActiveConns{});
  // Edge values of a 32-bit float: both zeros, the largest finite value, the smallest subnormal
  // (1e-45) and the smallest normal one (1.17549435e-38), and 0.1, which has no exact binary form.
  // 16777217 is 2^24 + 1 and is already rounded to 16777216 in the literal. Each also goes in
  // negated as the second coordinate. Infinity must stay out, since it is written as null and
  // cannot be read back.
  for (float f : {0.0f, -0.0f, 10.5f, -2.0f, 3.4028235e38f, 1e-45f, 1.17549435e-38f, 0.1f, 16777217.0f}) {
    v.push_back(d::Whiteboard{"pen", ipc::custom_event::Cursor{ipc::Cursor{f, -f, 4278190335u, kI32Min, kAwkward}}});
  }
  v.push_back(d::Whiteboard{"pen", ipc::custom_event::Clear{}});
  v.push_back(d::Whiteboard{"", ipc::custom_event::Exit{}});
  v.push_back(d::ControlPermissionsRemoteModify{false});
  v.push_back(d::ControlPermissionsRemoteModify{});
  return v;
}

// Whitespace after every structural character outside strings.
std::string spaced(const std::string& s) {
  // Expects well-formed JSON. {"a":1} gets a space and newline in front, tab, space and newline
  // after the brace, the colon and the closing brace, and space, CR and LF after the closing quote
  // of "a". Numbers and literals are copied as they are, because a space inside them would break
  // the text.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    out += c;
    if (in_string) {
      // The character after a backslash is copied along with it, so the quote in \" does not end
      // the string and no whitespace gets into the text.
      if (c == '\\') {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
        out += " \r\n";
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[' || c == ',' || c == ':' || c == '}' || c == ']') {
      out += "\t \n";
    }
  }
  return " \n" + out;
}

// Checks the sample table itself, so that the round-trip test cannot pass merely because a case
// was dropped. Sets of variant indices are collected, which means that repeated samples do not
// count twice. When the schema gains a variant, both the table and the expected number here must
// grow.
TEST(IpcJsonRoundTrip, TableCoversEverything) {
  std::set<std::size_t> data, fs, keys, buttons;
  // The first number names the union and the second the alternative in it; without the first,
  // alternative 0 of Keyboard and of Mouse would merge into one entry.
  std::set<std::pair<int, std::size_t>> unions;
  bool ok = false, err = false;
  for (const auto& m : all_messages()) {
    data.insert(m.index());
    if (auto* f = std::get_if<d::FS>(&m)) fs.insert(f->value.index());
    if (auto* k = std::get_if<d::Keyboard>(&m)) {
      unions.insert({0, k->value.index()});
      std::visit(
          [&](const auto& x) {
            // Sequence carries text and not a key, so it is left out at compile time; a plain `if`
            // would still have to compile key_index for it.
            if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, ipc::keyboard::Sequence>) {
              keys.insert(ipc::key_index(x.value));
            }
          },
          k->value);
    }
    if (auto* r = std::get_if<d::KeyboardResponse>(&m)) unions.insert({1, r->value.index()});
    if (auto* mo = std::get_if<d::Mouse>(&m)) {
      unions.insert({2, mo->value.index()});
      // Buttons are counted from Click alone, so the loop over all of them in the table must stay
      // with Click; the Down and Up samples do not help here.
      if (auto* c = std::get_if<ipc::mouse::Click>(&mo->value)) buttons.insert(static_cast<std::size_t>(c->value));
    }
    if (auto* c = std::get_if<d::Control>(&m)) unions.insert({3, c->value.index()});
    if (auto* p = std::get_if<d::DataPortableService>(&m)) unions.insert({4, p->value.index()});
    if (auto* p = std::get_if<d::PrivacyModeState>(&m)) unions.insert({5, static_cast<std::size_t>(p->state)});
    if (auto* w = std::get_if<d::Whiteboard>(&m)) unions.insert({6, w->event.index()});
    // The conditional yields one of the two flags itself, which is then set.
    if (auto* j = std::get_if<d::ReadJobInitResult>(&m)) (j->result ? ok : err) = true;
  }
  EXPECT_EQ(data.size(), 60u);
  EXPECT_EQ(fs.size(), 18u);
  // The sum over the seven unions: 5 for Keyboard, 1 for KeyboardResponse, 8 for Mouse, 1 for
  // Control, 11 for DataPortableService, 3 privacy states and 3 for Whiteboard.
  EXPECT_EQ(unions.size(), 32u);
  EXPECT_EQ(keys.size(), 82u);
  EXPECT_EQ(buttons.size(), 9u);
  EXPECT_TRUE(ok && err);
}

// `style` goes to the writer, while `spaced` is applied by the test to the finished text; `name`
// shows in a failure message which form broke.
struct Style {
  const char* name;
  ipc::WriteStyle style;
  bool spaced;
};

TEST(IpcJsonRoundTrip, EveryValueReadsBackEqualInEveryForm) {
  using ES = ipc::EnvelopeStyle;
  // The last two rows give the outer and inner envelopes different forms, which catches a reader
  // that expects the inner one to look like the outer.
  const Style styles[] = {
      {"compact", {}, false},
      {"spaced", {}, true},
      {"unknown members", {{}, false, true}, true},
      {"arrays", {{ES::Array, ES::Array, ES::Array}, true, false}, false},
      {"arrays spaced", {{ES::Array, ES::Array, ES::Array}, true, true}, true},
      {"outer array, inner tag first", {{ES::Array, ES::TagFirst}, false, true}, true},
      {"outer tag first, inner array", {{ES::TagFirst, ES::Array, ES::Array}, true, true}, false},
  };
  for (const auto& st : styles) {
    for (const auto& m : all_messages()) {
      std::string text = ipc::data_to_json_styled(m, st.style);
      if (st.spaced) text = spaced(text);
      auto back = ipc::data_from_json(text);
      // This must be an ASSERT: reading `*back` without a value is undefined. It ends the whole
      // test at the first text that cannot be read, whereas an unequal value below is reported and
      // the loop goes on.
      ASSERT_TRUE(back.has_value()) << st.name << ": " << text << " -> " << back.error();
      EXPECT_EQ(*back, m) << st.name << ": " << text;
    }
  }
}

TEST(IpcJsonRoundTrip, PlainWriterMatchesStyledDefault) {
  // Compares the exact text, so the results for the "compact" row above also hold for the plain
  // writer.
  for (const auto& m : all_messages()) EXPECT_EQ(ipc::data_to_json(m), ipc::data_to_json_styled(m, {}));
}

TEST(IpcJsonRoundTrip, TheSchemasOwnExemptions) {
  // The block of FileBlockFromCM never travels.
  ipc::Data block = d::FileBlockFromCM{1, 2, {1, 2, 3}, false, 4};
  auto back = ipc::data_from_json(ipc::data_to_json(block));
  ASSERT_TRUE(back.has_value());
  // The inner parentheses are needed because the preprocessor would otherwise take the commas
  // within the braces as separators of macro arguments.
  EXPECT_EQ(*back, (ipc::Data(d::FileBlockFromCM{1, 2, {}, false, 4})));
  // A Cursor coordinate beyond the float range reads as infinity, and a
  // non-finite one is written as null, which no reader accepts.
  auto inf = ipc::data_from_json(R"({"t":"Whiteboard","c":["p",{"t":"Cursor","c":[1e39,-1e300,0,0,""]}]})");
  ASSERT_TRUE(inf.has_value()) << inf.error();
  const auto& cur = std::get<ipc::custom_event::Cursor>(std::get<d::Whiteboard>(*inf).event).value;
  EXPECT_TRUE(std::isinf(cur.x) && cur.x > 0);
  EXPECT_TRUE(std::isinf(cur.y) && cur.y < 0);
  std::string written = ipc::data_to_json(*inf);
  // The cursor was read from an array but is written with named members, hence the search for "x"
  // and "y".
  EXPECT_NE(written.find(R"("x":null,"y":null)"), std::string::npos) << written;
  EXPECT_FALSE(ipc::data_from_json(written).has_value());
  // An empty Config id is left out and reads back empty.
  ipc::Data sync = d::SyncConfig{ipc::ConfigPair{}};
  // Only the omission is checked here; the default pair in the sample table already covers reading
  // it back.
  EXPECT_EQ(ipc::data_to_json(sync).find("\"id\""), std::string::npos);
}

}  // namespace
