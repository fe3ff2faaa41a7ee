// The storage forms of the permanent password: validation, decoding and
// whether a stored value counts as a usable password.
#include <sodium.h>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"
#include "tests/libs/zeb_common/src/password_security/common.hpp"

namespace ps = zeb_common::password_security;
using namespace secrets_test;

namespace {

constexpr const char* kTarget = "zeb_common::config::permanent_password";
constexpr const char* kInvalid = "Invalid permanent password encrypted hash storage";
constexpr const char* kNeedsSalt = "Permanent password hash storage requires a non-empty salt";
constexpr const char* kLooksCurrent = "Permanent password storage looks current but cannot be decoded as a hash";
constexpr const char* kLooksEncrypted = "Permanent password storage looks encrypted but cannot be decrypted";

// seal_check.py hashform <uid> hunter2 salty 0f0e...80
const char* kReferenceHashForm =
    "01AQ8ODQwLCgkIBwYFBAMCAQDw4NDAsKCQgIPQBhbx+HfZqnRVIZBQnUon4XyFAIqk3xXAegvckV2B8tLYNLuKV+v0Cr/"
    "nx/Lx7GKzacabTpGB0Q2kBYcg";

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

struct Forms {
  ps::SecretStore store = make_store(bytes(kUid));
  std::string hash_form = store.encode_permanent_password_storage(sha256("pwsalt"));
  std::string legacy_sealed = store.encrypt_str_or_original("legacy-pw", 128);
  std::string current_not_hash = "01" + ps::base64_encode(*store.symmetric_crypt(bytes("not a hash"), true));
  std::string current_short_hash = "01" + ps::base64_encode(*store.symmetric_crypt(
                                              bytes("00" + ps::base64_encode(std::vector<std::uint8_t>(31, 1))), true));
  std::string foreign_current = kReferenceHashForm;  // sealed under kUid; opened elsewhere below
  std::string foreign_legacy = make_store(bytes("elsewhere")).encrypt_str_or_original("other-machine", 128);
};

}  // namespace

TEST(PermanentPassword, ReferenceHashFormDecodes) {
  auto store = make_store(bytes(kUid));
  auto hash = store.decode_permanent_password_storage(kReferenceHashForm);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, sha256("hunter2salty"));
  // Our own encoding is opened by the reference and holds the same inner text.
  std::string ours = store.encode_permanent_password_storage(sha256("hunter2salty"));
  REQUIRE_REFERENCE(opened, "open " + hex(bytes(kUid)) + " '" + ("00" + ours.substr(2)) + "'");
  EXPECT_EQ(*opened, hex(bytes("00" + ps::base64_encode(sha256("hunter2salty")))));
}

TEST(PermanentPassword, Validation) {
  Forms f;
  auto elsewhere = make_store(bytes("elsewhere"));
  struct Case {
    const char* name;
    const ps::SecretStore* store;
    std::string password;
    std::string salt;
    std::optional<std::string> error;
    std::string password_after;
  } cases[] = {
      {"empty", &f.store, "", "", {}, ""},
      {"hash form with salt", &f.store, f.hash_form, "salt", {}, f.hash_form},
      {"hash form without salt", &f.store, f.hash_form, "", kNeedsSalt, f.hash_form},
      {"legacy sealed opens to plain", &f.store, f.legacy_sealed, "", {}, "legacy-pw"},
      {"legacy sealed from another machine", &f.store, f.foreign_legacy, "", kInvalid, f.foreign_legacy},
      {"plain beginning with 00", &f.store, "00secret", "", {}, "00secret"},
      {"plain legacy password", &f.store, "hunter2", "", {}, "hunter2"},
      {"current form holding no hash", &f.store, f.current_not_hash, "s", kInvalid, f.current_not_hash},
      {"current form holding 31 bytes", &f.store, f.current_short_hash, "s", kInvalid, f.current_short_hash},
      {"current form sealed elsewhere", &elsewhere, f.foreign_current, "s", kInvalid, f.foreign_current},
      {"plain beginning with 01", &f.store, "01secret", "", {}, "01secret"},
      {"01 with base64 shorter than a sealed form",
       &f.store,
       "01" + ps::base64_encode(std::vector<std::uint8_t>(40, 9)),
       "",
       {},
       "01" + ps::base64_encode(std::vector<std::uint8_t>(40, 9))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string password = c.password;
    auto result = c.store->validate_permanent_password_storage(password, c.salt);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    EXPECT_EQ(password, c.password_after);
  }
}

TEST(PermanentPassword, UsableStorage) {
  Forms f;
  auto elsewhere = make_store(bytes("elsewhere"));
  struct Case {
    const char* name;
    const ps::SecretStore* store;
    std::string storage;
    bool salt_present;
    bool usable;
    std::optional<std::string> logged;
  } cases[] = {
      {"empty", &f.store, "", true, false, {}},
      {"hash form with salt", &f.store, f.hash_form, true, true, {}},
      {"hash form without salt", &f.store, f.hash_form, false, false, {}},
      {"current form holding no hash", &f.store, f.current_not_hash, true, false, kLooksCurrent},
      {"current form sealed elsewhere", &elsewhere, f.foreign_current, true, false, kLooksEncrypted},
      {"legacy sealed here", &f.store, f.legacy_sealed, false, true, {}},
      {"legacy sealed elsewhere", &f.store, f.foreign_legacy, false, false, kLooksEncrypted},
      {"plain", &f.store, "hunter2", false, true, {}},
      {"single byte 0", &f.store, "0", false, true, {}},
      {"00 alone", &f.store, "00", false, true, {}},
      {"plain beginning with 01", &f.store, "01abc", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zeb_common::log::Capture capture;
    EXPECT_EQ(c.store->permanent_password_storage_matches(c.storage, c.salt_present), c.usable);
    std::vector<std::string> expected;
    if (c.logged) expected.push_back(*c.logged);
    EXPECT_EQ(capture.messages(kTarget), expected);
  }
}

TEST(PermanentPassword, DecodeOnlyTheHashForm) {
  Forms f;
  EXPECT_EQ(f.store.decode_permanent_password_storage(f.hash_form), sha256("pwsalt"));
  for (const std::string& text : {std::string(), f.legacy_sealed, f.current_not_hash, f.current_short_hash,
                                  std::string("01"), std::string("hunter2")}) {
    EXPECT_FALSE(f.store.decode_permanent_password_storage(text)) << text;
  }
  EXPECT_EQ(f.store.decrypt_current_storage("01"), (std::pair<std::string, bool>{"01", false}));
  EXPECT_EQ(f.store.decrypt_current_storage(f.current_not_hash), (std::pair<std::string, bool>{"not a hash", true}));
}
