/*
 * Checks how a signed custom client text turns into an app name, layered settings and other
 * top-level texts. A text passes through base64 decoding, the signature check and JSON parsing,
 * and a failure at one of these stages must log one error and leave the target untouched. Most
 * tests sign a payload with a key made from a fixed seed, feed it to the reader and inspect a fake
 * target that records what was written. Others go through the loader with a bundle in a temporary
 * directory, or through the process-wide settings, which need a fresh process for each test.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/custom_client.hpp"
#include "src/common/custom_client_key.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace cc = libquillmar::common;
namespace zlog = zeb_common::log;
using test_support::TempDir;
using test_support::write_file;

namespace {

using Map = std::map<std::string, std::string>;

// Copies into an ordered map so that results compare with a literal and print in a stable order,
// however SettingsMap iterates.
Map sorted(const cc::SettingsMap& m) { return Map(m.begin(), m.end()); }

// Stands in for APP_NAME and the option maps; both layers share one
// built-in map, as the process-wide maps do.
struct FakeTarget : cc::CustomClientTarget {
  std::optional<std::string> app_name;
  // Index 0 is the default layer and index 1 the override layer. The built-in map has no index, so
  // a value from the override layer replaces one from the default layer there.
  cc::SettingsMap display[2], local[2], options[2], builtin, custom;
  // Records each layer in the order it was visited, even when the visit wrote nothing; the tests
  // read both order and count from it.
  std::vector<int> layers_applied;

  void set_app_name(std::string name) override { app_name = std::move(name); }
  void with_layer(int layer, const std::function<void(cc::LayerMaps)>& f) override {
    layers_applied.push_back(layer);
    // The callback runs at once and gets references to this object's maps, so its writes are
    // visible as soon as with_layer returns.
    f(cc::LayerMaps{display[layer], local[layer], options[layer], builtin});
  }
  void set_custom_setting(std::string name, std::string value) override { custom[std::move(name)] = std::move(value); }

  // The refusal tests rest on this check. A field added to the fake has to be added here too, or a
  // write to it would go unnoticed.
  bool untouched() const {
    return !app_name && layers_applied.empty() && display[0].empty() && display[1].empty() && local[0].empty() &&
           local[1].empty() && options[0].empty() && options[1].empty() && builtin.empty() && custom.empty();
  }
};

// The pair is derived from one seed byte, so the same byte gives the same keys on every run and a
// different byte stands for a different signer.
struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  explicit KeyPair(unsigned char seed_byte) {
    // Libsodium must be initialised before its other calls. Repeated calls are fine: it returns 1
    // when already initialised and a negative value only on failure.
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  std::string public_base64() const { return base64(std::string(pk.begin(), pk.end())); }

  // Gives the combined form: the 64-byte signature followed by the payload itself. An empty
  // payload therefore still makes a blob of 64 bytes.
  std::string sign_raw(const std::string& payload) const {
    std::string blob(payload.size() + crypto_sign_BYTES, '\0');
    unsigned long long len = 0;
    crypto_sign(reinterpret_cast<unsigned char*>(blob.data()), &len,
                reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk.data());
    blob.resize(len);
    return blob;
  }
  std::string sign(const std::string& payload) const { return base64(sign_raw(payload)); }

  static std::string base64(const std::string& bytes) {
    // The encoded length from libsodium counts a terminating NUL. For 32 bytes it is 45: 44
    // characters with padding, plus the NUL that is cut off below.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }
};

const KeyPair& test_key() {
  // Built on first use and not deleted, so the reference stays valid until the process ends.
  static const KeyPair* k = new KeyPair(7);
  return *k;
}

void expect_only_error(const zlog::Capture& capture, const std::string& message, const std::string& label) {
  auto records = capture.records();
  // The assertion leaves only this helper when it fails, which guards the index below; the calling
  // test carries on with its next case.
  ASSERT_EQ(records.size(), 1u) << label;
  EXPECT_EQ(records[0].level, zlog::Level::Error) << label;
  EXPECT_EQ(records[0].target, "libquillmar::common") << label;
  EXPECT_EQ(records[0].message, message) << label;
}

TEST(CustomClient, RefusedTextsLogOneErrorAndChangeNothing) {
  const std::string good_payload = R"({"app-name":"Acme","password":"p","default-settings":{"theme":"dark"}})";
  const std::string signed_blob = test_key().sign_raw(good_payload);
  std::string tampered = signed_blob;
  // Flips one bit in the last payload byte. The signature in front stays as it was and no longer
  // fits the payload.
  tampered.back() ^= 0x01;
  const std::string good = test_key().sign(good_payload);
  std::string wrapped = good.substr(0, 20) + "\n" + good.substr(20);

  struct Case {
    const char* label;
    std::string text;
    std::string key;
    const char* message;
  };
  const std::string key = test_key().public_base64();
  // The messages tell the stages apart: "decode" means bad base64, "dec" a failed signature,
  // "parse" a bad key or bad JSON. An empty text is valid base64 for an empty blob, so it fails
  // only at the signature. In "QR==" the last four bits of R are 0001 where canonical padding
  // needs zeros; "QQ==" would be the accepted spelling of that byte. The JSON rows are correctly
  // signed, so they do get as far as the parser.
  const Case cases[] = {
      {"empty text: empty blob", "", key, "Failed to dec custom client config"},
      {"not base64", "not*base64", key, "Failed to decode custom client config"},
      {"base64 broken into lines", wrapped, key, "Failed to decode custom client config"},
      {"inner white space", good.substr(0, 8) + " " + good.substr(8), key, "Failed to decode custom client config"},
      {"missing padding", good.substr(0, good.size() - 1), key, "Failed to decode custom client config"},
      {"non-canonical padding bits", "QR==", key, "Failed to decode custom client config"},
      {"key not base64", good, "%%%", "Failed to parse public key of custom client"},
      {"key of 31 bytes", good, KeyPair::base64(std::string(31, 'k')), "Failed to parse public key of custom client"},
      {"other key", good, KeyPair(9).public_base64(), "Failed to dec custom client config"},
      {"tampered payload", KeyPair::base64(tampered), key, "Failed to dec custom client config"},
      {"blob shorter than a signature", KeyPair::base64(std::string(63, 'x')), key,
       "Failed to dec custom client config"},
      {"array at the top", test_key().sign(R"([{"app-name":"Acme"}])"), key, "Failed to parse custom client config"},
      {"text at the top", test_key().sign(R"("Acme")"), key, "Failed to parse custom client config"},
      {"byte-order mark", test_key().sign("\xEF\xBB\xBF" + good_payload), key, "Failed to parse custom client config"},
      {"trailing characters", test_key().sign(good_payload + " x"), key, "Failed to parse custom client config"},
      {"two objects", test_key().sign(good_payload + "{}"), key, "Failed to parse custom client config"},
      {"syntax error", test_key().sign(R"({"app-name":"Acme",})"), key, "Failed to parse custom client config"},
      {"invalid UTF-8 in a string", test_key().sign("{\"password\":\"\xC3\x28\"}"), key,
       "Failed to parse custom client config"},
      {"empty payload", test_key().sign(""), key, "Failed to parse custom client config"},
  };
  for (const auto& c : cases) {
    zlog::Capture capture;
    // A new target per case, so a write by one refused text cannot be blamed on another.
    FakeTarget target;
    cc::read_custom_client(c.text, c.key, target);
    expect_only_error(capture, c.message, c.label);
    EXPECT_TRUE(target.untouched()) << c.label;
  }
}

// A listed key goes to the map of its list. An unlisted key goes to all four maps of the layer,
// under both its dash and its underscore form. Values that are not strings, here the number, the
// flag and the nested object, are skipped, while the string "5" is kept.
TEST(CustomClient, SettingsRouteByDashFormToTheirMaps) {
  const std::string payload = R"({
    "default-settings": {
      "view-only": "dash form of a display key",
      "view_only": "underscore name: in no list",
      "touch-mode": "display and local: display wins",
      "theme": "dark",
      "use-core-http-client": "Y",
      "custom-rendezvous-server": "rs.example.net",
      "register-device": "N",
      "my_key-x": "both forms",
      "number": 5,
      "flag": true,
      "nested": {"a": "b"},
      "as-text": "5"
    }
  })";
  zlog::Capture capture;
  FakeTarget target;
  cc::read_custom_client(" \t" + test_key().sign(payload) + "\n", test_key().public_base64(), target);
  // The reader itself trims nothing: surrounding white space is the loader's job.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Failed to decode custom client config"});

  // The same target is used again after the refused text. One recorded layer at the end shows that
  // the first call had not reached the settings.
  capture.clear();
  cc::read_custom_client(test_key().sign(payload), test_key().public_base64(), target);
  EXPECT_TRUE(capture.messages().empty());
  // Three unlisted keys, each under two spellings, make the six entries expected in every map of
  // the default layer.
  const Map unlisted = {{"view_only", "underscore name: in no list"},
                        {"view-only", "underscore name: in no list"},
                        {"my_key_x", "both forms"},
                        {"my-key-x", "both forms"},
                        {"as_text", "5"},
                        {"as-text", "5"}};
  // Takes its argument by value and adds the six shared entries, so each expectation below names
  // only what is special to its map.
  auto with = [&](Map extra) {
    for (auto& kv : unlisted) extra.insert(kv);
    return extra;
  };
  // "view_only" sorts after "view-only", so its text is the one left in the display map.
  EXPECT_EQ(sorted(target.display[0]), with({{"touch-mode", "display and local: display wins"}}));
  EXPECT_EQ(sorted(target.local[0]), with({{"theme", "dark"}, {"use-core-http-client", "Y"}}));
  EXPECT_EQ(sorted(target.options[0]), with({{"custom-rendezvous-server", "rs.example.net"}}));
  EXPECT_EQ(sorted(target.builtin), with({{"register-device", "N"}}));
  EXPECT_TRUE(target.display[1].empty() && target.local[1].empty() && target.options[1].empty());
  EXPECT_EQ(target.layers_applied, std::vector<int>{0});
  EXPECT_TRUE(target.custom.empty());
  EXPECT_FALSE(target.app_name);
}

TEST(CustomClient, ApplyVisitsMembersInAscendingByteOrder) {
  // Both forms of one unlisted key write the same two names; the byte-wise
  // last member ("a_b" after "a-b") decides, whatever the order in the text.
  cc::SettingsMap display, local, options, builtin;
  // The dash is byte 0x2D and the underscore 0x5F, so "a-b" is applied first and "a_b" then
  // overwrites both names, although the text lists them the other way round.
  nlohmann::json value = nlohmann::json::parse(R"({"a_b":"underscore","a-b":"dash"})");
  cc::apply_custom_settings(value, cc::custom_key_lists(), {display, local, options, builtin});
  EXPECT_EQ(sorted(builtin), (Map{{"a_b", "underscore"}, {"a-b", "underscore"}}));

  cc::SettingsMap d2, l2, o2, b2;
  // The accented key contains neither dash nor underscore and gives one name; "k_y" gives two,
  // "k_y" and "k-y". That makes the three entries counted below.
  value = nlohmann::json::parse("{\"k\\u00e9y\":\"accent\",\"k_y\":\"plain\"}");
  cc::apply_custom_settings(value, cc::custom_key_lists(), {d2, l2, o2, b2});
  EXPECT_EQ(b2.size(), 3u);
  EXPECT_EQ(b2.at("k\xC3\xA9y"), "accent");

  // A value that is not an object changes nothing.
  for (const char* text : {"[]", "\"theme\"", "null", "3"})
    cc::apply_custom_settings(nlohmann::json::parse(text), cc::custom_key_lists(), {d2, l2, o2, b2});
  EXPECT_EQ(b2.size(), 3u);
  // The other three maps hold three entries as well, because unlisted keys are written to each
  // map.
  EXPECT_TRUE(d2.size() == 3u && l2.size() == 3u && o2.size() == 3u);
}

TEST(CustomClient, OverrideLayerRunsAfterDefaultAndSharesTheBuiltInMap) {
  // The override object comes first in the text on purpose: the layers must still be applied as 0,
  // then 1.
  const std::string payload = R"({
    "override-settings": {"register-device": "N", "custom-rendezvous-server": "forced.example.net",
                          "view-style": "adaptive", "lang": "fr"},
    "default-settings": {"register-device": "Y", "custom-rendezvous-server": "default.example.net",
                         "hide-tray": "Y"}
  })";
  FakeTarget target;
  cc::read_custom_client(test_key().sign(payload), test_key().public_base64(), target);
  EXPECT_EQ(target.layers_applied, (std::vector<int>{0, 1}));
  // Both layers write register-device into the one shared map, so the "N" applied last remains,
  // while hide-tray survives from the default layer.
  EXPECT_EQ(sorted(target.builtin), (Map{{"register-device", "N"}, {"hide-tray", "Y"}}));
  EXPECT_EQ(sorted(target.options[0]), (Map{{"custom-rendezvous-server", "default.example.net"}}));
  // The option maps are separate per layer, so the forced server does not erase the default one.
  EXPECT_EQ(sorted(target.options[1]), (Map{{"custom-rendezvous-server", "forced.example.net"}}));
  // A listed key is stored under the spelling of its list, so the "view-style" of the payload
  // appears as "view_style".
  EXPECT_EQ(sorted(target.display[1]), (Map{{"view_style", "adaptive"}}));
  EXPECT_EQ(sorted(target.local[1]), (Map{{"lang", "fr"}}));
  EXPECT_TRUE(target.display[0].empty() && target.local[0].empty());
}

TEST(CustomClient, AppNameAndTopLevelTexts) {
  struct Case {
    const char* label;
    std::string app_member;  // JSON text of the "app-name" member's value, or "" for none
    std::optional<std::string> app_name;
    bool refused;
  };
  // The name must be usable as a file name, so empty text, a slash, "." and ".." and an embedded
  // NUL are refused with a log line. A value that is not a string is passed over without one.
  const Case cases[] = {
      {"plain name", R"("Acme")", "Acme", false},
      {"name with space and dot", R"("My App.2")", "My App.2", false},
      {"non-ASCII name", R"("Caf\u00e9")", "Caf\xC3\xA9", false},
      {"empty", R"("")", std::nullopt, true},
      {"slash", R"("a/b")", std::nullopt, true},
      {"dot", R"(".")", std::nullopt, true},
      {"dot dot", R"("..")", std::nullopt, true},
      {"NUL", R"("a\u0000b")", std::nullopt, true},
      {"number: ignored silently", "42", std::nullopt, false},
      {"absent", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::string payload = "{";
    // The comma belongs to the optional member, so the payload stays valid JSON when no name is
    // given.
    if (!c.app_member.empty()) payload += "\"app-name\":" + c.app_member + ",";
    // The number and the object are not strings and must not show up among the custom settings;
    // only password and note do.
    payload += R"("password":"first","password":"preset","salt":5,"extra":{"x":"y"},"note":"n",)";
    payload += R"("default-settings":"not an object"})";
    zlog::Capture capture;
    FakeTarget target;
    cc::read_custom_client(test_key().sign(payload), test_key().public_base64(), target);
    EXPECT_EQ(target.app_name, c.app_name) << c.label;
    if (c.refused) {
      expect_only_error(capture, "Refused app-name of custom client config: not usable as a file name", c.label);
    } else {
      EXPECT_TRUE(capture.records().empty()) << c.label;
    }
    // The rest of the file applies either way; a repeated name keeps its last value.
    EXPECT_EQ(sorted(target.custom), (Map{{"password", "preset"}, {"note", "n"}})) << c.label;
    // A text in place of the settings object still causes the default layer to be visited, but
    // nothing is written to it.
    EXPECT_EQ(target.layers_applied, std::vector<int>{0}) << c.label;
    EXPECT_TRUE(target.options[0].empty() && target.builtin.empty()) << c.label;
  }
}

TEST(CustomClient, BuiltInKeyIsAUsableEd25519Key) {
  // A file signed with another key fails the signature, not the key decoding.
  zlog::Capture capture;
  FakeTarget target;
  cc::read_custom_client(test_key().sign(R"({"app-name":"Acme"})"), cc::CUSTOM_CLIENT_PUBLIC_KEY, target);
  // A malformed built-in key would log "Failed to parse public key of custom client" instead, so
  // this message proves that the constant decodes to a key of the right length.
  expect_only_error(capture, "Failed to dec custom client config", "built-in key");
  EXPECT_TRUE(target.untouched());
}

// An installed bundle: <root>/Q.app/Contents/MacOS/service and the file in
// <root>/Q.app/Contents/Resources/custom.txt.
struct Bundle {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order of declaration.
  TempDir tmp;
  fs::path exe = tmp / "Q.app/Contents/MacOS/service";
  fs::path custom = tmp / "Q.app/Contents/Resources/custom.txt";
  // Writes only the executable. The custom file is missing until a test creates it.
  Bundle() { write_file(exe, "binary"); }
};

TEST(CustomClient, LoaderReadsTheResourcesFileBesideTheExecutable) {
  const std::string signed_text = test_key().sign(R"({"app-name":"Acme","default-settings":{"theme":"dark"}})");
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> app_name;
    std::vector<std::string> messages;
  };
  // White space alone trims to an empty text and so fails at the signature. The byte 0xFF cannot
  // occur in UTF-8, and that is reported as a read error before base64 is tried. A byte-order mark
  // survives the trimming and then breaks the base64.
  const Case cases[] = {
      {"no file: silent", std::nullopt, std::nullopt, {}},
      // Unicode white space (NBSP, ideographic space, line separator) around the text is trimmed.
      {"white space around", "\xC2\xA0\n  " + signed_text + "\r\n\xE3\x80\x80\xE2\x80\xA8", "Acme", {}},
      {"only white space", " \n\t ", std::nullopt, {"Failed to dec custom client config"}},
      {"not UTF-8", signed_text + "\xFF", std::nullopt, {"Failed to read custom client config"}},
      {"byte-order mark is not white space",
       "\xEF\xBB\xBF" + signed_text,
       std::nullopt,
       {"Failed to decode custom client config"}},
  };
  for (const auto& c : cases) {
    Bundle bundle;
    // Without content no file is written, which is the ordinary case of an uncustomised install
    // and must log nothing.
    if (c.content) write_file(bundle.custom, *c.content);
    zlog::Capture capture;
    FakeTarget target;
    cc::load_custom_client_from(bundle.exe, test_key().public_base64(), target);
    EXPECT_EQ(capture.messages(), c.messages) << c.label;
    EXPECT_EQ(target.app_name, c.app_name) << c.label;
    EXPECT_EQ(sorted(target.local[0]), (c.app_name ? Map{{"theme", "dark"}} : Map{})) << c.label;
  }
}

TEST(CustomClient, LoaderWithoutUsableExecutableOrUnreadableFile) {
  Bundle bundle;
  // The path then exists but cannot be read as a file, which is an error, unlike a missing file.
  fs::create_directories(bundle.custom);  // a directory where the file should be
  zlog::Capture capture;
  FakeTarget target;
  cc::load_custom_client_from(bundle.exe, test_key().public_base64(), target);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Failed to read custom client config"});
  capture.clear();
  // An empty path and a bare file name give no bundle directory to look in, so the loader stays
  // silent as it does for a missing file.
  for (const char* exe : {"", "service"}) cc::load_custom_client_from(exe, test_key().public_base64(), target);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(target.untouched());
}

TEST(CustomClient, TrimsUnicodeWhiteSpaceOnly) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x85a"
  // would read the letter a as part of the number. U+0085 and U+00A9 both start with the byte
  // 0xC2, so trimming has to compare whole characters, not single bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  abc\t\n", "abc"},
      {"\xC2\x85"
       "a b\xE2\x80\x89",
       "a b"},  // U+0085, U+2009
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // U+FEFF is no white space
      {"\xC2\xA9"
       "a\xC2\xA9",
       "\xC2\xA9"
       "a\xC2\xA9"},  // U+00A9 neither
      {"\x0B\x0C\r", ""},
  };
  // PrintToString shows the raw bytes as escapes, which makes the invisible characters readable in
  // a failure.
  for (const auto& [in, out] : cases) EXPECT_EQ(cc::trim_unicode_space(in), out) << ::testing::PrintToString(in);
}

// One fixture made by an independent signer: python3-nacl through the
// project's signing script.
TEST(CustomClient, FileSignedByTheSigningScriptIsAccepted) {
  // A missing interpreter and a missing nacl module both give a nonzero status, and the test is
  // then skipped rather than failed.
  if (std::system("/usr/bin/python3 -c 'import nacl.signing' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Debian's /usr/bin/python3 with python3-nacl is not available";
  Bundle bundle;
  std::array<unsigned char, 32> seed;
  seed.fill(0x5A);
  // The same 32 seed bytes go to the script through a file and to libsodium here. Ed25519 derives
  // the key pair from the seed alone, so this public key must match the script's signature.
  KeyPair from_seed(0x5A);
  write_file(bundle.tmp / "seed.b64", KeyPair::base64(std::string(seed.begin(), seed.end())) + "\n");
  write_file(bundle.tmp / "payload.json",
             R"({"app-name":"Signed App","override-settings":{"enable-keyboard":"N"},"password":"pw"})");
  // The shell's output redirection creates the file but not its directory, so Resources has to
  // exist before the command runs.
  fs::create_directories(bundle.custom.parent_path());
  // QUILLMAR_SOURCE_DIR is a macro that expands to a string literal and joins the neighbouring
  // literals. The script gets the seed file as its argument, the payload on standard input and
  // writes the signed text to standard output.
  std::string command = "/usr/bin/python3 " QUILLMAR_SOURCE_DIR "/scripts/sign-custom-client.py '" +
                        (bundle.tmp / "seed.b64").string() + "' < '" + (bundle.tmp / "payload.json").string() +
                        "' > '" + bundle.custom.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  zlog::Capture capture;
  FakeTarget target;
  cc::load_custom_client_from(bundle.exe, from_seed.public_base64(), target);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(capture.messages().empty()) << capture.messages().front();
  EXPECT_EQ(target.app_name, "Signed App");
  EXPECT_EQ(sorted(target.options[1]), (Map{{"enable-keyboard", "N"}}));
  EXPECT_EQ(sorted(target.custom), (Map{{"password", "pw"}}));

  // The same file under another key is refused.
  FakeTarget other;
  capture.clear();
  cc::load_custom_client_from(bundle.exe, test_key().public_base64(), other);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Failed to dec custom client config"});
  EXPECT_TRUE(other.untouched());
}

}  // namespace

namespace {

namespace config = zeb_common::config;

// The process-wide wiring: APP_NAME and the eight maps. CTest runs each case
// in its own process, so the process-wide values start fresh.
TEST(CustomClientProcess, FillsAppNameAndTheProcessWideLayers) {
  // A unique name cannot appear in the log path by chance, which is what the last check of this
  // test relies on.
  const std::string app = test_support::unique_name("Branded");
  const std::string payload = R"({"app-name":")" + app + R"(",
    "default-settings": {"view-style":"original","theme":"light","enable-keyboard":"N","hide-tray":"Y",
                         "custom-rendezvous-server":"rs.example.net"},
    "override-settings": {"zoom-cursor":"Y","lang":"de","allow-websocket":"Y","register-device":"N"},
    "password":"preset-pw"})";
  zlog::Capture capture;
  cc::read_custom_client(test_key().sign(payload), test_key().public_base64(), cc::process_custom_client_target());
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(config::app_name_global().get(), app);
  EXPECT_EQ(config::DEFAULT_DISPLAY_SETTINGS().get("view_style"), "original");
  EXPECT_EQ(config::DEFAULT_LOCAL_SETTINGS().get("theme"), "light");
  EXPECT_EQ(config::DEFAULT_SETTINGS().get("enable-keyboard"), "N");
  EXPECT_EQ(config::DEFAULT_SETTINGS().get("custom-rendezvous-server"), "rs.example.net");
  EXPECT_EQ(config::OVERRIDE_DISPLAY_SETTINGS().get("zoom-cursor"), "Y");
  EXPECT_EQ(config::OVERRIDE_LOCAL_SETTINGS().get("lang"), "de");
  EXPECT_EQ(config::OVERRIDE_SETTINGS().get("allow-websocket"), "Y");
  EXPECT_EQ(config::BUILTIN_SETTINGS().get("hide-tray"), "Y");
  // Reads the "N" that the override layer put into the built-in map, next to the hide-tray entry
  // from the default layer.
  EXPECT_TRUE(config::register_device_disabled());
  EXPECT_EQ(config::CUSTOM_CLIENT_SETTINGS().get("password"), "preset-pw");
  // The default layer keeps its initial entries that the file did not name.
  EXPECT_TRUE(config::DEFAULT_SETTINGS().get("key").has_value());
  // The theme was given for the default layer only and must not leak into the override layer.
  EXPECT_FALSE(config::OVERRIDE_SETTINGS().get("theme").has_value());
  // Every path computed afterwards uses the new name.
  EXPECT_NE(config::log_path().string().find(app), std::string::npos);
}

TEST(CustomClientProcess, BuiltInKeyRefusesAFileSignedWithAnotherKey) {
  zlog::Capture capture;
  // This map has entries before any file is read, so the test compares snapshots instead of
  // expecting it to be empty.
  const auto before = config::DEFAULT_SETTINGS().snapshot();
  const std::string name_before = config::app_name_global().get();
  // Called without a key or a target, this goes through the built-in key, which did not sign the
  // text, so the process-wide name and maps must stay as they were.
  cc::read_custom_client(test_key().sign(R"({"app-name":"Other","default-settings":{"theme":"x"}})"));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Failed to dec custom client config"});
  EXPECT_EQ(config::app_name_global().get(), name_before);
  EXPECT_EQ(config::DEFAULT_SETTINGS().snapshot(), before);
  // The local defaults start out empty, so any entry here would have come from the refused text.
  EXPECT_TRUE(config::DEFAULT_LOCAL_SETTINGS().snapshot().empty());

  // The test binary has no Resources/custom.txt beside it: nothing happens.
  capture.clear();
  cc::load_custom_client();
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(config::app_name_global().get(), name_before);
}

}  // namespace
