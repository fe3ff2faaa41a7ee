/*
 * Defines the messages of the local IPC channel and describes each one's JSON fields beside its
 * C++ type. A payload is either a plain struct with a hand-written ipc_schema overload, selected
 * by std::type_identity, or a type declared in one line by a QUILLMAR_IPC macro; all of them then
 * become alternatives of the variant Data. Callers hand a Data to data_to_json or get one back
 * from data_from_json, with a ReadReport telling what was replaced on the way. Struct, schema and
 * place in Data are kept in step by hand, so a change to one usually needs the others looked at.
 */
#pragma once
// The local IPC message union Data (60 variants in their fixed order; the
// variant index is the place in Data) and its JSON form:
//   data_to_json   writes one message as compact JSON, tag first; never fails.
//   data_from_json reads one message; errors carry " at line L column C".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/config/records.hpp"
#include "src/ipc/data_payloads.hpp"
#include "src/ipc/fs.hpp"

// The JSON form of the configuration store's records inside a message. They
// are read leniently: a member that is absent or unreadable takes its empty
// value (and counts as a fallback), except the proxy setting of Config2,
// which may be absent but must be readable when present. Config leaves out
// an empty id.
namespace zeb_common::config {
// The argument is only a tag that selects the overload by type, so no Socks5Server is built. The
// function stands in this namespace because argument-dependent lookup on std::type_identity<T>
// searches the namespace of T.
constexpr auto ipc_schema(std::type_identity<Socks5Server>) {
  namespace schema = libquillmar::ipc::schema;
  // Each field is wrapped on its own, so an unreadable username leaves proxy and password as they
  // were read. The strings are the JSON member names; renaming a C++ member does not change them,
  // but editing a string changes the message format.
  return schema::record("Socks5Server", schema::lenient(schema::field<&Socks5Server::proxy>("proxy")),
                        schema::lenient(schema::field<&Socks5Server::username>("username")),
                        schema::lenient(schema::field<&Socks5Server::password>("password")));
}
constexpr auto ipc_schema(std::type_identity<Config>) {
  namespace schema = libquillmar::ipc::schema;
  // The two wrappers on the id depend on each other: the writer may leave an empty id out because
  // the lenient reader accepts its absence and gives back the same empty id.
  return schema::record("Config", schema::omit_when_empty(schema::lenient(schema::field<&Config::id>("id"))),
                        schema::lenient(schema::field<&Config::enc_id>("enc_id")),
                        schema::lenient(schema::field<&Config::password>("password")),
                        schema::lenient(schema::field<&Config::salt>("salt")),
                        schema::lenient(schema::field<&Config::key_pair>("key_pair")),
                        schema::lenient(schema::field<&Config::key_confirmed>("key_confirmed")),
                        schema::lenient(schema::field<&Config::keys_confirmed>("keys_confirmed")));
}
constexpr auto ipc_schema(std::type_identity<Config2>) {
  namespace schema = libquillmar::ipc::schema;
  // The proxy setting is the one field here not marked lenient. If `options` is unreadable the
  // record continues with empty options, but an unreadable `socks` fails the read; otherwise a
  // damaged proxy setting would look just like having no proxy.
  return schema::record("Config2", schema::lenient(schema::field<&Config2::rendezvous_server>("rendezvous_server")),
                        schema::lenient(schema::field<&Config2::nat_type>("nat_type")),
                        schema::lenient(schema::field<&Config2::serial>("serial")),
                        schema::lenient(schema::field<&Config2::unlock_pin>("unlock_pin")),
                        schema::lenient(schema::field<&Config2::trusted_devices>("trusted_devices")),
                        schema::defaulted(schema::field<&Config2::socks>("socks")),
                        schema::lenient(schema::field<&Config2::options>("options")));
}
}  // namespace zeb_common::config

namespace libquillmar::ipc {

// The configuration pair of a push. Its secret key is wiped when released.
struct ConfigPair {
  zeb_common::config::Config config;
  zeb_common::config::Config2 config2;

