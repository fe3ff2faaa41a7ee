/*
 * Builds the sample values in memory and provides a helper that stretches JSON text with
 * whitespace. all_fs_jobs returns bare file jobs, and all_messages wraps each of them in a message
 * and places them among the other variants, so a new job needs adding in one place only. Both
 * return a fresh vector on each call, in a fixed order. Nothing here writes or reads JSON: a test
 * takes a value, writes it, may pass the text through spaced, and compares what it reads back.
 */
#pragma once
// The table of every value of the message schema (all 60 message variants,
// the 18 file jobs, the 32 nested-union variants, every key and mouse button,
// both result arms, boundary numbers and awkward texts), shared by the round
// trips of both reading roads.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "src/ipc/data.hpp"

namespace ipc_roundtrip {

namespace ipc = libquillmar::ipc;
namespace d = libquillmar::ipc::data;
namespace fsj = libquillmar::ipc::fs_job;
namespace cfg = zeb_common::config;

// Together with the maximum, the last values an i32 field accepts; roads_test.cpp shows the next
// ones out, -2147483649 and 2147483648, being refused.
inline constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
// Far above 2 to the 53rd, so a number carried through a double on the way would come back
// changed.
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Holds what JSON must escape (quote, backslash, control characters), what it may leave raw
// (slash, 0x7f), and UTF-8 sequences of two and four bytes. The space before end is needed: a hex
// escape takes as many hex digits as follow, so \x80e would be read as one escape.
inline const std::string kAwkward = "q\"b\\s/\x01\x1f\x7f\t\n\xC3\xA9\xF0\x9F\x98\x80 end";

// Fields are given by position, so reordering members of a job type means going through these
// rows. NewWrite, WriteBlock and SendConfirm appear twice, once filled and once with an empty
// list, which makes 21 entries for 18 kinds.
inline std::vector<ipc::FS> all_fs_jobs() {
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

inline std::vector<ipc::Data> all_messages() {
  std::vector<ipc::Data> v;
  // From the one after "8080" on, the ten flags alternate, so a reader or writer that swapped two
  // neighbours would produce a different value.
  d::Login login{-5,   true,  false, true,  "peer", kAwkward, "",   true,  "8080", false,
                 true, false, true,  false, true,   false,    true, false, true};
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
  // An empty map passed explicitly, listed beside the default-built Options{} so that each makes
  // the trip in its own right.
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
    // The parentheses matter: with braces, (64, 7) would be a vector of the two bytes 64 and 7.
    // The halves differ in both length and fill, so exchanging them would show.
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
    // Three forms of the same message: a filled pair, a pair of default configs, and the message
    // built with no pair given.
    v.push_back(d::SyncConfig{ipc::ConfigPair{c, c2}});
    v.push_back(d::SyncConfig{ipc::ConfigPair{}});
    v.push_back(d::SyncConfig{});
  }
  v.push_back(d::ClipboardFileEnabled{true});
  for (auto s :
       {ipc::PrivacyModeState::OffSucceeded, ipc::PrivacyModeState::OffByPeer, ipc::PrivacyModeState::OffUnknown}) {
    v.push_back(d::PrivacyModeState{-2, s, kAwkward});
  }
  v.push_back(d::TestRendezvousServer{});
  v.push_back(d::Deployed{});
  v.push_back(d::Keyboard{ipc::keyboard::Sequence{kAwkward}});
  // The cast relies on the named keys being numbered from 0 without gaps up to the count; a gap
  // would put a value in the table that names no key.
  for (std::size_t k = 0; k < ipc::kNamedKeyCount; ++k) {
    v.push_back(d::Keyboard{ipc::keyboard::KeyDown{static_cast<ipc::NamedKey>(k)}});
  }
  // Each is a single character, but the quote, the backslash and U+0001 need escapes in JSON, and
  // the last two take two and four bytes in UTF-8. A reader that counted bytes instead of
  // characters would refuse those.
  for (char32_t ch : {U'a', U'"', U'\\', U'\x01', U'\u00e9', U'\U0001F600'}) {
    v.push_back(d::Keyboard{ipc::keyboard::KeyUp{ipc::KeyLayout{ch}}});
  }
  v.push_back(d::Keyboard{ipc::keyboard::KeyClick{ipc::KeyRaw{0}}});
  v.push_back(d::Keyboard{ipc::keyboard::GetKeyState{ipc::KeyRaw{65535}}});
  v.push_back(d::KeyboardResponse{ipc::keyboard_response::GetKeyState{true}});
  v.push_back(d::Mouse{ipc::mouse::MoveTo{kI32Min, kI32Max}});
  v.push_back(d::Mouse{ipc::mouse::MoveRelative{-1, 1}});
  // Needs buttons numbered from 0 without gaps, as with the keys. Click carries them all; Down and
  // Up take one each.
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
  // The vector type is spelled out because a braced list of different alternatives has no common
  // type to deduce. The loop keeps the temporary vector alive until it ends, so the reference p
  // stays valid.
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
  v.push_back(d::SwitchSidesUuid{"", kAwkward, ipc::SwitchSidesUuidMode::Consume, true});
  v.push_back(d::SwitchSidesBack{});
  v.push_back(d::UrlLink{"https://example.net/a?b=c"});
  v.push_back(d::VoiceCallIncoming{});
  v.push_back(d::StartVoiceCall{});
  v.push_back(d::VoiceCallResponse{false});
  v.push_back(d::CloseVoiceCall{"bye"});
  v.push_back(d::FileTransferLog{{"k", kAwkward}});
  v.push_back(d::CmErr{"err"});
  v.push_back(d::ReadJobInitResult{1, 2, true, 3, ipc::JobResult(ipc::Bytes{1, 2, 3})});
  // std::unexpect selects the error arm and builds its text in place.
  v.push_back(d::ReadJobInitResult{1, 2, false, 3, ipc::JobResult(std::unexpect, kAwkward)});
  v.push_back(d::FileBlockFromCM{1, 2, {}, true, 4});
  v.push_back(d::FileReadDone{kI32Min, 0, kI32Max});
  v.push_back(d::FileReadError{1, 2, "denied", 0});
  v.push_back(d::FileDigestFromCM{1, 2, 900, kU64Max, true, 5});
  v.push_back(d::AllFilesResult{1, 2, "/p", ipc::JobResult(ipc::Bytes{})});
  // Pairs with the entry above: both payloads are empty, so only the arm tells success from
  // failure.
  v.push_back(d::AllFilesResult{1, 2, "/p", ipc::JobResult(std::unexpect, "")});
  v.push_back(d::CheckHwcodec{});
  v.push_back(d::VideoConnCount{0u});
  v.push_back(d::VideoConnCount{});
  v.push_back(d::WaylandScreencastRestoreToken{{"", "token"}});
  // The text looks like JSON but has to travel as a string with its quotes escaped, and not turn
  // into an object.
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
  // Feeding f and -f to the two coordinates gives both signs of each number. 1e-45f is the
  // smallest subnormal and 1.17549435e-38f the smallest normal float. 16777217 is 2 to the 24th
  // plus 1, which a float can't hold, so the literal is already 16777216.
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
inline std::string spaced(const std::string& s) {
  std::string out;
  // Blanks added inside a string would alter its value, so the loop tracks whether it is between
  // quotes.
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    out += c;
    if (in_string) {
      if (c == '\\') {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
        // Together with the tab used below, this covers all four whitespace characters JSON
        // allows.
        out += " \r\n";
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[' || c == ',' || c == ':' || c == '}' || c == ']') {
      // Numbers, true, false and null fall through without blanks, since a blank inside one would
      // split it. So {"a":1} gets whitespace after the brace, the closing quote, the colon and the
      // last brace, but none after the 1.
      out += "\t \n";
    }
  }
  return " \n" + out;
}

}  // namespace ipc_roundtrip
