// Sealing, opening and the "00" text form, checked against values made by an
// independent implementation (python3-nacl, see seal_check.py).
#include <sodium.h>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"
#include "tests/libs/zeb_common/src/password_security/common.hpp"

namespace ps = zeb_common::password_security;
using namespace secrets_test;

namespace {

struct Fixture {
  const char* name;
  std::string uid;
  const char* stored;
  const char* plain;
};

// Produced by seal_check.py (see the commands in its header).
const Fixture kFixtures[] = {
    {"versioned form, 36-byte uid cut to 32", kUid,
     "00AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFwPX3VLrDWbwY2aG8BsfPk6tbw0=", "abc"},
    {"legacy form, zero nonce, no header", kUid, "00FPcBgZPmHClQBw3jKfzQaOlYG6WkEGZF2mdxJ2Q=", "legacy secret"},
    {"short uid padded with zero bytes", "short",
     "00ARcWFRQTEhEQCQgHBgUEAwIBAP/u3cy7qgQkfzVBFWI05YilGW6xoByK4/XOtOaRSg==", "pin-1234"},
    {"empty uid gives the all-zero key", "",
     "00AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAXIrBdzXJBjImCb7y0VMb/c8m88IgNckMA==", "zero-key"},
};

}  // namespace

TEST(Sealing, OpensReferenceFixtures) {
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.name);
    auto store = make_store(bytes(f.uid));
    auto r = store.decrypt_str_or_original(f.stored);
    EXPECT_EQ(r, (ps::DecryptResult{f.plain, true, false}));
    // Under any other machine key the same text does not open and still looks encrypted.
    auto other = make_store(bytes("another machine uid of 32 bytes!"));
    EXPECT_EQ(other.decrypt_str_or_original(f.stored), (ps::DecryptResult{f.stored, false, false}));
  }
}

TEST(Sealing, SealedFormLayoutAndFreshNonce) {
  auto store = make_store(bytes(kUid));
  auto a = store.symmetric_crypt(bytes("abc"), true);
  auto b = store.symmetric_crypt(bytes("abc"), true);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 44u);
  EXPECT_EQ((*a)[0], 0x01);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(store.symmetric_crypt(*a, false), bytes("abc"));
  EXPECT_EQ(store.symmetric_crypt(*b, false), bytes("abc"));
  EXPECT_EQ(store.symmetric_crypt(bytes(""), true)->size(), 41u);
}

TEST(Sealing, ReferenceOpensOurForm) {
  auto store = make_store(bytes(kUid));
  const std::string plain =
      "s\xC3\xA9"
      "cret \xE2\x82\xAC";
  std::string text = store.encrypt_str_or_original(plain, 128);
  REQUIRE_REFERENCE(opened, "open " + hex(bytes(kUid)) + " '" + text + "'");
  EXPECT_EQ(*opened, hex(bytes(plain)));
}

TEST(Sealing, AlteredFormsFailWithEveryKey) {
  const auto public_key = bytes("PUBLICKEYPUBLICKEYPUBLICKEY12345");
  auto store = make_store(bytes(kUid), public_key);
  auto sealed = *store.symmetric_crypt(bytes("abc"), true);
  struct Case {
    const char* name;
    std::size_t offset;
  } cases[] = {{"version byte", 0}, {"nonce", 5}, {"authenticator", 30}, {"ciphertext", 43}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto altered = sealed;
    altered[c.offset] ^= 0x40;
    EXPECT_FALSE(store.symmetric_crypt(altered, false));
    std::string text = "00" + ps::base64_encode(altered);
    EXPECT_EQ(store.decrypt_str_or_original(text), (ps::DecryptResult{text, false, false}));
  }
  // Too short for any attempt.
  EXPECT_FALSE(store.symmetric_crypt(std::vector<std::uint8_t>(15, 1), false));
}

