// Permanent password, salt, preset password, one-time password, unlock PIN.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "libs/zeb_common/src/config/password.hpp"
#include "libs/zeb_common/src/config/trusted_devices.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"
#include "tests/support/memory_settings_files.hpp"

using namespace records_test;
namespace cfg = zeb_common::config;
namespace ps = zeb_common::password_security;

namespace {

// Exercises the permanent password with its salt and preset, the one-time password, the unlock PIN
// and the rule for hiding a window. Settings supplies switches and options through callbacks,
// PasswordRig adds an in-memory store, and tests pass both to the free functions, then compare
// stored values, write counts and trusted devices. The stored password is a hash that depends on
// the salt, so the salt may not change freely under it, and changing the password empties the
// trusted device list. The last test runs these paths from several threads.
struct Settings {
  bool change_disabled = false;
  bool pin_disabled = false;
  std::string preset, preset_salt;
  // std::less<> lets the option callback look up a string_view without building a std::string
  // first.
  std::map<std::string, std::string, std::less<>> options;
  // Collects the keys in the order they were looked up, so a test can tell how far a rule read
  // before it decided.
  std::vector<std::string> asked;

  // The callbacks capture this, so the Settings object must outlive the view and must not move. In
  // return, a switch changed after view() is seen by the next call through it.
  cfg::PasswordSettings view() {
    return cfg::PasswordSettings{
        .permanent_password_change_disabled = [this] { return change_disabled; },
        .unlock_pin_disabled = [this] { return pin_disabled; },
        .preset =
            [this] {
              return std::pair{preset, preset_salt};
            },
        .option =
            [this](std::string_view key) {
              asked.emplace_back(key);
              auto it = options.find(key);
              // An unset option reads as empty text, so the code under test cannot tell the two
              // apart.
              return it == options.end() ? std::string() : it->second;
            },
    };
  }
};

// Builds the hashed form of a preset password: "00", then the base64 of the salted hash. A stored
// permanent password in hash form begins with "01" instead.
std::string hash_text(std::string_view pw, std::string_view salt) {
  return "00" + ps::base64_encode(cfg::salted_password_hash(pw, salt));
}

struct PasswordRig {
  Rig rig;
  Settings settings;
  cfg::ConfigStore* store;
  PasswordRig() {
    rig.files->config.enc_id = rig.seal("1");
    store = &rig.make();
    // Starts with one trusted device, so that a test can see whether a password change cleared the
    // list. This goes to Config2, which is why tests can still expect zero config_writes
    // afterwards.
    cfg::set_trusted_devices(*store, {cfg::TrustedDevice{{1}, cfg::system_now_ms(), "a", "b", "c"}});
  }
  std::size_t trusted() { return cfg::get_trusted_devices(*store).size(); }
};

}  // namespace

TEST(PermanentPassword, SetStoresTheSealedHashAndClearsTrustedDevices) {
  PasswordRig p;
  // A fixed salt makes the hash predictable below.
  cfg::set_salt(*p.store, "s");
  ASSERT_TRUE(cfg::set_permanent_password(*p.store, p.settings.view(), "pw"));
  auto [storage, salt] = cfg::get_permanent_password_storage(*p.store);
  EXPECT_TRUE(storage.starts_with("01"));
  EXPECT_EQ(salt, "s");
  // The hash runs over the password followed directly by the salt, so "pw" with salt "s" gives the
  // same result as "pws" with an empty one.
  EXPECT_EQ(p.store->secrets().decode_permanent_password_storage(storage), cfg::salted_password_hash("pws", ""));
  EXPECT_EQ(p.rig.files->file_config().password, storage);
  EXPECT_EQ(p.trusted(), 0u);
  EXPECT_TRUE(cfg::has_permanent_password(*p.store, p.settings.view()));

  // The same password again: a new nonce, stored again, devices cleared again.
  cfg::set_trusted_devices(*p.store, {cfg::TrustedDevice{{2}, cfg::system_now_ms(), "", "", ""}});
  // Both the salt and the first password have been written by now, so the repeat is measured
  // against this baseline.
  const int writes = p.rig.files->config_writes;
  ASSERT_TRUE(cfg::set_permanent_password(*p.store, p.settings.view(), "pw"));
  EXPECT_NE(cfg::get_permanent_password_storage(*p.store).first, storage);
  EXPECT_EQ(p.rig.files->config_writes, writes + 1);
  EXPECT_EQ(p.trusted(), 0u);
}

TEST(PermanentPassword, GeneratesASaltWhenNone) {
  PasswordRig p;
  ASSERT_TRUE(cfg::set_permanent_password(*p.store, p.settings.view(), "pw"));
  auto [storage, salt] = cfg::get_permanent_password_storage(*p.store);
  // The password was set without a salt, so one of 32 characters had to be made first, and the
  // stored hash must depend on that same salt.
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of(cfg::kSaltAlphabet), std::string::npos);
  EXPECT_EQ(p.store->secrets().decode_permanent_password_storage(storage), cfg::salted_password_hash("pw", salt));
}