  // Needed because the constructor below would otherwise suppress the implicit default one, and a
  // reader or an empty holder may start from a blank pair.
  ConfigPair() = default;
  // Takes both records by value and moves them in, so a caller that passes temporaries or moved
  // records makes no further copy of the key.
  ConfigPair(zeb_common::config::Config c, zeb_common::config::Config2 c2)
      : config(std::move(c)), config2(std::move(c2)) {}
  // A copy holds the secret key a second time, in memory of its own; prefer a move where the
  // source is no longer needed.
  ConfigPair(const ConfigPair&) = default;
  // Declared by hand because the destructor below suppresses the implicit moves; without this line
  // and the matching assignment, std::move on a pair would quietly copy it, key included.
  ConfigPair(ConfigPair&&) noexcept = default;
  ConfigPair& operator=(const ConfigPair&) = default;
  ConfigPair& operator=(ConfigPair&&) noexcept = default;
  ~ConfigPair();
  friend bool operator==(const ConfigPair&, const ConfigPair&) = default;
};
constexpr auto ipc_schema(std::type_identity<ConfigPair>) {
  // The fields carry no names, so position alone tells them apart. Swapping the two entries would
  // still compile, and a message in the present order would then be read with each record looking
  // for its members in the other one; as nearly all of them are lenient, that would give empty
  // values rather than a clear error.
  return schema::tuple("ConfigPair", schema::field<&ConfigPair::config>(), schema::field<&ConfigPair::config2>());
}

// The payload of SocksWs: an optional proxy setting and a text.
struct SocksWsPayload {
  // No proxy setting is a state of its own, distinct from a Socks5Server whose strings are all
  // empty.
  std::optional<zeb_common::config::Socks5Server> socks;
  std::string text;
  friend bool operator==(const SocksWsPayload&, const SocksWsPayload&) = default;
};
constexpr auto ipc_schema(std::type_identity<SocksWsPayload>) {
  return schema::tuple("SocksWsPayload", schema::field<&SocksWsPayload::socks>(),
                       schema::field<&SocksWsPayload::text>());
}

namespace data {

// Each variant is a struct named as the variant, followed by its description.
struct Login {
  // The initializers on numbers and flags matter: without them a default-built Login would hold
  // indeterminate values, and the defaulted comparison would read them. Strings start empty by
  // themselves.
  std::int32_t id = 0;
  // This flag and the two after it are independent; the struct does not stop several from being
  // set at once.
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  // A text among flags: the default is the empty string, not false.
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  // Compares all 19 members, so two logins that differ in a single flag are unequal.
  friend bool operator==(const Login&, const Login&) = default;
};
// Lists the 19 fields in the order of the struct. The list is separate from the struct, so a
// member added above but not here still takes part in operator== yet is unknown to the schema.
constexpr auto ipc_schema(std::type_identity<Login>) {
  return schema::struct_variant(
      "Login", schema::field<&Login::id>("id"), schema::field<&Login::is_file_transfer>("is_file_transfer"),
      schema::field<&Login::is_view_camera>("is_view_camera"), schema::field<&Login::is_terminal>("is_terminal"),
      schema::field<&Login::peer_id>("peer_id"), schema::field<&Login::name>("name"),
      schema::field<&Login::avatar>("avatar"), schema::field<&Login::authorized>("authorized"),
      schema::field<&Login::port_forward>("port_forward"), schema::field<&Login::keyboard>("keyboard"),
      schema::field<&Login::clipboard>("clipboard"), schema::field<&Login::audio>("audio"),
      schema::field<&Login::file>("file"), schema::field<&Login::file_transfer_enabled>("file_transfer_enabled"),
      schema::field<&Login::restart>("restart"), schema::field<&Login::recording>("recording"),
      schema::field<&Login::block_input>("block_input"), schema::field<&Login::privacy_mode>("privacy_mode"),
      schema::field<&Login::from_switch>("from_switch"));
}
struct ChatMessage {
  std::string text;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};
// The single field is given a member name, unlike one-value messages such as Theme, which are
// declared from a type alone.
constexpr auto ipc_schema(std::type_identity<ChatMessage>) {
  return schema::struct_variant("ChatMessage", schema::field<&ChatMessage::text>("text"));
}
struct SwitchPermission {
  std::string name;
  bool enabled = false;
  friend bool operator==(const SwitchPermission&, const SwitchPermission&) = default;
};
constexpr auto ipc_schema(std::type_identity<SwitchPermission>) {
  return schema::struct_variant("SwitchPermission", schema::field<&SwitchPermission::name>("name"),
                                schema::field<&SwitchPermission::enabled>("enabled"));
}
// An empty optional differs from an empty string here: the first holds no value, the second holds
// a text of length 0.
QUILLMAR_IPC_NEWTYPE(SystemInfo, std::optional<std::string>);
QUILLMAR_IPC_NEWTYPE(ClickTime, std::int64_t);
QUILLMAR_IPC_NEWTYPE(MouseMoveTime, std::int64_t);
QUILLMAR_IPC_UNIT(Authorize);
QUILLMAR_IPC_UNIT(Close);
// The optional keeps 0 usable as a real value, since absence is not coded as a special number.
QUILLMAR_IPC_NEWTYPE(UserSid, std::optional<std::uint32_t>);
// Number and flag sit in one optional, so they are present together or absent together.
QUILLMAR_IPC_NEWTYPE(OnlineStatus, std::optional<std::pair<std::int64_t, bool>>);
// One option item: a name and an optional value.
struct Config {
  std::string name;
  // Tells an item without a value from one whose value is the empty string.
  std::optional<std::string> value;
  friend bool operator==(const Config&, const Config&) = default;
};
// Inside namespace data the plain name Config means this name and value item; the stored
// configuration record must be written zeb_common::config::Config, as ConfigPair does.
constexpr auto ipc_schema(std::type_identity<Config>) {
  return schema::tuple("Config", schema::field<&Config::name>(), schema::field<&Config::value>());
}
// std::map keeps each name once and sorted, so the order in which options were added is not
// preserved. No map at all and an empty map are different values.
QUILLMAR_IPC_NEWTYPE(Options, std::optional<std::map<std::string, std::string>>);
QUILLMAR_IPC_NEWTYPE(NatType, std::optional<std::int32_t>);
// Both byte strings are present or neither is; one half cannot be sent alone. This variant is
// among those data_holds_secrets is documented to cover.
QUILLMAR_IPC_NEWTYPE(ConfirmedKey, std::optional<std::pair<Bytes, Bytes>>);
QUILLMAR_IPC_NEWTYPE(RawMessage, Bytes);
QUILLMAR_IPC_NEWTYPE(Socks, std::optional<zeb_common::config::Socks5Server>);
// The qualifier is needed because the struct has the same name as its payload type; a bare FS
// inside it would name the struct itself.
QUILLMAR_IPC_NEWTYPE(FS, ipc::FS);
QUILLMAR_IPC_UNIT(Test);
// Empty box: no value (the query for the stored pair).
QUILLMAR_IPC_NEWTYPE(SyncConfig, Boxed<ConfigPair>);
QUILLMAR_IPC_NEWTYPE(ClipboardFileEnabled, bool);
struct PrivacyModeState {
  std::int32_t impl = 0;
  // Qualified because the bare name would mean the enclosing struct, which is still incomplete
  // here. The braces value-initialize the member, so a default-built message starts from a defined
  // state.
  ipc::PrivacyModeState state{};
  std::string text;
  friend bool operator==(const PrivacyModeState&, const PrivacyModeState&) = default;
};
constexpr auto ipc_schema(std::type_identity<PrivacyModeState>) {
  // Matched by position, so the order impl, state, text is part of the message format.
  return schema::tuple("PrivacyModeState", schema::field<&PrivacyModeState::impl>(),
                       schema::field<&PrivacyModeState::state>(), schema::field<&PrivacyModeState::text>());
}
QUILLMAR_IPC_UNIT(TestRendezvousServer);
QUILLMAR_IPC_UNIT(Deployed);
QUILLMAR_IPC_NEWTYPE(Keyboard, DataKeyboard);
QUILLMAR_IPC_NEWTYPE(KeyboardResponse, DataKeyboardResponse);
QUILLMAR_IPC_NEWTYPE(Mouse, DataMouse);
QUILLMAR_IPC_NEWTYPE(Control, DataControl);
QUILLMAR_IPC_NEWTYPE(Theme, std::string);
QUILLMAR_IPC_NEWTYPE(Language, std::string);
QUILLMAR_IPC_UNIT(Empty);
QUILLMAR_IPC_UNIT(Disconnected);
QUILLMAR_IPC_NEWTYPE(DataPortableService, ipc::DataPortableService);
QUILLMAR_IPC_NEWTYPE(SwitchSidesRequest, std::string);
struct SwitchSidesUuid {
  std::string a;
  std::string b;
  // Value-initialized by the braces, like the numbers with an explicit 0 elsewhere, so that a
  // default-built message can be compared.
  SwitchSidesUuidMode mode{};
  // Three states: true, false and not given.
  std::optional<bool> flag;
  friend bool operator==(const SwitchSidesUuid&, const SwitchSidesUuid&) = default;
};
constexpr auto ipc_schema(std::type_identity<SwitchSidesUuid>) {
  // Order is the only thing that identifies these fields. The first two are both strings, so
  // exchanging their entries would compile and still read existing messages, with the two texts
  // swapped.
  return schema::tuple_variant("SwitchSidesUuid", schema::field<&SwitchSidesUuid::a>(),
                               schema::field<&SwitchSidesUuid::b>(), schema::field<&SwitchSidesUuid::mode>(),
                               schema::field<&SwitchSidesUuid::flag>());
}
QUILLMAR_IPC_UNIT(SwitchSidesBack);
QUILLMAR_IPC_NEWTYPE(UrlLink, std::string);
QUILLMAR_IPC_UNIT(VoiceCallIncoming);
QUILLMAR_IPC_UNIT(StartVoiceCall);
QUILLMAR_IPC_NEWTYPE(VoiceCallResponse, bool);
QUILLMAR_IPC_NEWTYPE(CloseVoiceCall, std::string);
// Both texts have the same type and no names, so writer and reader must agree on which comes
// first.
QUILLMAR_IPC_NEWTYPE(FileTransferLog, std::pair<std::string, std::string>);
QUILLMAR_IPC_NEWTYPE(CmErr, std::string);
struct ReadJobInitResult {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  // The same result type is used by AllFilesResult, so a change to JobResult's form affects both
  // messages.
  JobResult result;
  friend bool operator==(const ReadJobInitResult&, const ReadJobInitResult&) = default;
};
constexpr auto ipc_schema(std::type_identity<ReadJobInitResult>) {
  return schema::struct_variant("ReadJobInitResult", schema::field<&ReadJobInitResult::id>("id"),
                                schema::field<&ReadJobInitResult::file_num>("file_num"),
                                schema::field<&ReadJobInitResult::include_hidden>("include_hidden"),
                                schema::field<&ReadJobInitResult::conn_id>("conn_id"),
                                schema::field<&ReadJobInitResult::result>("result"));
}
struct FileBlockFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;  // never carried in JSON: always empty after reading
  bool compressed = false;
  std::int32_t conn_id = 0;
  // `data` takes part in the comparison although JSON drops it: a message holding 3 bytes of data,
  // once written and read back, has none and is not equal to the original.
  friend bool operator==(const FileBlockFromCM&, const FileBlockFromCM&) = default;
};
// The block never travels: a member "data" is an unknown member.
constexpr auto ipc_schema(std::type_identity<FileBlockFromCM>) {
  // `data` stays in the list under a marker rather than being left out, so the schema still
  // accounts for each member of the struct.
  return schema::struct_variant("FileBlockFromCM", schema::field<&FileBlockFromCM::id>("id"),
                                schema::field<&FileBlockFromCM::file_num>("file_num"),
                                schema::never_carried(schema::field<&FileBlockFromCM::data>("data")),
                                schema::field<&FileBlockFromCM::compressed>("compressed"),
                                schema::field<&FileBlockFromCM::conn_id>("conn_id"));
}
struct FileReadDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileReadDone&, const FileReadDone&) = default;
};
constexpr auto ipc_schema(std::type_identity<FileReadDone>) {
  return schema::struct_variant("FileReadDone", schema::field<&FileReadDone::id>("id"),
                                schema::field<&FileReadDone::file_num>("file_num"),
                                schema::field<&FileReadDone::conn_id>("conn_id"));
}
struct FileReadError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileReadError&, const FileReadError&) = default;
};
constexpr auto ipc_schema(std::type_identity<FileReadError>) {
  return schema::struct_variant(
      "FileReadError", schema::field<&FileReadError::id>("id"), schema::field<&FileReadError::file_num>("file_num"),
      schema::field<&FileReadError::err>("err"), schema::field<&FileReadError::conn_id>("conn_id"));
}
struct FileDigestFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // Unsigned 64-bit fields with the default kind, in contrast to the counts below, which use the
  // same C++ type but name their kind.
  std::uint64_t last_modified = 0;
  std::uint64_t file_size = 0;
  bool is_resume = false;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileDigestFromCM&, const FileDigestFromCM&) = default;
};
constexpr auto ipc_schema(std::type_identity<FileDigestFromCM>) {
  return schema::struct_variant("FileDigestFromCM", schema::field<&FileDigestFromCM::id>("id"),
                                schema::field<&FileDigestFromCM::file_num>("file_num"),
                                schema::field<&FileDigestFromCM::last_modified>("last_modified"),
                                schema::field<&FileDigestFromCM::file_size>("file_size"),
                                schema::field<&FileDigestFromCM::is_resume>("is_resume"),
                                schema::field<&FileDigestFromCM::conn_id>("conn_id"));
}
struct AllFilesResult {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  std::string path;
  JobResult result;
  friend bool operator==(const AllFilesResult&, const AllFilesResult&) = default;
};
constexpr auto ipc_schema(std::type_identity<AllFilesResult>) {
  return schema::struct_variant(
      "AllFilesResult", schema::field<&AllFilesResult::id>("id"), schema::field<&AllFilesResult::conn_id>("conn_id"),
      schema::field<&AllFilesResult::path>("path"), schema::field<&AllFilesResult::result>("result"));
}
QUILLMAR_IPC_UNIT(CheckHwcodec);
// The kind is spelled out because std::uint64_t alone does not say that the number is a count:
// FileDigestFromCM uses that type for plain numbers. Opt in the kind has to match std::optional in
// the type.
QUILLMAR_IPC_NEWTYPE_OF(VideoConnCount, schema::kind::Opt<schema::kind::Count>, std::optional<std::uint64_t>);
QUILLMAR_IPC_NEWTYPE(WaylandScreencastRestoreToken, std::pair<std::string, std::string>);
QUILLMAR_IPC_NEWTYPE(HwCodecConfig, std::optional<std::string>);
// Names the element kind ByteBuffer, which sets these byte strings apart from the Bytes of
// RawMessage and ConfirmedKey although the C++ type is the same. The tree reader, too, has
// separate reserve limits for the two sorts of byte string.
QUILLMAR_IPC_NEWTYPE_OF(RemoveTrustedDevices, schema::kind::List<schema::kind::ByteBuffer>, std::vector<Bytes>);
QUILLMAR_IPC_UNIT(ClearTrustedDevices);
QUILLMAR_IPC_NEWTYPE(InstallOption, std::optional<std::pair<std::string, std::string>>);
// The same Count kind as in VideoConnCount but without the optional, so a number is always present
// and 0 is the default one would compare against.
QUILLMAR_IPC_NEWTYPE_OF(ControllingSessionCount, schema::kind::Count, std::uint64_t);
// Empty box: no value.
QUILLMAR_IPC_NEWTYPE(SocksWs, Boxed<SocksWsPayload>);
// An empty optional means that no answer is held, which must not be taken for false.
QUILLMAR_IPC_NEWTYPE(HasNoActiveConns, std::optional<bool>);
struct Whiteboard {
  std::string name;
  CustomEvent event;
  friend bool operator==(const Whiteboard&, const Whiteboard&) = default;
};
constexpr auto ipc_schema(std::type_identity<Whiteboard>) {
  // Two unnamed fields, name first and event second; the order here is the order in the message.
  return schema::tuple("Whiteboard", schema::field<&Whiteboard::name>(), schema::field<&Whiteboard::event>());
}
QUILLMAR_IPC_NEWTYPE(ControlPermissionsRemoteModify, std::optional<bool>);

}  // namespace data

