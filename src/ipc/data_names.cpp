/*
 * Turns the names used in the IPC messages' JSON into indexes, by searching fixed tables in which
 * a name's position is its number. Every lookup ends in match_name, a linear, exact,
 * case-sensitive search that answers with the list's size when nothing matches. Variant, key and
 * button lookups go through match_variant, which turns that answer into an error; field lookups
 * hand it back, so their callers must compare the result with the list's length. The tables are
 * constant, so lookups share no changing state and need no order of calls.
 */
#include "src/ipc/data_names.hpp"

#include <cstring>

namespace libquillmar::ipc {

// The position is the variant's number, so inserting or reordering names renumbers those that
// follow: "Login" is 0, "Mouse" 25 and the last name 59. The declared size must follow the list
// too. Too many names fail to compile, but too few leave empty names at the end, and an empty
// input would then match the first of those instead of being refused.
const std::array<std::string_view, 60> kDataVariantNames = {"Login",
                                                            "ChatMessage",
                                                            "SwitchPermission",
                                                            "SystemInfo",
                                                            "ClickTime",
                                                            "MouseMoveTime",
                                                            "Authorize",
                                                            "Close",
                                                            "UserSid",
                                                            "OnlineStatus",
                                                            "Config",
                                                            "Options",
                                                            "NatType",
                                                            "ConfirmedKey",
                                                            "RawMessage",
                                                            "Socks",
                                                            "FS",
                                                            "Test",
                                                            "SyncConfig",
                                                            "ClipboardFileEnabled",
                                                            "PrivacyModeState",
                                                            "TestRendezvousServer",
                                                            "Deployed",
                                                            "Keyboard",
                                                            "KeyboardResponse",
                                                            "Mouse",
                                                            "Control",
                                                            "Theme",
                                                            "Language",
                                                            "Empty",
                                                            "Disconnected",
                                                            "DataPortableService",
                                                            "SwitchSidesRequest",
                                                            "SwitchSidesUuid",
                                                            "SwitchSidesBack",
                                                            "UrlLink",
                                                            "VoiceCallIncoming",
                                                            "StartVoiceCall",
                                                            "VoiceCallResponse",
                                                            "CloseVoiceCall",
                                                            "FileTransferLog",
                                                            "CmErr",
                                                            "ReadJobInitResult",
                                                            "FileBlockFromCM",
                                                            "FileReadDone",
                                                            "FileReadError",
                                                            "FileDigestFromCM",
                                                            "AllFilesResult",
                                                            "CheckHwcodec",
                                                            "VideoConnCount",
                                                            "WaylandScreencastRestoreToken",
                                                            "HwCodecConfig",
                                                            "RemoveTrustedDevices",
                                                            "ClearTrustedDevices",
                                                            "InstallOption",
                                                            "ControllingSessionCount",
                                                            "SocksWs",
                                                            "HasNoActiveConns",
                                                            "Whiteboard",
                                                            "ControlPermissionsRemoteModify"};

// These positions also pick the row of kFsFields, so a change of order here needs the same change
// there. For example "WriteBlock" is 7 and its fields are kFs7.
const std::array<std::string_view, 18> kFsVariantNames = {
    "ReadEmptyDirs", "ReadDir",    "RemoveDir", "RemoveFile", "CreateDir",          "NewWrite",
    "CancelWrite",   "WriteBlock", "WriteDone", "WriteError", "WriteOffset",        "CheckDigest",
    "SendConfirm",   "Rename",     "ReadFile",  "CancelRead", "SendConfirmForRead", "ReadAllFiles"};

// The first 80 names stand in the same order as the NamedKey description, and "Layout" (80) and
// "Raw" (81) are the two forms that carry a value. The order is not numeric: "F1" is 9, "F10" to
// "F12" are 10 to 12, and "F2" is 13, so a function key's number can't be computed from its index.
// The digits of the number pad do run in sequence, from 35 for "Numpad0" to 44 for "Numpad9".
const std::array<std::string_view, 82> kKeyNames = {
    "Alt",        "Backspace", "CapsLock", "Command", "Control",     "Delete",     "DownArrow",    "End",
    "Escape",     "F1",        "F10",      "F11",     "F12",         "F2",         "F3",           "F4",
    "F5",         "F6",        "F7",       "F8",      "F9",          "Home",       "LeftArrow",    "Meta",
    "Option",     "PageDown",  "PageUp",   "Return",  "RightArrow",  "Shift",      "Space",        "Super",
    "Tab",        "UpArrow",   "Windows",  "Numpad0", "Numpad1",     "Numpad2",    "Numpad3",      "Numpad4",
    "Numpad5",    "Numpad6",   "Numpad7",  "Numpad8", "Numpad9",     "Cancel",     "Clear",        "Pause",
    "Kana",       "Hangul",    "Junja",    "Final",   "Hanja",       "Kanji",      "Convert",      "Select",
    "Print",      "Execute",   "Snapshot", "Insert",  "Help",        "Sleep",      "Separator",    "VolumeUp",
    "VolumeDown", "Mute",      "Scroll",   "NumLock", "RWin",        "Apps",       "Multiply",     "Add",
    "Subtract",   "Decimal",   "Divide",   "Equals",  "NumpadEnter", "RightShift", "RightControl", "RightAlt",
    "Layout",     "Raw"};

const std::array<std::string_view, 9> kMouseButtonNames = {
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
// Same order as the enumerators of SwitchSidesUuidMode, so an index here equals the enum's value.
const std::array<std::string_view, 2> kSwitchSidesUuidModeNames = {"Check", "Consume"};
// The two outcomes of a JobResult: 0 goes with the bytes, 1 with the error text.
const std::array<std::string_view, 2> kJobResultNames = {"Ok", "Err"};
// Same order as the alternatives of the DataKeyboard variant, so a position here equals that
// variant's index().
const std::array<std::string_view, 5> kDataKeyboardNames = {"Sequence", "KeyDown", "KeyUp", "KeyClick", "GetKeyState"};
// "GetKeyState" is 0 here but 4 among the requests in kDataKeyboardNames; an index has meaning
// only together with its table.
const std::array<std::string_view, 1> kDataKeyboardResponseNames = {"GetKeyState"};
// Follows the alternatives of DataMouse: "MoveTo" is 0 and "Refresh", which has no payload, is 7.
const std::array<std::string_view, 8> kDataMouseNames = {"MoveTo", "MoveRelative", "Down",    "Up",
                                                         "Click",  "ScrollX",      "ScrollY", "Refresh"};
const std::array<std::string_view, 1> kDataControlNames = {"Resolution"};
// Follows the alternatives of DataPortableService. "Mouse" is 5 here and 25 in kDataVariantNames,
// so the two lookups can't stand in for each other.
const std::array<std::string_view, 11> kDataPortableServiceNames = {
    "Ping",    "Pong", "AuthToken",    "AuthResult", "ConnCount",      "Mouse",
    "Pointer", "Key",  "RequestStart", "WillClose",  "CmShowElevation"};
// Same order as the PrivacyModeState enumerators, from 0 to 2.
const std::array<std::string_view, 3> kPrivacyModeStateNames = {"OffSucceeded", "OffByPeer", "OffUnknown"};
const std::array<std::string_view, 3> kCustomEventNames = {"Cursor", "Clear", "Exit"};

// Some names begin with another one, such as "file" (12) and "file_transfer_enabled" (13). The
// length check in match_name keeps them apart. An unknown name gives 19.
const std::array<std::string_view, 19> kLoginFields = {
    "id",         "is_file_transfer", "is_view_camera", "is_terminal",  "peer_id",    "name", "avatar",
    "authorized", "port_forward",     "keyboard",       "clipboard",    "audio",      "file", "file_transfer_enabled",
    "restart",    "recording",        "block_input",    "privacy_mode", "from_switch"};
const std::array<std::string_view, 7> kConfigFields = {"id",       "enc_id",        "password",      "salt",
                                                       "key_pair", "key_confirmed", "keys_confirmed"};
// Has as many names as kConfigFields, so 7 means "not found" for both, but the positions differ in
// meaning: 0 is "id" there and "rendezvous_server" here.
const std::array<std::string_view, 7> kConfig2Fields = {"rendezvous_server", "nat_type", "serial", "unlock_pin",
                                                        "trusted_devices",   "socks",    "options"};
const std::array<std::string_view, 3> kSocks5ServerFields = {"proxy", "username", "password"};
const std::array<std::string_view, 5> kCursorFields = {"x", "y", "argb", "btns", "text"};
// Minimum then maximum for each axis, in the member order of control::Resolution, and not both
// minimums first.
const std::array<std::string_view, 4> kResolutionFields = {"minx", "maxx", "miny", "maxy"};

const std::array<std::string_view, 1> kChatMessageFields = {"text"};
const std::array<std::string_view, 2> kSwitchPermissionFields = {"name", "enabled"};
const std::array<std::string_view, 5> kReadJobInitResultFields = {"id", "file_num", "include_hidden", "conn_id",
                                                                  "result"};
const std::array<std::string_view, 4> kFileBlockFromCMFields = {"id", "file_num", "compressed", "conn_id"};
const std::array<std::string_view, 3> kFileReadDoneFields = {"id", "file_num", "conn_id"};
// "err" comes before "conn_id", which moves it to 3, while it is 2 in kFileReadDoneFields.
const std::array<std::string_view, 4> kFileReadErrorFields = {"id", "file_num", "err", "conn_id"};
const std::array<std::string_view, 6> kFileDigestFromCMFields = {"id",        "file_num",  "last_modified",
                                                                 "file_size", "is_resume", "conn_id"};
const std::array<std::string_view, 4> kAllFilesResultFields = {"id", "conn_id", "path", "result"};

namespace {

// The number in each name from here on is the index of the variant in kFsVariantNames. There is no
// list numbered 1, because variant 1 shares this one, and none numbered 12, because that row is
// empty.
constexpr std::string_view kFs0[] = {"dir", "include_hidden"};
constexpr std::string_view kFs2[] = {"path", "id", "recursive"};
constexpr std::string_view kFs3[] = {"path", "id", "file_num"};
constexpr std::string_view kFs4[] = {"path", "id"};
constexpr std::string_view kFs5[] = {"path", "id", "file_num", "files", "overwrite_detection", "total_size", "conn_id"};
constexpr std::string_view kFs6[] = {"id"};
constexpr std::string_view kFs7[] = {"id", "file_num", "data", "compressed"};
constexpr std::string_view kFs8[] = {"id", "file_num"};
constexpr std::string_view kFs9[] = {"id", "file_num", "err"};
constexpr std::string_view kFs10[] = {"id", "file_num", "offset_blk"};
constexpr std::string_view kFs11[] = {"id", "file_num", "file_size", "last_modified", "is_upload", "is_resume"};
// Here "id" comes first and "path" second, the reverse of the lists that open with "path", so
// field indexes must not be carried from one variant to another.
constexpr std::string_view kFs13[] = {"id", "path", "new_name"};
constexpr std::string_view kFs14[] = {"path", "id", "file_num", "include_hidden", "conn_id", "overwrite_detection"};
constexpr std::string_view kFs15[] = {"id", "conn_id"};
// "skip" takes position 2 and moves "offset_blk" to 3; in kFs10 it is 2.
constexpr std::string_view kFs16[] = {"id", "file_num", "skip", "offset_blk", "conn_id"};
constexpr std::string_view kFs17[] = {"path", "id", "include_hidden", "conn_id"};

// One row per file-system variant, in the order of kFsVariantNames. "ReadEmptyDirs" and "ReadDir"
// (0 and 1) take the same fields. Row 12, "SendConfirm", is empty but must stay, or "Rename" and
// the rows after it would get their neighbour's fields.
const NameList kFsFields[18] = {kFs0, kFs0,  kFs2,  kFs3, kFs4,  kFs5,  kFs6,  kFs7,  kFs8,
                                kFs9, kFs10, kFs11, {},   kFs13, kFs14, kFs15, kFs16, kFs17};

// Separates a real index from the "not found" answer, so a successful result is below names.size()
// and can index the same table. The error is given the rejected name and the whole list of
// accepted ones. With kJobResultNames, "Err" would give 1, while "err" would give 2, the size, and
// so fail.
json::Result<std::size_t> match_variant(NameList names, std::string_view name) {
  std::size_t i = match_name(names, name);
  if (i == names.size()) return json::fail(json::unknown_variant(name, names));
  return i;
}
}  // namespace

// An index of 18 or more yields an empty list instead of reading past the table. The bound repeats
// the size of kFsFields and must grow with it.
NameList fs_fields(std::size_t variant) { return variant < 18 ? kFsFields[variant] : NameList{}; }

// Returns the first match, so a duplicate later in a list would be unreachable. An empty list
// gives 0, which is both its size and "not found".
std::size_t match_name(NameList names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Comparing lengths first keeps memcmp within both names and stops a prefix from matching:
    // "id" against "id_file" is rejected before a byte is read. Neither name needs a terminating
    // zero.
    if (names[i].size() == name.size() && std::memcmp(names[i].data(), name.data(), name.size()) == 0) return i;
  }
  return names.size();
}

json::Result<std::size_t> data_variant_from_name(std::string_view n) { return match_variant(kDataVariantNames, n); }
json::Result<std::size_t> fs_variant_from_name(std::string_view n) { return match_variant(kFsVariantNames, n); }
json::Result<std::size_t> key_from_name(std::string_view n) { return match_variant(kKeyNames, n); }
json::Result<std::size_t> mouse_button_from_name(std::string_view n) { return match_variant(kMouseButtonNames, n); }
json::Result<std::size_t> data_keyboard_variant_from_name(std::string_view n) {
  return match_variant(kDataKeyboardNames, n);
}
json::Result<std::size_t> data_mouse_variant_from_name(std::string_view n) { return match_variant(kDataMouseNames, n); }
json::Result<std::size_t> data_portable_service_variant_from_name(std::string_view n) {
  return match_variant(kDataPortableServiceNames, n);
}

std::size_t login_field_from_name(std::string_view name) noexcept { return match_name(kLoginFields, name); }
// For names held as raw bytes. The cast views them in place without a copy, and the span's length
// marks the end, so the result is the same as from login_field_from_name for equal text.
std::size_t login_field_from_bytes(std::span<const unsigned char> name) noexcept {
  return match_name(kLoginFields, std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}
std::size_t config_field_id(std::string_view name) noexcept { return match_name(kConfigFields, name); }
std::size_t config2_field_id(std::string_view name) noexcept { return match_name(kConfig2Fields, name); }
std::size_t file_record_field_id_a(std::string_view name) noexcept { return match_name(kFileDigestFromCMFields, name); }
// Searches a different list from file_record_field_id_a. Both give 0 for "id" and 1 for
// "file_num", but "conn_id" is 3 here and 5 there, and "not found" is 5 here and 6 there. A 5 can
// therefore be read only by knowing which of the two produced it.
std::size_t file_record_field_id_b(std::string_view name) noexcept {
  return match_name(kReadJobInitResultFields, name);
}
// "Not found" depends on the variant, since it is the size of that variant's list: 4 for
// "WriteBlock", 2 for "WriteDone". For variant 12 or an index out of range the list is empty and
// every name gives 0, so compare with fs_fields(variant).size() before using the result as a
// position.
std::size_t fs_field_id(std::size_t variant, std::string_view name) noexcept {
  return match_name(fs_fields(variant), name);
}

}  // namespace libquillmar::ipc