TEST(PermanentPassword, EmptyPasswordRemovesOrDoesNothing) {
  PasswordRig p;
  // With no password stored, an empty one changes nothing: no write, and the trusted device stays.
  ASSERT_TRUE(cfg::set_permanent_password(*p.store, p.settings.view(), ""));
  EXPECT_EQ(p.rig.files->config_writes, 0);
  EXPECT_EQ(p.trusted(), 1u);
  ASSERT_TRUE(cfg::set_permanent_password(*p.store, p.settings.view(), "pw"));
  // Setting "pw" has just emptied the list; without a new entry the check after the removal would
  // pass for no reason.
  cfg::set_trusted_devices(*p.store, {cfg::TrustedDevice{{2}, cfg::system_now_ms(), "", "", ""}});
  ASSERT_TRUE(cfg::set_permanent_password(*p.store, p.settings.view(), ""));
  EXPECT_EQ(cfg::get_permanent_password_storage(*p.store).first, "");
  EXPECT_EQ(p.rig.files->file_config().password, "");
  EXPECT_EQ(p.trusted(), 0u);
  EXPECT_FALSE(cfg::has_permanent_password(*p.store, p.settings.view()));
}

TEST(PermanentPassword, ChangeDisabled) {
  PasswordRig p;
  p.settings.change_disabled = true;
  // Refusal comes before anything is touched, so password, file and trusted devices all keep their
  // state.
  EXPECT_FALSE(cfg::set_permanent_password(*p.store, p.settings.view(), "pw"));
  EXPECT_EQ(cfg::get_permanent_password_storage(*p.store).first, "");
  EXPECT_EQ(p.rig.files->config_writes, 0);
  EXPECT_EQ(p.trusted(), 1u);
}

