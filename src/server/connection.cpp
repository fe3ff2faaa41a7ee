/*
 * Holds the connection state that the process shares, and answers small questions about process
 * role, client name and options. HandlerState keeps each collection in its own guard, so a method
 * sees one collection consistently but not several at one instant. The free functions of the same
 * names forward to the single handler_state(). Overloads that take their inputs as arguments hold
 * the logic, and the plain ones feed them the real arguments, configuration and clock.
 */
#include "src/server/connection.hpp"

#include "libs/platform/process_args.hpp"
#include "libs/zeb_common/src/config/local_config.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "src/server/public_server.hpp"

namespace libquillmar::server {

// args[0] is the program itself. A lone program name or a plain word after it counts as main,
// while "--server" or another "--" switch does not.
bool is_main_process_args(std::span<const std::string> args) { return args.size() < 2 || !args[1].starts_with("--"); }

bool is_server_process_args(std::span<const std::string> args) { return args.size() >= 2 && args[1] == "--server"; }

bool IS_MAIN_PROCESS() {
  // Worked out on the first call and kept for the life of the process.
  static const bool value = is_main_process_args(sys::process_arguments());
  return value;
}

bool IS_SERVER_PROCESS() {
  static const bool value = is_server_process_args(sys::process_arguments());
  return value;
}

HandlerState::HandlerState() : HandlerState([] { return std::chrono::steady_clock::now(); }) {}

HandlerState::HandlerState(Clock now) : now_(std::move(now)) {}

bool HandlerState::has_no_active_conns() {
  // The list is copied and its guard released before the counter is read, so a session starting in
  // between can be missed.
  auto ids = active_conn_ids.copy();
  return ids.empty() && controlling_session_count.load(std::memory_order_seq_cst) == 0;
}

// One refusal outweighs any number of grants, whatever the order: states 2, 1 give false, and 0, 2
// give true. An empty list, or one without a 1 or a 2, gives no value, leaving the decision to the
// caller.
std::optional<bool> HandlerState::control_permissions_remote_modify() {
  return control_permission_list.with([](const std::vector<ControlPermission>& list) -> std::optional<bool> {
    bool allowed = false;
    for (const auto& entry : list) {
      unsigned state = remote_modify_state(entry.permissions);
      if (state == 1) return false;
      if (state == 2) allowed = true;
    }
    if (allowed) return true;
    return std::nullopt;
  });
}

std::vector<std::int32_t> HandlerState::get_active_conn_ids() { return active_conn_ids.copy(); }

std::size_t HandlerState::video_conn_count() {
  return conn_records.with([](const std::vector<ConnRecord>& records) {
    std::size_t count = 0;
    for (const auto& r : records) {
      if (!r.non_video) ++count;
    }
    return count;
  });
}

// A second request under the same key replaces the first one's time and UUID. These requests are a
// separate map from switch_sides_uuids, which check_switch_sides_uuid reads.
void HandlerState::record_switch_sides_request(std::string key, const Uuid& uuid) {
  auto now = now_();
  switch_sides_requests.with([&](auto& map) {
    map.insert_or_assign(std::move(key), SwitchSidesRequestEntry{now, uuid});
  });
}

// Succeeds only for an unexpired, unused entry whose UUID matches. With `consume` false it is a
// mere look, and the same UUID can pass again.
bool HandlerState::check_switch_sides_uuid(std::string_view uuid_text, const std::string& key, bool consume) {
  auto uuid = parse_uuid(uuid_text);
  // Malformed text returns before the map is touched, so it neither expires nor consumes anything.
  if (!uuid) return false;
  return switch_sides_uuids.with([&](std::map<std::string, SwitchSidesUuidEntry>& map) {
    auto now = now_();
    // Expired entries of every key go first, so the lookup below cannot find one. An entry exactly
    // kSwitchSidesUuidLifetime old is already expired.
    std::erase_if(map, [&](const auto& item) {
      // An entry stamped in the future stays.
      return item.second.time <= now && now - item.second.time >= kSwitchSidesUuidLifetime;
    });
    auto it = map.find(key);
    if (it == map.end()) return false;
    bool ok = it->second.uuid == *uuid && !it->second.used;
    // A used entry stays in the map until it expires, and further checks of it fail. Testing and
    // marking happen under one guard, so two callers cannot both consume it.
    if (ok && consume) it->second.used = true;
    return ok;
  });
}

HandlerState& handler_state() {
  // Never destroyed, so threads still running at exit can go on using it.
  static auto* state = new HandlerState();
  return *state;
}

bool has_no_active_conns() { return handler_state().has_no_active_conns(); }
std::optional<bool> control_permissions_remote_modify() { return handler_state().control_permissions_remote_modify(); }
std::vector<std::int32_t> get_active_conn_ids() { return handler_state().get_active_conn_ids(); }
void record_switch_sides_request(std::string key, const Uuid& uuid) {
  handler_state().record_switch_sides_request(std::move(key), uuid);
}
bool check_switch_sides_uuid(std::string_view uuid_text, const std::string& key, bool consume) {
  return handler_state().check_switch_sides_uuid(uuid_text, key, consume);
}

// Lower-case hex in groups of four digits: bytes 12 ab 0f become "12ab 0f".
std::string key_fingerprint_text(std::span<const std::uint8_t> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  if (key.empty()) return out;
  // Two digits a byte and at most one space per two bytes; three bytes reserve 6 + 1 = 7
  // characters.
  out.reserve(key.size() * 2 + key.size() / 2);
  std::size_t position = 0;
  for (std::uint8_t byte : key) {
    for (char digit : {kDigits[byte >> 4], kDigits[byte & 0x0f]}) {
      // `position` counts digits and not spaces, so a space comes before the fifth, ninth and so
      // on, and none leads or trails.
      if (position != 0 && position % 4 == 0) out.push_back(' ');
      out.push_back(digit);
      ++position;
    }
  }
  return out;
}

bool is_custom_client(std::string_view app_name) { return app_name != "Quillmar"; }

bool is_custom_client() {
  return zeb_common::config::app_name_global().read([](const std::string& name) { return is_custom_client(name); });
}

std::string normalize_option_value(std::string_view key,
                                   const std::function<std::string(std::string_view)>& local_option,
                                   const std::function<bool()>& rendezvous_server_is_public) {
  std::string value = local_option(key);
  if (key == "lang" && (value == "pt" || value == "br")) return "pt-br";
  // Only an empty value depends on the server: it stays empty on a public one and becomes "N"
  // elsewhere. A value that was set is returned as it is, without asking about the server.
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") && value.empty()) {
    return rendezvous_server_is_public() ? std::string() : std::string("N");
  }
  return value;
}

std::string normalize_option_value(std::string_view key) {
  return normalize_option_value(
      key, [](std::string_view k) { return zeb_common::config::get_local_option(k); },
      [] { return is_public_server(zeb_common::config::get_rendezvous_server()); });
}

// Zero also stands for no known latency.
std::int64_t max_server_latency() { return zeb_common::config::max_server_latency().value_or(0); }

Guarded<std::map<std::string, std::string>>& UI_OPTIONS_CACHE() {
  static auto* cache = [] {
    auto* c = new Guarded<std::map<std::string, std::string>>();
    // Copied from the configuration once, on first use; later configuration changes do not reach
    // the cache through this function.
    c->with([](auto& map) { map = zeb_common::config::get_options(); });
    return c;
  }();
  return *cache;
}

}  // namespace libquillmar::server
