#pragma once
// Option access over the layers (override, the user's options of Config2,
// defaults), the rendezvous-server lookups with the measured latencies, the
// NAT type, the serial and the proxy setting.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/zeb_common/src/config/config_store.hpp"
#include "libs/zeb_common/src/config/option_maps.hpp"
#include "libs/zeb_common/src/config/paths.hpp"

namespace zeb_common::config {

inline constexpr int RENDEZVOUS_PORT = 21116;
inline constexpr std::int32_t UNKNOWN_NAT = 0;
inline constexpr std::int32_t ASYMMETRIC = 1;
inline constexpr std::int32_t SYMMETRIC = 2;

// SERVER_OVERRIDE, FALLBACK_SERVER and SERVER_LATENCIES.
struct ServerState {
  SharedText server_override{""};
  SharedText fallback_server{""};
  std::mutex latencies_mutex;
  std::unordered_map<std::string, std::int64_t> latencies;
};

// "a,b" -> {"a", "b"}: every piece, untrimmed.
std::vector<std::string> split_server_list(std::string_view list);
// The proxy that "proxy-url", "proxy-username" and "proxy-password" of a map
// name; nothing without "proxy-url".
std::optional<Socks5Server> socks_from_settings(const OptionMap::Values& values);

class OptionAccess {
 public:
  OptionAccess(ConfigStore& store, OptionMap& override_map, OptionMap& default_map, ServerState& servers,
               std::string default_rendezvous_host);

  std::string get_option(std::string_view key);
  std::map<std::string, std::string> get_options();
  void set_option(std::string key, std::string value);
  void set_options(std::map<std::string, std::string> options);

  std::string get_rendezvous_server();
  std::vector<std::string> get_rendezvous_servers();
  void reset_server_latencies();
  void update_server_latency(const std::string& server, std::int64_t latency);
  // The largest recorded latency (nothing when none is recorded).
  std::optional<std::int64_t> max_server_latency();

  std::int32_t get_nat_type();
  void set_nat_type(std::int32_t nat_type);
  std::int32_t get_serial();
  void set_serial(std::int32_t serial);

  std::optional<Socks5Server> get_socks();
  void set_socks(std::optional<Socks5Server> socks);

 private:
  ConfigStore& store_;
  OptionMap& override_;
  OptionMap& default_;
  ServerState& servers_;
  std::string default_host_;
};

// Process-wide: CONFIG2 with OVERRIDE_SETTINGS and DEFAULT_SETTINGS.
ServerState& server_state();
OptionAccess& process_option_access();

std::string get_option(std::string_view key);
std::map<std::string, std::string> get_options();
void set_option(std::string key, std::string value);
void set_options(std::map<std::string, std::string> options);
std::string get_rendezvous_server();
std::vector<std::string> get_rendezvous_servers();
void reset_server_latencies();
void update_server_latency(const std::string& server, std::int64_t latency);
std::optional<std::int64_t> max_server_latency();
std::int32_t get_nat_type();
void set_nat_type(std::int32_t nat_type);
std::int32_t get_serial();
void set_serial(std::int32_t serial);
std::optional<Socks5Server> get_socks();
void set_socks(std::optional<Socks5Server> socks);

}  // namespace zeb_common::config
