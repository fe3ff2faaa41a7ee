/*
 * Answers option, rendezvous-server, latency, NAT, serial and proxy queries from a Config2 store
 * combined with the override and default layers. Reads pick the first layer that supplies a value;
 * setters edit Config2 inside the store's callback and save only on a real change. Measured
 * latencies live in ServerState under their own mutex, and the best one decides which server is
 * written to Config2. The free functions at the end forward to a single process-wide OptionAccess.
 */
#include "libs/zeb_common/src/config/options.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "libs/zeb_common/src/config/build_settings.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace zeb_common::config {
namespace {

constexpr std::string_view kTarget = "zeb_common::config";

std::string value_or_empty(const OptionMap::Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// A missing default key counts as not equal.
bool default_setting_equals(const OptionMap::Values& values, const std::string& key, const std::string& value) {
  auto it = values.find(key);
  return it != values.end() && it->second == value;
}

}  // namespace

// The result has at least one piece: "" gives one empty text, and "a,,b" gives "a", "" and "b".
// Callers drop the pieces they cannot use.
std::vector<std::string> split_server_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    out.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::optional<Socks5Server> socks_from_settings(const OptionMap::Values& values) {
  auto url = values.find("proxy-url");
  // Only the presence of "proxy-url" counts, so an empty url still yields a proxy. A missing user
  // name or password becomes empty. The map is read without locking, so callers passing a live
  // layer hold its mutex.
  if (url == values.end()) return std::nullopt;
  return Socks5Server{url->second, value_or_empty(values, "proxy-username"), value_or_empty(values, "proxy-password")};
}

OptionAccess::OptionAccess(ConfigStore& store, OptionMap& override_map, OptionMap& default_map, ServerState& servers,
                           std::string default_rendezvous_host)
    : store_(store),
      override_(override_map),
      default_(default_map),
      servers_(servers),
      default_host_(std::move(default_rendezvous_host)) {}

std::string OptionAccess::get_option(std::string_view key) {
  // The lookup runs inside the callback so that it can search the stored options in place instead
  // of copying the map.
  return store_.read_config2(
      [&](const Config2& c) { return layered_option_lookup(override_, c.options, default_, key).value_or(""); });
}

std::map<std::string, std::string> OptionAccess::get_options() {
  std::map<std::string, std::string> out;
  // The layers are written from weakest to strongest, so a later loop replaces the values of an
  // earlier one: default, then user, then override. This gives each key the value that get_option
  // would pick. The layers are copied one after another, not as one joint snapshot.
  for (auto& [k, v] : default_.snapshot()) out[k] = v;
  for (auto& [k, v] : store_.read_config2([](const Config2& c) { return c.options; })) out[k] = v;
  for (auto& [k, v] : override_.snapshot()) out[k] = v;
  return out;
}

void OptionAccess::set_option(std::string key, std::string value) {
  // A value that may not be saved is handled like an empty one: the user's entry is removed.
  // Setting a key to its default value thus erases the entry, and get_option then finds the
  // default. Nothing is saved when there was no entry to remove.
  const bool can = option_can_save(override_, key, default_, value);
  store_.with_config2([&](Config2& c) {
    auto it = c.options.find(key);
    if (can && !value.empty()) {
      if (it != c.options.end() && it->second == value) return;
      c.options[std::move(key)] = std::move(value);
    } else {
      if (it == c.options.end()) return;
      c.options.erase(it);
    }
    store_.store_config2(c);
  });
}

void OptionAccess::set_options(std::map<std::string, std::string> options) {
  // The given map replaces the user's options as a whole, so keys left out of it are dropped.
  // Entries that are forced or equal to their default are filtered out first. Unlike in
  // set_option, an empty value stays if it passes the filter, and it then hides a default on
  // reading.
  std::erase_if(options,
                [&](const auto& entry) { return !option_can_save(override_, entry.first, default_, entry.second); });
  store_.with_config2([&](Config2& c) {
    if (c.options == options) return;
    c.options = std::move(options);
    store_.store_config2(c);
  });
}

// Tries the sources in order until one is not empty: the override text, the
// "custom-rendezvous-server" option, the fallback text, the server stored by
// update_server_latency, and last the head of the server list.
std::string OptionAccess::get_rendezvous_server() {
  std::string server = servers_.server_override.get();
  if (server.empty()) server = get_option("custom-rendezvous-server");
  if (server.empty()) server = servers_.fallback_server.get();
  if (server.empty()) server = store_.read_config2([](const Config2& c) { return c.rendezvous_server; });
  // The list has at least one element, as get_rendezvous_servers ends with the default host, so
  // front() is valid.
  if (server.empty()) server = get_rendezvous_servers().front();
  // "host" becomes "host:21116", while a text that already holds a colon is kept as it is.
  if (server.find(':') == std::string::npos) server += ":" + std::to_string(RENDEZVOUS_PORT);
  return server;
}

std::vector<std::string> OptionAccess::get_rendezvous_servers() {
  std::string server = servers_.server_override.get();
  if (server.empty()) server = get_option("custom-rendezvous-server");
  if (server.empty()) server = servers_.fallback_server.get();
  // A directly configured server is the whole answer, returned without adding a port.
  if (!server.empty()) return {server};
  // The option list counts only from serial 4 on. Pieces without a dot are dropped, so
  // "a.b,c,,d.e" gives "a.b" and "d.e". If none is left, the default host is used.
  if (store_.read_config2([](const Config2& c) { return c.serial; }) > 3) {
    std::vector<std::string> servers;
    for (auto& piece : split_server_list(get_option("rendezvous-servers"))) {
      if (piece.find('.') != std::string::npos) servers.push_back(std::move(piece));
    }
    if (!servers.empty()) return servers;
  }
  return {default_host_};
}

void OptionAccess::reset_server_latencies() {
  std::lock_guard lock(servers_.latencies_mutex);
  // Clears only the measurements; the server already chosen in Config2 stays.
  servers_.latencies.clear();
}

// Records the measurement, then picks the server with the smallest positive latency and stores it
// if it differs from the current one.
void OptionAccess::update_server_latency(const std::string& server, std::int64_t latency) {
  {
    std::lock_guard lock(servers_.latencies_mutex);
    servers_.latencies[server] = latency;
  }
  std::optional<std::string> best;
  {
    std::lock_guard lock(servers_.latencies_mutex);
    std::int64_t best_latency = 0;
    for (const auto& [name, value] : servers_.latencies) {
      // Zero and negative values are recorded but cannot win: with a at 40, b at 25 and c at -1, b
      // is chosen. best_latency is not compared until a first candidate is set.
      if (value > 0 && (!best || value < best_latency)) {
        best = name;
        best_latency = value;
      }
    }
  }
  // Without a positive latency the stored server is kept.
  if (!best) return;
  store_.with_config2([&](Config2& c) {
    if (c.rendezvous_server == *best) return;
    log::debug(kTarget, "Update rendezvous_server in config to {}", *best);
    {
      // The mutex was released after the choice and is not recursive, so it is taken again here to
      // list the map.
      std::lock_guard lock(servers_.latencies_mutex);
      std::string line = "{";
      bool first = true;
      for (const auto& [name, value] : servers_.latencies) {
        line += first ? "" : ", ";
        line += fmt::format("\"{}\": {}", name, value);
        first = false;
      }
      // The doubled brace in the format prints one "}", which closes the list opened above.
      log::debug(kTarget, "{}}}", line);
    }
    c.rendezvous_server = *best;
    store_.store_config2(c);
  });
}

std::optional<std::int64_t> OptionAccess::max_server_latency() {
  std::lock_guard lock(servers_.latencies_mutex);
  std::optional<std::int64_t> out;
  for (const auto& [name, value] : servers_.latencies) {
    // Zero and negative values count here, unlike in the choice of the best server: a lone -1
    // gives -1.
    if (!out || value > *out) out = value;
  }
  return out;
}

std::int32_t OptionAccess::get_nat_type() {
  return store_.read_config2([](const Config2& c) { return c.nat_type; });
}

void OptionAccess::set_nat_type(std::int32_t nat_type) {
  store_.with_config2([&](Config2& c) {
    if (c.nat_type == nat_type) return;
    c.nat_type = nat_type;
    store_.store_config2(c);
  });
}

std::int32_t OptionAccess::get_serial() {
  // The floor of 3 applies only to what is read: a stored 0 reads as 3, while set_serial stores
  // the number unchanged.
  return std::max(store_.read_config2([](const Config2& c) { return c.serial; }), std::int32_t{3});
}

void OptionAccess::set_serial(std::int32_t serial) {
  store_.with_config2([&](Config2& c) {
    if (c.serial == serial) return;
    c.serial = serial;
    store_.store_config2(c);
  });
}

std::optional<Socks5Server> OptionAccess::get_socks() {
  std::shared_lock override_lock(override_.mutex);
  auto forced = socks_from_settings(override_.values);
  auto stored = store_.read_config2([&](const Config2& c) {
    std::shared_lock default_lock(default_.mutex);
    // Both candidates are copied out so that the choice can be made after the callback: the forced
    // proxy first, then the stored one, then the default.
    return std::pair{c.socks, socks_from_settings(default_.values)};
  });
  if (forced) return forced;
  if (stored.first) return stored.first;
  return stored.second;
}

void OptionAccess::set_socks(std::optional<Socks5Server> socks) {
  {
    std::shared_lock lock(override_.mutex);
    // With a forced proxy the call changes nothing, as get_socks would answer the forced one
    // anyway.
    if (override_.values.contains("proxy-url")) return;
  }
  store_.with_config2([&](Config2& c) {
    // Once a proxy is stored, a different value replaces it without a look at the defaults. An
    // empty argument clears it, and get_socks then falls back to the default proxy.
    if (c.socks) {
      if (socks && *socks == *c.socks) return;
      c.socks = std::move(socks);
      store_.store_config2(c);
      return;
    }
    if (!socks) return;
    {
      std::shared_lock lock(default_.mutex);
      const auto& d = default_.values;
      if (d.contains("proxy-url") && default_setting_equals(d, "proxy-url", socks->proxy) &&
          default_setting_equals(d, "proxy-username", socks->username) &&
          default_setting_equals(d, "proxy-password", socks->password)) {
        return;  // get_socks yields it from the defaults anyway
      }
    }
    c.socks = std::move(socks);
    store_.store_config2(c);
  });
}

ServerState& server_state() {
  static auto* state = new ServerState();
  return *state;
}

OptionAccess& process_option_access() {
  // Built on first use from the other process-wide objects, whose references it keeps. As none of
  // them is deleted, those references stay valid.
  static auto* access = new OptionAccess(process_config_store(), OVERRIDE_SETTINGS(), DEFAULT_SETTINGS(),
                                         server_state(), std::string(RENDEZVOUS_SERVER));
  return *access;
}

std::string get_option(std::string_view key) { return process_option_access().get_option(key); }
std::map<std::string, std::string> get_options() { return process_option_access().get_options(); }
void set_option(std::string key, std::string value) {
  process_option_access().set_option(std::move(key), std::move(value));
}
void set_options(std::map<std::string, std::string> options) {
  process_option_access().set_options(std::move(options));
}
std::string get_rendezvous_server() { return process_option_access().get_rendezvous_server(); }
std::vector<std::string> get_rendezvous_servers() { return process_option_access().get_rendezvous_servers(); }
void reset_server_latencies() { process_option_access().reset_server_latencies(); }
void update_server_latency(const std::string& server, std::int64_t latency) {
  process_option_access().update_server_latency(server, latency);
}
std::optional<std::int64_t> max_server_latency() { return process_option_access().max_server_latency(); }
std::int32_t get_nat_type() { return process_option_access().get_nat_type(); }
void set_nat_type(std::int32_t nat_type) { process_option_access().set_nat_type(nat_type); }
std::int32_t get_serial() { return process_option_access().get_serial(); }
void set_serial(std::int32_t serial) { process_option_access().set_serial(serial); }
std::optional<Socks5Server> get_socks() { return process_option_access().get_socks(); }
void set_socks(std::optional<Socks5Server> socks) { process_option_access().set_socks(std::move(socks)); }

}  // namespace zeb_common::config