using Data =
    std::variant<data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
                 data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus, data::Config,
                 data::Options, data::NatType, data::ConfirmedKey, data::RawMessage, data::Socks, data::FS, data::Test,
                 data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState, data::TestRendezvousServer,
                 data::Deployed, data::Keyboard, data::KeyboardResponse, data::Mouse, data::Control, data::Theme,
                 data::Language, data::Empty, data::Disconnected, data::DataPortableService, data::SwitchSidesRequest,
                 data::SwitchSidesUuid, data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming,
                 data::StartVoiceCall, data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog,
                 data::CmErr, data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone, data::FileReadError,
                 data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec, data::VideoConnCount,
                 data::WaylandScreencastRestoreToken, data::HwCodecConfig, data::RemoveTrustedDevices,
                 data::ClearTrustedDevices, data::InstallOption, data::ControllingSessionCount, data::SocksWs,
                 data::HasNoActiveConns, data::Whiteboard, data::ControlPermissionsRemoteModify>;

// Catches an alternative added or dropped without a matching update of the number. It does not
// notice two alternatives exchanged, which would shift their indices and so the names and content
// readers looked up by index.
static_assert(std::variant_size_v<Data> == 60);

namespace data {
// Placed in namespace data on purpose: Data is only an alias of a std::variant, and
// argument-dependent lookup reaches this namespace through the variant's alternatives, not through
// the place where the alias is declared.
constexpr auto ipc_schema(std::type_identity<Data>) { return schema::EnvelopeForm{"Data"}; }
}  // namespace data

