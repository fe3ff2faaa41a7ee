#pragma once
// Readers of every payload of the IPC message schema from a buffered
// ContentTree: used when a message's (or a nested union's) "c" member comes
// before its "t". Errors are returned unpositioned; the envelope reader gives
// them its own position when it gives up.
#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "src/ipc/content_tree.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/json_cursor.hpp"

namespace libquillmar::ipc {

// Fields of Config, Config2 and Socks5Server that fell back to their empty
// value are added to `defaulted`.
json::Result<Data> content_read_data(std::size_t variant, const ContentNode& content, std::size_t& defaulted);

// Whole values of the nested unions (tag and content from the tree).
json::Result<FS> content_read_fs(const ContentNode& n);
json::Result<DataKeyboard> content_read_data_keyboard_value(const ContentNode& n);
json::Result<DataKeyboardResponse> content_read_data_keyboard_response_value(const ContentNode& n);
json::Result<DataMouse> content_read_data_mouse_value(const ContentNode& n);
json::Result<DataControl> content_read_data_control_value(const ContentNode& n);
json::Result<DataPortableService> content_read_data_portable_service_value(const ContentNode& n);
json::Result<PrivacyModeState> content_read_privacy_mode_state_value(const ContentNode& n);
json::Result<CustomEvent> content_read_custom_event_value(const ContentNode& n);

// The content of one known variant of a nested union.
json::Result<FS> content_read_fs_variant(std::size_t variant, const ContentNode& content);
json::Result<DataKeyboard> content_read_data_keyboard(std::size_t variant, const ContentNode& content);
json::Result<DataKeyboardResponse> content_read_data_keyboard_response(std::size_t variant, const ContentNode& content);
json::Result<DataMouse> content_read_data_mouse(std::size_t variant, const ContentNode& content);
json::Result<DataControl> content_read_data_control(std::size_t variant, const ContentNode& content);
json::Result<DataPortableService> content_read_data_portable_service(std::size_t variant, const ContentNode& content);
json::Result<PrivacyModeState> content_read_privacy_mode_state(std::size_t variant, const ContentNode& content);
json::Result<CustomEvent> content_read_custom_event(std::size_t variant, const ContentNode& content);

// Records and value readers.
json::Result<ConfigPair> content_read_sync_config_records(const ContentNode& n, std::size_t& defaulted);
json::Result<zeb_common::config::Socks5Server> content_read_socks5_server(const ContentNode& n, std::size_t& defaulted);
json::Result<std::pair<Bytes, Bytes>> content_read_byte_pair(const ContentNode& n);
json::Result<std::map<std::string, std::string>> content_read_string_map(const ContentNode& n);
json::Result<std::map<std::string, bool>> content_read_bool_map(const ContentNode& n);
json::Result<Cursor> content_read_cursor(const ContentNode& n);
json::Result<Key> content_read_key(const ContentNode& n);
json::Result<MouseButton> content_read_mouse_button(const ContentNode& n);
json::Result<JobResult> content_read_job_result(const ContentNode& n);
json::Result<SwitchSidesUuidMode> content_read_switch_sides_uuid_mode(const ContentNode& n);

// Room reserved ahead for a list read from a tree: its element count, capped.
inline constexpr std::size_t kReserveByteList = 1048576;   // plain byte strings
inline constexpr std::size_t kReserveByteBuffer = 4096;    // shared-buffer byte strings
inline constexpr std::size_t kReserveByteStrings = 32768;  // lists of byte strings
inline constexpr std::size_t kReserveFilePairs = 32768;    // NewWrite's files

// The hook of the direct envelope reader: the content of variant `variant` of
// union U, read from the tree buffered before the tag.
inline json::Result<Data> content_read_variant(std::type_identity<Data>, std::size_t v, const ContentNode& n,
                                               std::size_t& defaulted) {
  return content_read_data(v, n, defaulted);
}
inline json::Result<FS> content_read_variant(std::type_identity<FS>, std::size_t v, const ContentNode& n,
                                             std::size_t&) {
  return content_read_fs_variant(v, n);
}
inline json::Result<DataKeyboard> content_read_variant(std::type_identity<DataKeyboard>, std::size_t v,
                                                       const ContentNode& n, std::size_t&) {
  return content_read_data_keyboard(v, n);
}
inline json::Result<DataKeyboardResponse> content_read_variant(std::type_identity<DataKeyboardResponse>, std::size_t v,
                                                               const ContentNode& n, std::size_t&) {
  return content_read_data_keyboard_response(v, n);
}
inline json::Result<DataMouse> content_read_variant(std::type_identity<DataMouse>, std::size_t v, const ContentNode& n,
                                                    std::size_t&) {
  return content_read_data_mouse(v, n);
}
inline json::Result<DataControl> content_read_variant(std::type_identity<DataControl>, std::size_t v,
                                                      const ContentNode& n, std::size_t&) {
  return content_read_data_control(v, n);
}
inline json::Result<DataPortableService> content_read_variant(std::type_identity<DataPortableService>, std::size_t v,
                                                              const ContentNode& n, std::size_t&) {
  return content_read_data_portable_service(v, n);
}
inline json::Result<PrivacyModeState> content_read_variant(std::type_identity<PrivacyModeState>, std::size_t v,
                                                           const ContentNode& n, std::size_t&) {
  return content_read_privacy_mode_state(v, n);
}
inline json::Result<CustomEvent> content_read_variant(std::type_identity<CustomEvent>, std::size_t v,
                                                      const ContentNode& n, std::size_t&) {
  return content_read_custom_event(v, n);
}

}  // namespace libquillmar::ipc