TEST(Sealing, LossyTextOfInvalidUtf8) {
  auto store = make_store(bytes(kUid));
  const std::vector<std::uint8_t> raw = {'a', 0xFF, 'b', 0xE2, 0x82, 'c'};
  std::string text = "00" + ps::base64_encode(*store.symmetric_crypt(raw, true));
  EXPECT_EQ(store.decrypt_str_or_original(text).text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c");
}

TEST(Sealing, UnavailableUidFallsBackToPublicKey) {
  const auto public_key = bytes("0123456789ABCDEF0123456789ABCDEF");
  // While the UID could not be read, the public key stood in for it.
  auto without_uid = make_store(public_key, public_key);
  std::string text = without_uid.encrypt_str_or_original("pin", 128);
  // Once the UID is back, the last attempt with the public key opens it.
  auto with_uid = make_store(bytes(kUid), public_key);
  EXPECT_EQ(with_uid.decrypt_str_or_original(text), (ps::DecryptResult{"pin", true, false}));
  // Without a host key there is no last attempt.
  auto no_key = make_store(bytes(kUid));
  EXPECT_FALSE(no_key.decrypt_str_or_original(text).decrypted);
  // Legacy forms open under the public key as well.
  REQUIRE_REFERENCE(legacy, "legacy " + hex(public_key) + " " + hex(bytes("old")));
  EXPECT_EQ(with_uid.decrypt_str_or_original(*legacy).text, "old");
}

TEST(EncryptText, Limits) {
  auto store = make_store(bytes(kUid));
  const std::string euro = "\xE2\x82\xAC";
  std::string euros128;
  for (int i = 0; i < 128; ++i) euros128 += euro;
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    bool sealed;
  } cases[] = {
      {"empty, limit 0", "", 0, false},
      {"empty, limit 128", "", 128, false},
      {"129 characters over 128", std::string(129, 'x'), 128, false},
      {"128 characters at 128", std::string(128, 'x'), 128, true},
      {"128 three-byte characters (384 bytes) at 128", euros128, 128, true},
      {"129 three-byte characters over 128", euros128 + euro, 128, false},
      {"one character over limit 0", "a", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = store.encrypt_str_or_original(c.text, c.limit);
    if (!c.sealed) {
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_TRUE(out.starts_with("00"));
    EXPECT_TRUE(ps::looks_encrypted(out));
    EXPECT_EQ(store.decrypt_str_or_original(out), (ps::DecryptResult{c.text, true, false}));
  }
}

TEST(EncryptText, NeverSealsTwice) {
  auto store = make_store(bytes(kUid));
  std::string once = store.encrypt_str_or_original("abc", 128);
  zeb_common::log::Capture capture;
  EXPECT_EQ(store.encrypt_str_or_original(once, 128), once);
  EXPECT_EQ(capture.messages("zeb_common::password_security"), std::vector<std::string>{"Duplicate encryption!"});
  // A foreign sealed value is not sealed again either.
  const char* foreign = kFixtures[0].stored;
  EXPECT_EQ(make_store(bytes("other")).encrypt_str_or_original(foreign, 128), foreign);
}

TEST(DecryptText, PlainAndLookalikeTexts) {
  auto store = make_store(bytes(kUid));
  std::vector<std::uint8_t> sixteen(16, 7), fifteen(15, 7);
  struct Case {
    const char* name;
    std::string text;
    bool should_store;
  } cases[] = {
      {"00 alone", "00", true},
      {"plain word", "abc", true},
      {"00 with non-base64 rest", "00not base64!", true},
      {"00 with base64 of 3 bytes", "00YWJj", true},
      {"00 with base64 of 15 bytes", "00" + ps::base64_encode(fifteen), true},
      {"00 with base64 of 16 bytes that does not open", "00" + ps::base64_encode(sixteen), false},
      {"00 with text after the padding", "00" + ps::base64_encode(sixteen) + "x", true},
      {"00 with a blank inside", "00 " + ps::base64_encode(sixteen), true},
      {"01 prefix is not this form", "01" + ps::base64_encode(sixteen), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.decrypt_str_or_original(c.text), (ps::DecryptResult{c.text, false, c.should_store}));
  }
  EXPECT_EQ(store.decrypt_str_or_original(""), (ps::DecryptResult{"", false, false}));
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"", std::string()},     {"YWJj", std::string("abc")}, {"YWI=", std::string("ab")}, {"YWI", std::nullopt},
      {"YWI=x", std::nullopt}, {"YW=I", std::nullopt},       {"YW I=", std::nullopt},     {"YWJ-", std::nullopt},
      {"YWJ_", std::nullopt},  {"YWJj\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ps::base64_decode(c.text);
    if (!c.decoded) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.decoded);
    }
  }
}

TEST(EncryptOrKeep, KeepsOnlyAnEqualValue) {
  auto store = make_store(bytes(kUid));
  std::string stored = store.encrypt_str_or_original("1234", 128);
  EXPECT_EQ(store.encrypt_or_keep("1234", stored), stored);
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"different value", stored},
      {"nothing stored", ""},
      {"plain stored value", "1234"},
      {"foreign sealed value", kFixtures[0].stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = store.encrypt_or_keep("5678", c.stored);
    EXPECT_NE(out, c.stored);
    EXPECT_EQ(store.decrypt_str_or_original(out), (ps::DecryptResult{"5678", true, false}));
  }
  EXPECT_EQ(store.encrypt_or_keep("", stored), "");
  EXPECT_EQ(store.encrypt_or_keep(std::string(129, 'p'), stored), "");
}
