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

namespace libquillmar::ipc {

// The configuration pair of a push. Its secret key is wiped when released.
struct ConfigPair {
  zeb_common::config::Config config;
  zeb_common::config::Config2 config2;

  ConfigPair() = default;
  ConfigPair(zeb_common::config::Config c, zeb_common::config::Config2 c2)
      : config(std::move(c)), config2(std::move(c2)) {}
  ConfigPair(const ConfigPair&) = default;
  ConfigPair(ConfigPair&&) noexcept = default;
  ConfigPair& operator=(const ConfigPair&) = default;
  ConfigPair& operator=(ConfigPair&&) noexcept = default;
  ~ConfigPair();
  friend bool operator==(const ConfigPair&, const ConfigPair&) = default;
};

// The payload of SocksWs: an optional proxy setting and a text.
struct SocksWsPayload {
  std::optional<zeb_common::config::Socks5Server> socks;
  std::string text;
  friend bool operator==(const SocksWsPayload&, const SocksWsPayload&) = default;
};

namespace data {

#define QUILLMAR_IPC_UNIT(Name)                                 \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
#define QUILLMAR_IPC_NEWTYPE(Name, ...)                         \
  struct Name {                                                 \
    __VA_ARGS__ value{};                                        \
    friend bool operator==(const Name&, const Name&) = default; \
  }

struct Login {
  std::int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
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
  friend bool operator==(const Login&, const Login&) = default;
};
struct ChatMessage {
  std::string text;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};
struct SwitchPermission {
  std::string name;
  bool enabled = false;
  friend bool operator==(const SwitchPermission&, const SwitchPermission&) = default;
};
QUILLMAR_IPC_NEWTYPE(SystemInfo, std::optional<std::string>);
QUILLMAR_IPC_NEWTYPE(ClickTime, std::int64_t);
QUILLMAR_IPC_NEWTYPE(MouseMoveTime, std::int64_t);
QUILLMAR_IPC_UNIT(Authorize);
QUILLMAR_IPC_UNIT(Close);
QUILLMAR_IPC_NEWTYPE(UserSid, std::optional<std::uint32_t>);
QUILLMAR_IPC_NEWTYPE(OnlineStatus, std::optional<std::pair<std::int64_t, bool>>);
// One option item: a name and an optional value.
struct Config {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const Config&, const Config&) = default;
};
QUILLMAR_IPC_NEWTYPE(Options, std::optional<std::map<std::string, std::string>>);
QUILLMAR_IPC_NEWTYPE(NatType, std::optional<std::int32_t>);
QUILLMAR_IPC_NEWTYPE(ConfirmedKey, std::optional<std::pair<Bytes, Bytes>>);
QUILLMAR_IPC_NEWTYPE(RawMessage, Bytes);
QUILLMAR_IPC_NEWTYPE(Socks, std::optional<zeb_common::config::Socks5Server>);
QUILLMAR_IPC_NEWTYPE(FS, ipc::FS);
QUILLMAR_IPC_UNIT(Test);
// Empty box: no value (the query for the stored pair).
QUILLMAR_IPC_NEWTYPE(SyncConfig, Boxed<ConfigPair>);
QUILLMAR_IPC_NEWTYPE(ClipboardFileEnabled, bool);
struct PrivacyModeState {
  std::int32_t impl = 0;
  ipc::PrivacyModeState state{};
  std::string text;
  friend bool operator==(const PrivacyModeState&, const PrivacyModeState&) = default;
};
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
  SwitchSidesUuidMode mode{};
  std::optional<bool> flag;
  friend bool operator==(const SwitchSidesUuid&, const SwitchSidesUuid&) = default;
};
QUILLMAR_IPC_UNIT(SwitchSidesBack);
QUILLMAR_IPC_NEWTYPE(UrlLink, std::string);
QUILLMAR_IPC_UNIT(VoiceCallIncoming);
QUILLMAR_IPC_UNIT(StartVoiceCall);
QUILLMAR_IPC_NEWTYPE(VoiceCallResponse, bool);
QUILLMAR_IPC_NEWTYPE(CloseVoiceCall, std::string);
QUILLMAR_IPC_NEWTYPE(FileTransferLog, std::pair<std::string, std::string>);
QUILLMAR_IPC_NEWTYPE(CmErr, std::string);
struct ReadJobInitResult {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  JobResult result;
  friend bool operator==(const ReadJobInitResult&, const ReadJobInitResult&) = default;
};
struct FileBlockFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;  // never carried in JSON: always empty after reading
  bool compressed = false;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileBlockFromCM&, const FileBlockFromCM&) = default;
};
struct FileReadDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileReadDone&, const FileReadDone&) = default;
};
struct FileReadError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileReadError&, const FileReadError&) = default;
};
struct FileDigestFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t last_modified = 0;
  std::uint64_t file_size = 0;
  bool is_resume = false;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileDigestFromCM&, const FileDigestFromCM&) = default;
};
struct AllFilesResult {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  std::string path;
  JobResult result;
  friend bool operator==(const AllFilesResult&, const AllFilesResult&) = default;
};
QUILLMAR_IPC_UNIT(CheckHwcodec);
QUILLMAR_IPC_NEWTYPE(VideoConnCount, std::optional<std::uint64_t>);
QUILLMAR_IPC_NEWTYPE(WaylandScreencastRestoreToken, std::pair<std::string, std::string>);
QUILLMAR_IPC_NEWTYPE(HwCodecConfig, std::optional<std::string>);
QUILLMAR_IPC_NEWTYPE(RemoveTrustedDevices, std::vector<Bytes>);
QUILLMAR_IPC_UNIT(ClearTrustedDevices);
QUILLMAR_IPC_NEWTYPE(InstallOption, std::optional<std::pair<std::string, std::string>>);
QUILLMAR_IPC_NEWTYPE(ControllingSessionCount, std::uint64_t);
// Empty box: no value.
QUILLMAR_IPC_NEWTYPE(SocksWs, Boxed<SocksWsPayload>);
QUILLMAR_IPC_NEWTYPE(HasNoActiveConns, std::optional<bool>);
struct Whiteboard {
  std::string name;
  CustomEvent event;
  friend bool operator==(const Whiteboard&, const Whiteboard&) = default;
};
QUILLMAR_IPC_NEWTYPE(ControlPermissionsRemoteModify, std::optional<bool>);

#undef QUILLMAR_IPC_UNIT
#undef QUILLMAR_IPC_NEWTYPE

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

static_assert(std::variant_size_v<Data> == 60);

// The variant's name as written in "t" ("SyncConfig" for index 18).
std::string_view data_variant_name(std::size_t index);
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
};

// Reads one message (the text of one frame payload).
sys::Result<Data> data_from_json(std::string_view text);
sys::Result<Data> data_from_json(std::string_view text, ReadReport& report);

}  // namespace libquillmar::ipc
