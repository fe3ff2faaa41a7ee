#pragma once
// Process-wide values the request handler shares with the rest of the
// application: the process kind, two input timestamps, the controlling-session
// counter, the lists of active connections and their permissions, the
// switch-sides bookkeeping and the options snapshot of the user-interface side.
// Most of them have no writer in the service; they keep their initial values
// and the queries answer from those.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/server/uuid.hpp"

namespace libquillmar::server {

// A value behind its own mutual-exclusion lock; readers copy under the lock.
template <class T>
class Guarded {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// From the process arguments (program path first).
bool is_main_process_args(std::span<const std::string> args);
bool is_server_process_args(std::span<const std::string> args);

// Fixed at first use from the arguments of the running process.
bool IS_MAIN_PROCESS();
bool IS_SERVER_PROCESS();

// One record of CONN_RECORDS; its writers keep more than the service reads.
struct ConnRecord {
  std::int32_t conn_id = 0;
  // False for a record that counts as a video connection.
  bool non_video = false;
};

// One entry of CONTROL_PERMISSION_LIST.
struct ControlPermission {
  std::int32_t conn_id = 0;
  std::uint64_t permissions = 0;  // bits 22-23: the remote-modify state
};

// The 2-bit remote-modify state of a permission word: 0 not set, 1 forbidden,
// 2 allowed, 3 read as not set.
inline constexpr unsigned kRemoteModifyShift = 22;
inline unsigned remote_modify_state(std::uint64_t permissions) {
  return static_cast<unsigned>((permissions >> kRemoteModifyShift) & 0x3);
}

struct SwitchSidesRequestEntry {
  std::chrono::steady_clock::time_point time;
  Uuid uuid{};
};

struct SwitchSidesUuidEntry {
  std::chrono::steady_clock::time_point time;
  Uuid uuid{};
  bool used = false;
};

// How long a granted switch-sides UUID stays valid.
inline constexpr std::chrono::seconds kSwitchSidesUuidLifetime{10};

// The handler's shared state. The process-wide value is one instance
// (handler_state()); tests build their own with a clock of theirs.
class HandlerState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  HandlerState();
  explicit HandlerState(Clock now);
  HandlerState(const HandlerState&) = delete;
  HandlerState& operator=(const HandlerState&) = delete;

  std::atomic<std::int64_t> click_time{0};
  std::atomic<std::int64_t> mouse_move_time{0};
  std::atomic<std::size_t> controlling_session_count{0};
  std::atomic<bool> deployment_flag{false};
  std::atomic<bool> server_sync_flag{false};

  Guarded<std::vector<std::int32_t>> active_conn_ids;
  Guarded<std::vector<ConnRecord>> conn_records;
  Guarded<std::vector<ControlPermission>> control_permission_list;
  Guarded<std::map<std::string, SwitchSidesRequestEntry>> switch_sides_requests;
  Guarded<std::map<std::string, SwitchSidesUuidEntry>> switch_sides_uuids;

  // No active connection id and no controlling session.
  bool has_no_active_conns();
  // Forbidden (any entry in state 1) wins over allowed (state 2); nothing
  // when no entry holds either.
  std::optional<bool> control_permissions_remote_modify();
  std::vector<std::int32_t> get_active_conn_ids();
  // The records whose flag is false.
  std::size_t video_conn_count();

  void record_switch_sides_request(std::string key, const Uuid& uuid);
  // Purges entries 10 s old or older, then tests the key's entry: its UUID
  // equals the parsed text and it is unused. `consume` marks a matching entry
  // used. A text that is no UUID gives false and touches nothing.
  bool check_switch_sides_uuid(std::string_view uuid_text, const std::string& key, bool consume);

 private:
  Clock now_;
};

HandlerState& handler_state();

// The process-wide names over handler_state().
inline std::atomic<std::int64_t>& CLICK_TIME() { return handler_state().click_time; }
inline std::atomic<std::int64_t>& MOUSE_MOVE_TIME() { return handler_state().mouse_move_time; }
inline std::atomic<std::size_t>& CONTROLLING_SESSION_COUNT() { return handler_state().controlling_session_count; }
inline std::atomic<bool>& DEPLOYMENT_FLAG() { return handler_state().deployment_flag; }
inline std::atomic<bool>& SERVER_SYNC_FLAG() { return handler_state().server_sync_flag; }
inline Guarded<std::vector<std::int32_t>>& ACTIVE_CONN_IDS() { return handler_state().active_conn_ids; }
inline Guarded<std::vector<ConnRecord>>& CONN_RECORDS() { return handler_state().conn_records; }
inline Guarded<std::vector<ControlPermission>>& CONTROL_PERMISSION_LIST() {
  return handler_state().control_permission_list;
}
inline Guarded<std::map<std::string, SwitchSidesRequestEntry>>& SWITCH_SIDES_REQUESTS() {
  return handler_state().switch_sides_requests;
}
inline Guarded<std::map<std::string, SwitchSidesUuidEntry>>& SWITCH_SIDES_UUIDS() {
  return handler_state().switch_sides_uuids;
}

bool has_no_active_conns();
std::optional<bool> control_permissions_remote_modify();
std::vector<std::int32_t> get_active_conn_ids();
void record_switch_sides_request(std::string key, const Uuid& uuid);
bool check_switch_sides_uuid(std::string_view uuid_text, const std::string& key, bool consume);

// Lower-case hexadecimal in groups of four digits separated by single spaces;
// the empty text for an empty key.
std::string key_fingerprint_text(std::span<const std::uint8_t> key);

// False only when the application name is exactly "Quillmar".
bool is_custom_client(std::string_view app_name);
bool is_custom_client();

// The largest recorded rendezvous latency (signed comparison); 0 when none
// is recorded.
std::int64_t max_server_latency();

// The local option as the user interface shows it: "lang" "pt" or "br" as
// "pt-br"; an empty "enable-webrtc", "enable-udp-punch" or "enable-ipv6-punch"
// as "N" unless the rendezvous server in force is a public one.
std::string normalize_option_value(std::string_view key,
                                   const std::function<std::string(std::string_view)>& local_option,
                                   const std::function<bool()>& rendezvous_server_is_public);
std::string normalize_option_value(std::string_view key);

// UI_OPTIONS_CACHE: every option as get_options gave it at first use.
Guarded<std::map<std::string, std::string>>& UI_OPTIONS_CACHE();

}  // namespace libquillmar::server
