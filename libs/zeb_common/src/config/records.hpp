#pragma once
// The two persistent settings records and the proxy setting they carry. The
// same types travel in the local IPC messages (SyncConfig, Socks).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeb_common::config {

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;  // plain in memory; stored-secret form in the file

  friend bool operator==(const Socks5Server&, const Socks5Server&) = default;
};

// The host identity. Fields in declaration order, which is also the order of
// the file and of the JSON form.
struct Config {
  std::string id;        // plain in memory
  std::string enc_id;    // the id in stored-secret form
  std::string password;  // permanent password in its storage form
  std::string salt;
  // Secret key (64 bytes) then public key (32 bytes); both empty when none.
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  friend bool operator==(const Config&, const Config&) = default;
};

// The connection settings.
struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;       // plain in memory
  std::string trusted_devices;  // already encrypted, same in memory and file
  std::optional<Socks5Server> socks;
  std::map<std::string, std::string> options;

  friend bool operator==(const Config2&, const Config2&) = default;
};

}  // namespace zeb_common::config
