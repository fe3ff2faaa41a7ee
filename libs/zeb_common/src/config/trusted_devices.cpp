/*
 * Keeps the list of trusted devices as sealed JSON inside Config2, with an opened copy in
 * TrustedDevicesCache. Reading tries the cache, then decrypts and parses the stored text, drops
 * expired entries and fills the cache; writing drops expired entries, serializes, seals, stores
 * and then sets the cache while still inside the config callback. A generation counter in the
 * cache stops a slow reader from putting back a list that was invalidated in the meantime. Parsing
 * is strict: one element that does not fit rejects the whole list.
 */
#include "libs/zeb_common/src/config/trusted_devices.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>

#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/config/config_store.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"

namespace zeb_common::config {
namespace {

constexpr std::string_view kTarget = "zeb_common::config";
// The order carries meaning: field_ and the bits of seen_mask_ index this array, the handlers
// compare against those indexes, and elements written as arrays hold their values in this order.
constexpr std::array<std::string_view, 5> kKeys = {"hwid", "time", "id", "name", "platform"};

// SAX reader of the list. Any event that does not fit makes the whole text
// unreadable (returning false stops the parser).
class ListReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Complete only when done is true; after a failed parse it may hold the elements that came
  // before the error.
  std::vector<TrustedDevice> devices;
  bool done = false;

  bool null() override { return scalar(Kind::Other); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t v) override {
    // Each value handler asks skipping() first, because that call also consumes the mark left by
    // an unknown key.
    if (skipping()) return skip_scalar();
    if (field_ == 1) return set_time(v);
    return false;  // negative: never a byte
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skipping()) return skip_scalar();
    if (in_hwid_) {
      if (v > 255) return false;
      current_.hwid.push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    if (field_ == 1) {
      // The time is signed, so an unsigned number above the signed 64-bit maximum is refused
      // instead of turning negative.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      return set_time(static_cast<std::int64_t>(v));
    }
    return false;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& s) override {
    if (skipping()) return skip_scalar();
    // Only indexes 2 to 4 (id, name, platform) take a string; -1 means no value is expected and 5
    // that the array form is already full.
    if (in_hwid_ || field_ < 2 || field_ > 4) return false;
    std::string& target = field_ == 2 ? current_.id : field_ == 3 ? current_.name : current_.platform;
    target = std::move(s);
    return value_done();
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skipping()) return ++skip_depth_, true;
    if (depth_ == 1 && !in_element_) {
      begin_element(false);
      return true;
    }
    return false;
  }
  // Inside a skipped value keys are not looked at, so duplicates there are accepted. At element
  // level a repeated key fails even when it is an unknown one.
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (!in_element_ || tuple_ || field_ != -1) return false;
    if (!keys_seen_.insert(k).second) return false;  // a key given twice
    auto it = std::find(kKeys.begin(), kKeys.end(), k);
    if (it == kKeys.end()) {
      skip_next_ = true;
      return true;
    }
    field_ = static_cast<int>(it - kKeys.begin());
    return true;
  }
  bool end_object() override {
    if (skip_depth_ > 0) return end_skipped();
    if (!in_element_ || tuple_ || field_ != -1) return false;
    // All five keys must have been given; there are no defaults for missing ones.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!(seen_mask_ & (1u << i))) return false;
    }
    return end_element();
  }
  // An array can open four things, told apart by state: a skipped value, the outer list, an
  // element in array form, or the hwid bytes. An element in array form looks like
  // [[1,2],5,"a","b","c"].
  bool start_array(std::size_t) override {
    if (skipping()) return ++skip_depth_, true;
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && !in_element_) {
      begin_element(true);
      // Must follow begin_element, which resets field_ to -1; the array form has no keys and
      // starts directly at hwid.
      field_ = 0;
      return true;
    }
    if (in_element_ && field_ == 0 && !in_hwid_) {
      in_hwid_ = true;
      return true;
    }
    return false;
  }
  bool end_array() override {
    if (skip_depth_ > 0) return end_skipped();
    if (in_hwid_) {
      in_hwid_ = false;
      return value_done();
    }
    if (in_element_ && tuple_) {
      // 0x1f is the five low bits, one for each entry of kKeys, so an array that ends early is
      // refused.
      if (seen_mask_ != 0x1f) return false;
      return end_element();
    }
    if (depth_ == 1 && !in_element_) {
      depth_ = 0;
      done = true;
      return true;
    }
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { Other };

  // Changes state as well as answering: the one-shot skip_next_ becomes pending_skip_, which lasts
  // until the unknown key's value has ended. For a scalar that is at once; for a nested value it
  // is when skip_depth_ returns to 0.
  bool skipping() {
    if (skip_next_) {
      skip_next_ = false;
      pending_skip_ = true;
    }
    return pending_skip_ || skip_depth_ > 0;
  }
  bool skip_scalar() {
    // A scalar nested inside a skipped object or array does not end the skip; only the closing
    // bracket of the outermost one does.
    if (skip_depth_ == 0) pending_skip_ = false;
    return true;
  }
  bool end_skipped() {
    if (--skip_depth_ == 0) pending_skip_ = false;
    return true;
  }
  bool scalar(Kind) {
    if (skipping()) return skip_scalar();
    return false;
  }
  bool set_time(std::int64_t v) {
    current_.time = v;
    return value_done();
  }
  void begin_element(bool tuple) {
    in_element_ = true;
    tuple_ = tuple;
    current_ = TrustedDevice{};
    keys_seen_.clear();
    seen_mask_ = 0;
    field_ = -1;
  }
  // field_ must be 0 to 4 here, as it is used as a shift count. In array form it then moves on to
  // the next index, ending at 5; in object form it returns to -1 so that the next key is accepted.
  bool value_done() {
    seen_mask_ |= 1u << field_;
    if (tuple_) {
      field_ = field_ + 1 < 5 ? field_ + 1 : 5;
    } else {
      field_ = -1;
    }
    return true;
  }
  bool end_element() {
    devices.push_back(std::move(current_));
    in_element_ = false;
    field_ = -1;
    return true;
  }

  int depth_ = 0;
  bool in_element_ = false;
  bool tuple_ = false;
  bool in_hwid_ = false;
  int field_ = -1;  // index into kKeys of the value expected next; 5: tuple full
  unsigned seen_mask_ = 0;
  std::set<std::string> keys_seen_;
  TrustedDevice current_;
  bool skip_next_ = false;
  bool pending_skip_ = false;
  int skip_depth_ = 0;
};