// The 60 variant names in index order.
inline constexpr const auto& kDataVariantNames = schema::variant_names<Data>;

// The variant's name as written in "t" ("SyncConfig" for index 18).
std::string_view data_variant_name(std::size_t index);
// Uses the active alternative's index, so both overloads give the same name for the same message.
inline std::string_view data_variant_name(const Data& d) { return data_variant_name(d.index()); }

// True for the variants that may carry secret material: a configuration push
// (the host's key pair, passwords) and a confirmed key pair. Their written
// text is wiped after use and the writer wipes every buffer it outgrows.
bool data_holds_secrets(const Data& d);

// Writes one message. When data_holds_secrets(d), wipe the text after use
// (json::wipe_text in src/ipc/json_writer.hpp).
std::string data_to_json(const Data& d);

// What a read noticed without failing.
struct ReadReport {
  // Fields of Config, Config2 or Socks5Server whose value could not be read
  // and that took their empty value instead.
  std::size_t defaulted_fields = 0;
  // The deepest nesting of arrays and objects in the text, the message's own
  // object or array at level 1, values skipped under unknown members included.
  std::size_t deepest_nesting = 0;
};

// Reads one message (the text of one frame payload).
sys::Result<Data> data_from_json(std::string_view text);
// The report is the way to tell an empty value that was sent from one that took the place of an
// unreadable field, since the resulting Data looks the same in both cases.
sys::Result<Data> data_from_json(std::string_view text, ReadReport& report);

}  // namespace libquillmar::ipc