TEST(PermanentPassword, PresetPassword) {
  struct Case {
    const char* name;
    std::string preset, salt, entered;
    // A preset with a salt must be in the hash form with a full-length hash. Plain text beside a
    // salt and a hash of 31 bytes are both unusable, and then even entering "preset" is treated as
    // an ordinary new password.
    bool usable;
    bool stores;  // entering it stores a hash
  } cases[] = {
      {"plain preset entered", "preset", "", "preset", true, false},
      {"plain preset, other password", "preset", "", "other", true, true},
      {"hashed preset entered", hash_text("preset", "ps"), "ps", "preset", true, false},
      {"hashed preset, other password", hash_text("preset", "ps"), "ps", "other", true, true},
      {"salt but not a hash form", "preset", "ps", "preset", false, true},
      {"hash of 31 bytes", "00" + ps::base64_encode(std::vector<std::uint8_t>(31, 1)), "ps", "x", false, true},
      {"no preset", "", "", "pw", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordRig p;
    p.settings.preset = c.preset;
    p.settings.preset_salt = c.salt;
    auto view = p.settings.view();
    EXPECT_EQ(cfg::preset_password_usable(view), c.usable);
    EXPECT_EQ(cfg::uses_preset_password(*p.store, view), c.usable);
    EXPECT_EQ(cfg::has_permanent_password(*p.store, view), c.usable);
    ASSERT_TRUE(cfg::set_permanent_password(*p.store, view, c.entered));
    // Entering the usable preset while no other password is stored leaves the files alone. In the
    // other rows the hash and, where needed, a new salt go out in one write.
    EXPECT_EQ(p.rig.files->config_writes, c.stores ? 1 : 0);
    // A stored password takes the place of the preset, so the preset counts as in use only while
    // nothing was stored.
    EXPECT_EQ(cfg::uses_preset_password(*p.store, view), c.usable && !c.stores);
  }
  // With a password of its own stored, entering the preset stores it as a hash.
  PasswordRig p;
  p.settings.preset = "preset";
  // From here the preset is no longer in effect, so entering it cannot be skipped: skipping would
  // leave "mine" valid.
  ASSERT_TRUE(cfg::set_permanent_password(*p.store, p.settings.view(), "mine"));
  ASSERT_TRUE(cfg::set_permanent_password(*p.store, p.settings.view(), "preset"));
  EXPECT_EQ(p.rig.files->config_writes, 2);
}

// A new salt would make a stored hash impossible to match, so set_salt refuses if the password
// begins with "01", or begins with "00" but cannot be opened here. Plain text, even the single
// byte "0", and values that open do not depend on the salt. If the stored salt is empty the change
// goes through and is only logged.
TEST(Salt, GuardedWhileAHashDependsOnIt) {
  struct Case {
    const char* name;
    // A function and not a plain string, because sealed values have to be made with the rig of the
    // running case.
    std::function<std::string(PasswordRig&)> password;
    std::string salt;
    bool accepted;
    std::optional<std::string> logged;
  } cases[] = {
      {"no password", [](PasswordRig&) { return std::string(); }, "old", true, {}},
      {"plain legacy password", [](PasswordRig&) { return std::string("legacy"); }, "old", true, {}},
      {"single byte", [](PasswordRig&) { return std::string("0"); }, "old", true, {}},
      {"00 value that opens", [](PasswordRig& p) { return p.rig.seal("legacy"); }, "old", true, {}},
      {"hash form",
       [](PasswordRig& p) {
         return p.store->secrets().encode_permanent_password_storage(cfg::salted_password_hash("a", "old"));
       },
       "old", false, "Refusing to set salt because permanent password is hashed"},
      {"anything beginning with 01", [](PasswordRig&) { return std::string("01x"); }, "old", false,
       "Refusing to set salt because permanent password is hashed"},
      {"00 value sealed elsewhere",
       [](PasswordRig&) {
         // A second rig with another uid seals a value that the store under test cannot open.
         Rig other;
         other.uid = bytes("elsewhere");
         return other.seal("x");
       },
       "old", false, "Refusing to set salt because permanent password is hashed"},
      {"hash form with an empty salt", [](PasswordRig&) { return std::string("01x"); }, "", true,
       "Salt is empty but permanent password is hashed and salt is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordRig p;
    std::string password = c.password(p);
    p.store->with_config([&](cfg::Config& config) {
      config.password = password;
      config.salt = c.salt;
    });
    // Started after the setup, so only the messages of set_salt are compared.
    zeb_common::log::Capture capture;
    cfg::set_salt(*p.store, "new");
    EXPECT_EQ(cfg::get_salt(*p.store), c.accepted ? "new" : c.salt);
    EXPECT_EQ(p.rig.files->config_writes, c.accepted ? 1 : 0);
    std::vector<std::string> expected;
    if (c.logged) expected.push_back(*c.logged);
    EXPECT_EQ(lines(capture, "zeb_common::config"), expected);
  }
}

TEST(Salt, GetSaltGeneratesOnceAndAnswersTheStoredValue) {
  PasswordRig p;
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own element of a vector sized beforehand, so the results need no
  // lock. The calls race to create the salt, and a thread that loses must return the winner's
  // value, not its own.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = cfg::get_salt(*p.store); });
  for (auto& t : threads) t.join();
  const std::string stored = p.store->get_config().salt;
  ASSERT_EQ(stored.size(), 32u);
  for (const auto& s : seen) EXPECT_EQ(s, stored);
  EXPECT_EQ(cfg::get_salt(*p.store), stored);
}

TEST(RandomText, AlphabetAndLength) {
  for (int i = 0; i < 50; ++i) {
    std::string salt = cfg::random_string(32, cfg::kSaltAlphabet);
    ASSERT_EQ(salt.size(), 32u);
    // The alphabet leaves out 0, 1, l and o, which are easily confused, as well as all capitals.
    EXPECT_EQ(salt.find_first_of("01loABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << salt;
  }
  EXPECT_EQ(cfg::random_string(0, cfg::kDigits), "");
  EXPECT_NE(cfg::random_string(32, cfg::kSaltAlphabet), cfg::random_string(32, cfg::kSaltAlphabet));
}

// Only the exact texts "8" and "10" change the length. "9", "08" and an empty value all give 6.
// Digits alone are used just for a capital "Y".
TEST(TemporaryPassword, LengthAndAlphabetFromOptions) {
  struct Case {
    std::string length, numeric;
    std::size_t size;
    std::string_view alphabet;
  } cases[] = {
      {"10", "", 10, cfg::kSaltAlphabet}, {"8", "", 8, cfg::kSaltAlphabet},  {"9", "", 6, cfg::kSaltAlphabet},
      {"08", "", 6, cfg::kSaltAlphabet},  {"", "", 6, cfg::kSaltAlphabet},   {"", "Y", 6, cfg::kDigits},
      {"10", "Y", 10, cfg::kDigits},      {"8", "y", 8, cfg::kSaltAlphabet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length + "/" + c.numeric);
    Settings s;
    s.options = {{"temporary-password-length", c.length}, {"allow-numeric-one-time-password", c.numeric}};
    std::string pw = cfg::generate_temporary_password(s.view());
    EXPECT_EQ(pw.size(), c.size);
    EXPECT_EQ(pw.find_first_not_of(c.alphabet), std::string::npos) << pw;
  }
}

TEST(TemporaryPassword, CreatedOnFirstAccessAndReplaced) {
  int generated = 0;
  cfg::TemporaryPassword temporary([&] { return "pw" + std::to_string(++generated); });
  // Constructing the object generates nothing; the first get() does, and later ones repeat that
  // value.
  EXPECT_EQ(generated, 0);
  EXPECT_EQ(temporary.get(), "pw1");
  EXPECT_EQ(temporary.get(), "pw1");
  temporary.update();
  EXPECT_EQ(temporary.get(), "pw2");
  cfg::TemporaryPassword fresh([&] { return "pw" + std::to_string(++generated); });
  // The counter stands at 2 here, so update() on an unused object takes "pw3" for the creation and
  // "pw4" as the replacement.
  fresh.update();  // creation first, then the new value
  EXPECT_EQ(fresh.get(), "pw4");
}

TEST(UnlockPin, DisabledSwitchHidesAndBlocks) {
  PasswordRig p;
  cfg::set_unlock_pin(*p.store, p.settings.view(), "1234");
  EXPECT_EQ(cfg::get_unlock_pin(*p.store, p.settings.view()), "1234");
  // The file holds the PIN sealed, so it has to be opened before it can be compared.
  EXPECT_EQ(p.rig.open(p.rig.files->file_config2().unlock_pin), "1234");
  const int writes = p.rig.files->config2_writes;
  // The same PIN again is not written.
  cfg::set_unlock_pin(*p.store, p.settings.view(), "1234");
  EXPECT_EQ(p.rig.files->config2_writes, writes);
  p.settings.pin_disabled = true;
  EXPECT_EQ(cfg::get_unlock_pin(*p.store, p.settings.view()), "");
  cfg::set_unlock_pin(*p.store, p.settings.view(), "9999");
  // The switch hides the PIN and blocks changes without deleting it, so "1234" is still in the
  // store.
  EXPECT_EQ(p.store->get_config2().unlock_pin, "1234");
  EXPECT_EQ(p.rig.files->config2_writes, writes);
}

TEST(HideRule, AllThreeOptionsExactly) {
  struct Case {
    std::string approve, method, hide;
    bool allowed;
    // Options are read one after another and the first mismatch ends the rule: "click" stops after
    // one read, a wrong method after two, and only then is the hide option looked at.
    std::size_t reads;
  } cases[] = {
      {"password", "use-permanent-password", "Y", true, 3},  {"password", "", "Y", false, 2},
      {"password", "use-temporary-password", "Y", false, 2}, {"password", "use-permanent-password", "y", false, 3},
      {"click", "use-permanent-password", "Y", false, 1},    {"", "", "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.approve + "/" + c.method + "/" + c.hide);
    Settings s;
    s.options = {{"approve-mode", c.approve}, {"verification-method", c.method}, {"allow-hide-cm", c.hide}};
    EXPECT_EQ(cfg::hide_cm_allowed(s.view()), c.allowed);
    EXPECT_EQ(s.asked.size(), c.reads);
  }
}

// Passwords and trusted devices change together under the lock order CONFIG,
// CONFIG2, TRUSTED_DEVICES_CACHE; run under the sanitizers this shows races
// and lock-order faults.
TEST(PasswordsAndTrustedDevices, Concurrently) {
  PasswordRig p;
  auto view = p.settings.view();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // i % 3 cycles through three non-empty passwords, so whichever call comes last leaves one
    // stored for the final check.
    for (int i = 0; i < 40; ++i) cfg::set_permanent_password(*p.store, view, "pw" + std::to_string(i % 3));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      cfg::set_trusted_devices(*p.store, {cfg::TrustedDevice{{std::uint8_t(i)}, cfg::system_now_ms(), "", "", ""}});
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      cfg::get_trusted_devices(*p.store);
      cfg::has_permanent_password(*p.store, view);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      // Works on a copy, so another thread may change the trusted devices before it is written
      // back. The write can then carry an older list, and the cache has to follow it.
      auto c2 = p.store->get_config2();
      c2.options["n"] = std::to_string(i);
      p.store->set_config2(c2);
      cfg::remove_trusted_devices(*p.store, {{std::uint8_t(i)}});
    }
  });
  // The writers are joined first and stop is set afterwards, because the reader loops until it
  // sees the flag; joining it earlier would hang.
  threads[0].join();
  threads[1].join();
  threads[3].join();
  stop = true;
  threads[2].join();
  // Whatever the interleaving, the cache agrees with what is stored.
  auto stored = p.rig.open(p.rig.files->file_config2().trusted_devices);
  // Compares the cached list as JSON with the opened content of the file.
  EXPECT_EQ(cfg::trusted_devices_to_json(cfg::get_trusted_devices(*p.store)), stored);
  EXPECT_TRUE(cfg::has_permanent_password(*p.store, view));
}