// The clock is read again for each device, so entries are not necessarily judged against the same
// instant.
std::vector<TrustedDevice> without_expired(std::vector<TrustedDevice> devices, const Clock& now) {
  std::erase_if(devices, [&](const TrustedDevice& d) { return trusted_device_expired(d, now()); });
  return devices;
}

}  // namespace

std::optional<std::string> trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const TrustedDevice& d = devices[i];
    for (const std::string* s : {&d.id, &d.name, &d.platform}) {
      // Checked up front because dump() throws on invalid UTF-8; the caller gets an empty optional
      // instead of an exception.
      if (!sys::is_valid_utf8(*s)) return std::nullopt;
    }
    if (i > 0) out += ',';
    out += "{\"hwid\":[";
    for (std::size_t k = 0; k < d.hwid.size(); ++k) {
      if (k > 0) out += ',';
      out += std::to_string(d.hwid[k]);
    }
    out += "],\"time\":" + std::to_string(d.time);
    out += ",\"id\":" + nlohmann::json(d.id).dump();
    out += ",\"name\":" + nlohmann::json(d.name).dump();
    out += ",\"platform\":" + nlohmann::json(d.platform).dump() + "}";
  }
  return out + "]";
}

std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text) {
  ListReader reader;
  bool ok = false;
  try {
    // The last argument turns on strict mode, so extra text after the closing bracket makes the
    // parse fail.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok || !reader.done) return std::nullopt;
  return std::move(reader.devices);
}

// The comparison is strict: a device exactly at the maximum age is kept, and one with a time in
// the future does not expire.
bool trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms) {
  // now_ms is never negative, so the subtraction cannot overflow.
  return device.time < now_ms - kTrustedDeviceMaxAgeMs;
}

std::int64_t system_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Clamping a clock set before 1970 to 0 provides the non-negative time that
  // trusted_device_expired relies on.
  return ms < 0 ? 0 : ms;
}

