/*
 * Keeps the two settings records in memory, moves them to and from their files and manages the
 * host key pair. A record is created on first access: its file is read, sealed fields are opened
 * and an unusable id is replaced. Later access goes through one mutex per record. Storing seals
 * the secrets in a copy, so the record in memory keeps its plain values. The key pair cache has
 * its own mutex and is filled straight from the file, so the secret store can ask for the public
 * key while a record is being created or written.
 */
#include "libs/zeb_common/src/config/config_store.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/secret_bytes.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"

namespace zeb_common::config {
namespace {

constexpr std::string_view kTarget = "zeb_common::config";
using password_security::kMaxSecretChars;

// Checks the lengths alone, not whether the two halves belong together.
bool valid_pair(const KeyPair& pair) {
  return pair.first.size() == kSecretKeyBytes && pair.second.size() == kPublicKeyBytes;
}

// sodium_memzero is not optimised away as a plain memset before destruction could be. The size
// stays as it was; data() of an empty vector may be null, hence the check.
void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string config_debug_form(const Config& config) {
  std::string out = "Config { id: " + quoted(config.id) + ", enc_id: " + quoted(config.enc_id) +
                    ", key_confirmed: " + (config.key_confirmed ? "true" : "false") + ", keys_confirmed: {";
  bool first = true;
  for (const auto& [key, flag] : config.keys_confirmed) {
    out += first ? "" : ", ";
    out += quoted(key) + ": " + (flag ? "true" : "false");
    first = false;
  }
  return out + "} }";
}

// secrets_ is built from deps_, so deps_ must stay declared before it. The captured this is why
// the store can be neither copied nor moved.
ConfigStore::ConfigStore(Deps deps)
    : deps_(std::move(deps)),
      secrets_(password_security::SecretStore::Deps{
          .machine_uid = deps_.machine_uid,
          .host_public_key = [this] { return cached_host_public_key(); },
      }) {}

namespace {
void trace_loaded(const Config& config) {
  if (log::enabled(log::Level::Trace, kTarget)) {
    log::trace(kTarget, "{}", config_debug_form(config));
  }
}
}  // namespace

Config ConfigStore::load_config_file() {
  Config config = deps_.files->read_config();
  trace_loaded(config);
  return config;
}

Config2 ConfigStore::load_config2_file() { return deps_.files->read_config2(); }

std::string ConfigStore::seal_field(std::string_view field, const std::string& plain, const std::string& stored) const {
  std::string sealed = secrets_.encrypt_or_keep(plain, stored);
  if (sealed.empty() && !plain.empty()) {
    if (password_security::char_count(plain) > kMaxSecretChars) {
      log::error(kTarget, "Not storing {}: longer than {} characters", field, kMaxSecretChars);
    } else {
      log::error(kTarget, "Not storing {}: it could not be sealed", field);
    }
  }
  return sealed;
}

void ConfigStore::store_config(const Config& config) {
  Config copy = config;
  // Three cases: storage that fails validation is dropped with its salt, a value already in
  // storage form is written as it is, and any other non-empty password is sealed, with the value
  // in the file offered for keeping.
  if (auto valid = secrets_.validate_permanent_password_storage(copy.password, copy.salt); !valid) {
    log::error(kTarget, "Clearing invalid permanent password storage before storing config: {}", valid.error());
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !secrets_.decode_permanent_password_storage(copy.password)) {
    Config file = load_config_file();
    copy.password = seal_field("password", copy.password, file.password);
  }
  auto current = secrets_.decrypt_str_or_original(copy.enc_id);
  // The old enc_id is kept while it still opens to the current id. If it opens to "123" and the id
  // is now "456", a new one is sealed.
  if (!(current.decrypted && current.text == copy.id)) {
    copy.enc_id = secrets_.encrypt_str_or_original(copy.id, kMaxSecretChars);
    if (copy.enc_id.empty() && !copy.id.empty()) {
      log::error(kTarget, "Not storing id: longer than {} characters or it could not be sealed", kMaxSecretChars);
    }
  }
  // The file gets the id in sealed form only, so this has to come after enc_id is settled. The
  // caller's record keeps its plain id.
  copy.id.clear();
  deps_.files->write_config(copy);
  wipe(copy.key_pair.first);
}

void ConfigStore::store_config2(const Config2& config) {
  Config2 copy = config;
  Config2 file = load_config2_file();
  if (copy.socks) {
    copy.socks->password = seal_field("socks password", copy.socks->password, file.socks ? file.socks->password : "");
  }
  copy.unlock_pin = seal_field("unlock_pin", copy.unlock_pin, file.unlock_pin);
  deps_.files->write_config2(copy);
}

namespace {
bool usable_id(const std::optional<std::string>& id) {
  return id && !id->empty() && password_security::char_count(*id) <= kMaxSecretChars;
}
}  // namespace

std::string ConfigStore::new_host_id(int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::optional<std::string> id = deps_.auto_id();
    if (id && password_security::char_count(*id) > kMaxSecretChars) {
      log::error(kTarget, "Generated id is longer than {} characters", kMaxSecretChars);
      id.reset();
    }
    if (usable_id(id)) return std::move(*id);
    log::error(kTarget, "Failed to generate new id");
  }
  // The host name may be refused on every attempt alike: the other sources
  // still give an id.
  if (deps_.mac_auto_id) {
    if (std::optional<std::string> id = deps_.mac_auto_id(); usable_id(id)) return std::move(*id);
  }
  // The bound of randombytes_uniform is exclusive, so the + 1 makes 536870911 itself possible; the
  // range starts at 0.
  std::string id = std::to_string(randombytes_uniform(kMaxAutoNumberId + 1));
  log::warn(kTarget, "No id from the host name or a hardware address, generated random id {}", id);
  return id;
}

Config ConfigStore::create_config() {
  // Adopting, unlike load_config_file, marks the file as holding this record, so an equal
  // set_config later need not write it.
  Config config = deps_.files->adopt_config();
  trace_loaded(config);
  if (auto valid = secrets_.validate_permanent_password_storage(config.password, config.salt); !valid) {
    log::error(kTarget, "Failed to validate or decrypt permanent password storage: {}", valid.error());
  }
  auto enc = secrets_.decrypt_str_or_original(config.enc_id);
  if (enc.decrypted) {
    config.id = std::move(enc.text);
    return config;
  }
  if (config.enc_id.empty() && !config.id.empty()) {
    // A plain id from an older file is kept; one that holds a stored-secret
    // value (opening or not) is not an id.
    auto plain = secrets_.decrypt_str_or_original(config.id);
    if (!plain.decrypted && plain.should_store) {
      store_config(config);
      return config;
    }
  }
  log::warn(kTarget, "ID is invalid, generating new one");
  config.id = new_host_id(3);
  // Stored at once, so that the next start finds the same id.
  store_config(config);
  return config;
}

Config2 ConfigStore::create_config2() {
  Config2 config = deps_.files->adopt_config2();
  bool store = false;
  if (config.socks) {
    auto r = secrets_.decrypt_str_or_original(config.socks->password);
    config.socks->password = std::move(r.text);
    store = store || r.should_store;
  }
  auto pin = secrets_.decrypt_str_or_original(config.unlock_pin);
  config.unlock_pin = std::move(pin.text);
  store = store || pin.should_store;
  // One write covers both fields, and it happens only if one of them asked to be stored again.
  if (store) store_config2(config);
  return config;
}

void ConfigStore::ensure_config() {
  // Nothing that create_config reaches on this thread may come back to ensure_config, since
  // call_once would then wait for itself. The record is built before the mutex is taken, and an
  // exception leaves the flag unset, so the next caller tries again.
  std::call_once(config_once_, [this] {
    Config created = create_config();
    std::unique_lock lock(config_mutex_);
    config_ = std::move(created);
  });
}

void ConfigStore::ensure_config2() {
  std::call_once(config2_once_, [this] {
    Config2 created = create_config2();
    std::unique_lock lock(config2_mutex_);
    config2_ = std::move(created);
  });
}

Config ConfigStore::get_config() {
  return read_config([](const Config& c) { return c; });
}

Config2 ConfigStore::get_config2() {
  return read_config2([](const Config2& c) { return c; });
}

bool ConfigStore::set_config(Config config) {
  KeyPair new_pair;
  {
    ensure_config();
    std::unique_lock lock(config_mutex_);
    if (*config_ == config) {
      // Unchanged in memory, but a failed store or another writer may have
      // left the file behind it.
      if (!deps_.files->config_current()) store_config(*config_);
      return false;
    }
    *config_ = std::move(config);
    store_config(*config_);
    new_pair = config_->key_pair;
  }
  {
    // Taken after config_mutex_ is released. The cache is dropped only when the pair differs, and
    // the next get_key_pair then reads the file again.
    std::lock_guard lock(key_pair_mutex_);
    if (key_pair_cache_ && *key_pair_cache_ != new_pair) {
      wipe(key_pair_cache_->first);
      key_pair_cache_.reset();
      log::info(kTarget, "key pair cache invalidated");
    }
  }
  wipe(new_pair.first);
  return true;
}

bool ConfigStore::set_config2(Config2 config) {
  ensure_config2();
  std::unique_lock lock(config2_mutex_);
  if (*config2_ == config) {
    if (!deps_.files->config2_current()) store_config2(*config2_);
    return false;
  }
  // A pushed list replaces the decoded one, so a stale cache never wins.
  if (config2_->trusted_devices != config.trusted_devices) trusted_devices_cache_.invalidate();
  *config2_ = std::move(config);
  store_config2(*config2_);
  return true;
}

KeyPair ConfigStore::get_key_pair() {
  // This mutex can be taken while config_mutex_ is held, when a store needs the host public key.
  // Taking them in the opposite order could deadlock, so the code under this lock reads the file
  // and not the record.
  std::lock_guard lock(key_pair_mutex_);
  if (key_pair_cache_) return *key_pair_cache_;
  Config file = load_config_file();
  KeyPair pair;
  if (valid_pair(file.key_pair)) {
    pair = std::move(file.key_pair);
  } else {
    if (!file.key_pair.first.empty()) {
      log::warn(kTarget, "Stored key pair has the wrong key lengths, generating a new one");
    }
    if (log::enabled(log::Level::Info, kTarget)) {
      log::info(kTarget, "Generated new keypair for id: {}", file.id);
    }
    SecretBytes secret(kSecretKeyBytes);
    std::vector<std::uint8_t> public_key(kPublicKeyBytes);
    // libsodium takes the public key first, while KeyPair holds the secret key first.
    crypto_sign_keypair(public_key.data(), secret.data());
    pair = KeyPair{std::vector<std::uint8_t>(secret.data(), secret.data() + secret.size()), public_key};
    // The task works on its own copy of the pair and wipes it when done. It uses this, so the
    // store must outlive it.
    deps_.spawn([this, stored = pair]() mutable {
      with_config([&](Config& config) {
        config.key_pair = stored;
        store_config(config);
      });
      wipe(stored.first);
    });
    wipe(file.key_pair.first);
  }
  // Cached before the task has stored the pair, so callers in the meantime get this pair and do
  // not generate another.
  key_pair_cache_ = pair;
  return pair;
}

std::optional<std::vector<std::uint8_t>> ConfigStore::cached_host_public_key() {
  std::lock_guard lock(key_pair_mutex_);
  if (!key_pair_cache_) {
    Config file = load_config_file();
    // A missing or malformed pair is not replaced here; only get_key_pair generates one. After the
    // move the wipe below finds an empty vector, otherwise it clears the rejected key.
    if (valid_pair(file.key_pair)) key_pair_cache_ = std::move(file.key_pair);
    wipe(file.key_pair.first);
  }
  if (!key_pair_cache_) return std::nullopt;
  return key_pair_cache_->second;
}

}  // namespace zeb_common::config
