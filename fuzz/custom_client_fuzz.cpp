// The signed custom-client file. Byte 0 picks the road: the rest read as the
// file's text (valid UTF-8 is trimmed first, as the loader does), or the rest
// signed with the target's own key first, so that the JSON inside is reached.
// Nothing may crash; at most one error line is logged, and a file that fails
// changes nothing; a refused application name is never applied; a signed
// JSON object is always taken.
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/report.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/custom_client.hpp"

namespace cc = libquillmar::common;
namespace zlog = zeb_common::log;

namespace {

using fuzz_report::die;

struct Errors final : zlog::Logger {
  std::vector<std::string> lines;
  bool enabled(zlog::Level level, std::string_view) const noexcept override { return level == zlog::Level::Error; }
  void write(const zlog::Record& r) noexcept override { lines.emplace_back(r.message); }
};

struct Target final : cc::CustomClientTarget {
  std::vector<std::string> app_names;
  cc::SettingsMap display[2], local[2], options[2], builtin, custom;
  int layers = 0;
  void set_app_name(std::string name) override { app_names.push_back(std::move(name)); }
  void with_layer(int layer, const std::function<void(cc::LayerMaps)>& f) override {
    ++layers;
    f(cc::LayerMaps{display[layer], local[layer], options[layer], builtin});
  }
  void set_custom_setting(std::string name, std::string value) override { custom[std::move(name)] = std::move(value); }
  bool untouched() const { return app_names.empty() && layers == 0 && builtin.empty() && custom.empty(); }
};

struct Key {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::string public_base64;
  Key() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    seed.fill(0x5a);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    public_base64 = base64(pk.data(), pk.size());
  }
  static std::string base64(const unsigned char* bytes, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
  }
  std::string signed_text(std::string_view payload) const {
    std::vector<unsigned char> blob(payload.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(blob.data(), &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk.data());
    return base64(blob.data(), static_cast<std::size_t>(len));
  }
};

bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const Key key;
  static const auto errors = std::make_shared<Errors>();
  static const bool installed = (zlog::set_logger(errors, zlog::Level::Error), true);
  (void)installed;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool sign = (data[0] & 1) != 0;
  std::string text;
  if (sign) {
    text = key.signed_text(rest);
  } else if (sys::is_valid_utf8(rest)) {
    const std::string_view trimmed = cc::trim_unicode_space(rest);
    if (trimmed.data() < rest.data() || trimmed.data() + trimmed.size() > rest.data() + rest.size() ||
        !sys::is_valid_utf8(trimmed))
      die("trimming left the text", rest);
    text = trimmed;
  } else {
    text = rest;
  }

  errors->lines.clear();
  Target target;
  cc::read_custom_client(text, key.public_base64, target);
  if (errors->lines.size() > 1) die("more than one error line", rest);
  const bool failed = !errors->lines.empty() && errors->lines[0].starts_with("Failed to");
  if (failed && !target.untouched()) die(("changed despite: " + errors->lines[0]).c_str(), rest);
  for (const auto& name : target.app_names) {
    if (!usable_name(name)) die("an application name that is no file name was applied", rest);
  }
  if (sign && failed) {
    // The signature holds: only a payload that is no JSON object may fail.
    const bool bom = rest.size() >= 3 && rest.substr(0, 3) == "\xEF\xBB\xBF";
    auto parsed = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, false);
    if (!bom && parsed.is_object()) die(("a signed object was refused: " + errors->lines[0]).c_str(), rest);
  }
  return 0;
}