TrustedDevicesCache::Snapshot TrustedDevicesCache::snapshot() const {
  std::shared_lock lock(mutex_);
  return Snapshot{devices_, loaded_, generation_};
}

void TrustedDevicesCache::set(std::vector<TrustedDevice> devices) {
  std::unique_lock lock(mutex_);
  devices_ = std::move(devices);
  loaded_ = true;
}

// Fills the cache only if nobody loaded or invalidated it since the generation was taken. If a
// reader took 3 and invalidate raised it to 4, the reader's list is dropped.
void TrustedDevicesCache::fill_if_unchanged(std::vector<TrustedDevice> devices, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  if (loaded_ || generation != generation_) return;
  devices_ = std::move(devices);
  loaded_ = true;
}

std::uint64_t TrustedDevicesCache::generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

void TrustedDevicesCache::invalidate() {
  std::unique_lock lock(mutex_);
  devices_.clear();
  loaded_ = false;
  // Clearing loaded_ alone would not be enough: a reader already holding the older text would find
  // the cache unloaded and fill it.
  ++generation_;
}

void set_trusted_devices(ConfigStore& store, std::vector<TrustedDevice> devices, const Clock& now) {
  devices = without_expired(std::move(devices), now);
  auto json = trusted_devices_to_json(devices);
  if (!json) {
    log::error(kTarget, "Refusing trusted devices: a text field is not valid UTF-8");
    return;
  }
  // The limit applies to the JSON before sealing. A list over it is refused whole, leaving both
  // the stored text and the cache as they were.
  if (json->size() > kTrustedDevicesMaxJsonBytes) {
    log::error(kTarget, "Trusted devices too large: {}", json->size());
    return;
  }
  std::string sealed = store.secrets().encrypt_str_or_original(*json, password_security::kMaxTrustedDevicesChars);
  if (sealed.empty()) {
    log::error(kTarget, "Not storing trusted devices: they could not be sealed");
    return;
  }
  // Record and cache are updated within one callback. The list is moved into the cache last, and
  // json was built from it earlier, so nothing reads it after the move.
  store.with_config2([&](Config2& config) {
    config.trusted_devices = std::move(sealed);
    store.store_config2(config);
    store.trusted_devices_cache().set(std::move(devices));
  });
}

std::vector<TrustedDevice> get_trusted_devices(ConfigStore& store, const Clock& now) {
  auto cached = store.trusted_devices_cache().snapshot();
  if (cached.loaded) return std::move(cached.devices);
  // The generation is read together with the text, before the slow work of decrypting and parsing,
  // so that an invalidate during that work is noticed by fill_if_unchanged.
  auto [text, generation] = store.read_config2([&](const Config2& c) {
    return std::pair{c.trusted_devices, store.trusted_devices_cache().generation()};
  });
  auto opened = store.secrets().decrypt_str_or_original(text);
  // Returns without filling the cache, so the next call tries to decrypt again.
  if (!opened.decrypted) return {};
  std::vector<TrustedDevice> result;
  if (auto list = trusted_devices_from_json(opened.text)) {
    const std::size_t before = list->size();
    result = without_expired(std::move(*list), now);
    // The shortened list is written back only when something expired, which keeps ordinary reads
    // from storing the config.
    if (result.size() != before) set_trusted_devices(store, result, now);
  }
  // Has no effect when the call above already loaded the cache; it matters when nothing expired or
  // when that call refused to store.
  store.trusted_devices_cache().fill_if_unchanged(result, generation);
  return result;
}

// An empty list gives "[]", while an empty string means that the list could not be written as
// JSON.
std::string get_trusted_devices_json(ConfigStore& store, const Clock& now) {
  return trusted_devices_to_json(get_trusted_devices(store, now)).value_or("");
}

// A device matches when its whole hwid equals one of those given, and every entry sharing that
// hwid is removed. Storing goes through set_trusted_devices, so its size and sealing checks apply
// here too.
void remove_trusted_devices(ConfigStore& store, const std::vector<std::vector<std::uint8_t>>& hwids, const Clock& now) {
  auto devices = get_trusted_devices(store, now);
  std::erase_if(devices,
                [&](const TrustedDevice& d) { return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end(); });
  set_trusted_devices(store, std::move(devices), now);
}

}  // namespace zeb_common::config
