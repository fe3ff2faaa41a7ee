// Creation of CONFIG and CONFIG2 from their files, the stores, the whole-record
// setters and the host key pair cache.
#include <gtest/gtest.h>

#include <algorithm>

#include "libs/platform/fake/fake_host_info.hpp"
#include "libs/zeb_common/src/config/id.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/memory_settings_files.hpp"

using namespace records_test;
using zeb_common::config::Socks5Server;
using zeb_common::log::Capture;
namespace cfg = zeb_common::config;

namespace {
// Passed to `lines` wherever a test compares the exact list of messages, so that the comparison is
// about this log target.
constexpr const char* kTarget = "zeb_common::config";
}

// Each row starts a store over one combination of `id` and `enc_id` and checks three results
// together: the id in memory, the number of writes and the warning. Rows that need a new id expect
// 424242. The plain id of an older file is the one repair that writes without a warning, because
// the id itself survives.
TEST(ConfigCreation, IdRepairTable) {
  Rig foreign_rig;
  foreign_rig.uid = bytes("another machine entirely, 32 b..");
  // Sealed under another uid, so the rigs made in the loop, which keep their default uid, cannot
  // open it.
  const std::string foreign_enc = foreign_rig.seal("777");
  struct Case {
    const char* name;
    std::string id;
    bool enc_here;  // enc_id sealed here, else enc_text
    std::string enc_text;
    std::string expected_id;
    int writes;
    bool warned;
  } cases[] = {
      {"enc_id opens", "", true, "", "31337", 0, false},
      {"plain id of an older file", "12345", false, "", "12345", 1, false},
      {"enc_id from another machine", "", false, foreign_enc, "424242", 1, true},
      {"nothing at all", "", false, "", "424242", 1, true},
      {"id field holds a value sealed here", "", false, "", "424242", 1, true},
      {"id field holds a foreign sealed value", foreign_enc, false, "", "424242", 1, true},
      {"plain id beside a foreign enc_id", "12345", false, foreign_enc, "424242", 1, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A value sealed here needs the rig, which exists only inside the loop, so this row is filled
    // in by its name. If the row were renamed without changing this text, its id would stay empty
    // and it would silently repeat the "nothing at all" row.
    if (std::string(c.name) == "id field holds a value sealed here") c.id = rig.seal("555");
    rig.files->config.id = c.id;
    rig.files->config.enc_id = c.enc_here ? rig.seal("31337") : c.enc_text;
    // Capturing starts before the store is made, so that lines logged during its creation are seen
    // too.
    Capture capture;
    auto& store = rig.make();
    EXPECT_EQ(store.get_config().id, c.expected_id);
    EXPECT_EQ(rig.files->config_writes, c.writes);
    EXPECT_EQ(capture.contains("ID is invalid, generating new one"), c.warned);
    if (c.writes > 0) {
      Config file = rig.files->file_config();
      EXPECT_EQ(file.id, "");  // "id" never reaches the file
      // Opening the stored text with the same rig shows it was sealed for this machine, also where
      // the id came in plain: "12345" has to come back out of `enc_id`.
      EXPECT_EQ(rig.open(file.enc_id), c.expected_id);
    }
    // A second start over the same file writes nothing.
    int writes = rig.files->config_writes;
    // This rig has its own store but shares the files. A newly generated id would be 424242 again
    // for most rows, so the unchanged write count below is what shows that the stored id was read
    // and not replaced.
    Rig again;
    again.files = rig.files;
    EXPECT_EQ(again.make().get_config().id, c.expected_id);
    EXPECT_EQ(rig.files->config_writes, writes);
  }
}

// After the three attempts the host still gets an id: the hardware-address
// one, else a random number of at most nine digits.
TEST(ConfigCreation, IdGeneratorFailsThreeTimes) {
  Rig rig;
  // The fourth value must stay unused: `id_calls` of 3 below shows that the attempts stop there.
  rig.ids = {std::nullopt, std::nullopt, std::nullopt, std::string("never asked")};
  rig.mac_id = "258";
  Capture capture;
  EXPECT_EQ(rig.make().get_config().id, "258");
  EXPECT_EQ(rig.id_calls, 3);
  EXPECT_EQ(rig.mac_calls, 1);
  EXPECT_EQ(rig.files->config_writes, 1);
  EXPECT_EQ(rig.open(rig.files->file_config().enc_id), "258");
  // One line announces the repair and one follows for each failed attempt. Falling back to the
  // hardware address adds no line of its own.
  EXPECT_EQ(lines(capture, kTarget),
            (std::vector<std::string>{"ID is invalid, generating new one", "Failed to generate new id",
                                      "Failed to generate new id", "Failed to generate new id"}));

  // No `mac_id` is set on this rig, so the random number is the last source left.
  Rig bare;
  bare.ids = {std::nullopt};
  capture.clear();
  const std::string id = bare.make().get_config().id;
  // Ends the test on an empty id, on which std::stoull further down would throw.
  ASSERT_FALSE(id.empty());
  EXPECT_LE(id.size(), 9u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_LE(std::stoull(id), cfg::kMaxAutoNumberId);
  EXPECT_EQ(bare.open(bare.files->file_config().enc_id), id);
  EXPECT_EQ(lines(capture, kTarget).back(),
            "No id from the host name or a hardware address, generated random id " + id);
}

// With "allow-hostname-as-id" every attempt reads the same host name; one of
// more than 128 characters is refused each time and the hardware address
// gives the id.
TEST(ConfigCreation, OverlongHostNameFallsBackToTheHardwareAddress) {
  // The name of 200 characters is over the limit of 128. The last two address bytes, 0x01 and
  // 0x02, read as one number give 1 * 256 + 2 = 258, the id expected below.
  sys::fake::FakeHostInfo host;
  host.host = std::string(200, 'n');
  host.addresses = {{0xaa, 0xbb, 0x20, 0x00, 0x01, 0x02}};
  Rig rig;
  // Both lambdas hold `host` by reference, so calls are counted on this one object and later
  // changes to it are seen by lambdas made the same way.
  auto& store = rig.make_with([&] { return cfg::auto_id(host, "Y"); }, [&] { return cfg::mac_auto_id(host); });
  Capture capture;
  EXPECT_EQ(store.get_config().id, "258");
  EXPECT_EQ(host.host_calls(), 3);
  EXPECT_EQ(rig.open(rig.files->file_config().enc_id), "258");
  const auto records = capture.records();
  // Counting is needed here because `contains` would already be satisfied by a single refusal.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return r.message == "Generated id is longer than 128 characters"; }),
            3);

  // The same host without any hardware address still ends with an id.
  host.addresses.clear();
  // A fresh rig is needed, since the first one already has a stored id and would not ask for
  // another.
  Rig none;
  auto& random = none.make_with([&] { return cfg::auto_id(host, "Y"); }, [&] { return cfg::mac_auto_id(host); });
  EXPECT_FALSE(random.get_config().id.empty());
  EXPECT_EQ(none.files->config_writes, 1);
}

// An attempt fails both without a value and with one of 129 characters, one over the limit. The
// third value, "host-1", is therefore the one taken, on the last attempt allowed, and it is stored
// with a single write.
TEST(ConfigCreation, SecondAttemptSucceeds) {
  Rig rig;
  rig.ids = {std::nullopt, std::string(129, 'h'), std::string("host-1")};
  EXPECT_EQ(rig.make().get_config().id, "host-1");
  EXPECT_EQ(rig.id_calls, 3);
  EXPECT_EQ(rig.files->config_writes, 1);
}

// A password sealed on another machine is reported but not erased on load: memory and file hold
// the same text and nothing is written.
TEST(ConfigCreation, InvalidPasswordIsReportedAndLeftAlone) {
  Rig rig;
  Rig foreign_rig;
  foreign_rig.uid = bytes("somewhere else");
  // An `enc_id` that opens keeps the id repair from writing, so the write count below is about the
  // password alone. Later tests use the same line for this reason.
  rig.files->config.enc_id = rig.seal("1");
  rig.files->config.password = foreign_rig.seal("pw");
  Capture capture;
  auto config = rig.make().get_config();
  EXPECT_EQ(config.password, rig.files->file_config().password);
  EXPECT_EQ(rig.files->config_writes, 0);
  EXPECT_TRUE(
      capture.contains("Failed to validate or decrypt permanent password storage: Invalid permanent password "
                       "encrypted hash storage"));
}

// A password sealed the same way as an id is opened on load, while the file keeps the sealed text,
// as the write count of 0 shows.
TEST(ConfigCreation, LegacySealedPasswordIsPlainInMemory) {
  Rig rig;
  rig.files->config.enc_id = rig.seal("1");
  rig.files->config.password = rig.seal("old-pw");
  EXPECT_EQ(rig.make().get_config().password, "old-pw");
  EXPECT_EQ(rig.files->config_writes, 0);
}

// Takes one record through the password forms in turn. After each `store_config` the file is
// checked, since the sealing, clearing or dropping happens on the way there and not in the
// caller's record.
TEST(StoreConfig, PasswordForms) {
  Rig rig;
  rig.files->config.enc_id = rig.seal("1");
  auto& store = rig.make();
  // Made from the same rig, so the hash it encodes opens here. The same hash encoded by the
  // foreign rig further down does not.
  auto sealer = rig.make_sealer();
  std::array<std::uint8_t, 32> hash{};
  hash.fill(7);
  const std::string hash_form = sealer.encode_permanent_password_storage(hash);

  // A legacy plain password is sealed; storing it again keeps the same bytes.
  Config c = store.get_config();
  c.password = "legacy";
  store.store_config(c);
  const std::string first = rig.files->file_config().password;
  EXPECT_EQ(rig.open(first), "legacy");
  store.store_config(c);
  EXPECT_EQ(rig.files->file_config().password, first);
  EXPECT_EQ(c.password, "legacy");  // the caller's record is untouched

  // The hash form is written as it is.
  c.password = hash_form;
  c.salt = "salt";
  store.store_config(c);
  EXPECT_EQ(rig.files->file_config().password, hash_form);
  EXPECT_EQ(rig.files->file_config().salt, "salt");

  // Invalid storage (hash form without salt) is cleared with the salt.
  Capture capture;
  // The password is still the hash form that was just accepted; taking the salt away is what makes
  // the pair invalid.
  c.salt = "";
  store.store_config(c);
  EXPECT_EQ(rig.files->file_config().password, "");
  EXPECT_TRUE(
      capture.contains("Clearing invalid permanent password storage before storing config: Permanent password "
                       "hash storage requires a non-empty salt"));

  // A sealed current form that does not open is cleared too, never kept as plain.
  Rig foreign_rig;
  foreign_rig.uid = bytes("elsewhere");
  c.password = foreign_rig.make_sealer().encode_permanent_password_storage(hash);
  // With the salt back in place, a missing salt cannot be the reason for clearing. What remains
  // wrong is that the password does not open here.
  c.salt = "salt";
  store.store_config(c);
  EXPECT_EQ(rig.files->file_config().password, "");
  EXPECT_EQ(rig.files->file_config().salt, "");

  // A plain password over 128 characters is dropped with a line naming the field only.
  capture.clear();
  c.password = std::string(129, 'p');
  store.store_config(c);
  EXPECT_EQ(rig.files->file_config().password, "");
  EXPECT_EQ(lines(capture, kTarget), std::vector<std::string>{"Not storing password: longer than 128 characters"});
}

// The stored `enc_id` is derived from `id`. When the id becomes "2", the record still carries the
// sealed form of "1", and the file must get a new one instead.
TEST(StoreConfig, EncIdFollowsTheId) {
  Rig rig;
  rig.files->config.enc_id = rig.seal("1");
  auto& store = rig.make();
  Config c = store.get_config();
  const std::string enc = c.enc_id;
  store.store_config(c);
  EXPECT_EQ(rig.files->file_config().enc_id, enc);  // still opens to the id: kept
  c.id = "2";
  store.store_config(c);
  EXPECT_NE(rig.files->file_config().enc_id, enc);
  EXPECT_EQ(rig.open(rig.files->file_config().enc_id), "2");
  Capture capture;
  // An id one character over the limit leaves `enc_id` empty. Keeping the previous text would
  // bring back id "2" on the next start.
  c.id = std::string(129, 'i');
  store.store_config(c);
  EXPECT_EQ(rig.files->file_config().enc_id, "");
  EXPECT_EQ(lines(capture, kTarget).size(), 1u);
  // The log line must not repeat the refused value.
  EXPECT_EQ(lines(capture, kTarget)[0].find(std::string(129, 'i')), std::string::npos);
}

// Sealing happens while the store is created and is written once however many secrets were plain:
// the "both plain" row expects 1 write, not 2. Memory holds the plain texts in all rows.
TEST(Config2Creation, PlainSecretsAreSealedOnce) {
  struct Case {
    const char* name;
    bool plain_pin;
    bool plain_socks;
    int writes;
  } cases[] = {
      {"plain pin", true, false, 1},
      {"plain socks password", false, true, 1},
      {"both plain", true, true, 1},
      {"both sealed", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.files->config2.unlock_pin = c.plain_pin ? "1234" : rig.seal("1234");
    rig.files->config2.socks = Socks5Server{"127.0.0.1:1080", "user", c.plain_socks ? "pw" : rig.seal("pw")};
    auto& store = rig.make();
    Config2 mem = store.get_config2();
    EXPECT_EQ(mem.unlock_pin, "1234");
    EXPECT_EQ(mem.socks->password, "pw");
    EXPECT_EQ(rig.files->config2_writes, c.writes);
    Config2 file = rig.files->file_config2();
    EXPECT_EQ(rig.open(file.unlock_pin), "1234");
    EXPECT_EQ(rig.open(file.socks->password), "pw");
    // A second start finds the stored forms and writes nothing.
    Rig again;
    again.files = rig.files;
    EXPECT_EQ(again.make().get_config2().unlock_pin, "1234");
    EXPECT_EQ(rig.files->config2_writes, c.writes);
  }
}

// Unlike a foreign `enc_id`, a pin sealed elsewhere is not replaced: its text is passed on
// unchanged and no write or repair follows.
TEST(Config2Creation, ForeignSealedPinStaysAsItIs) {
  Rig rig, foreign_rig;
  foreign_rig.uid = bytes("elsewhere");
  const std::string foreign = foreign_rig.seal("9999");
  rig.files->config2.unlock_pin = foreign;
  EXPECT_EQ(rig.make().get_config2().unlock_pin, foreign);
  EXPECT_EQ(rig.files->config2_writes, 0);
}

// Each secret keeps its stored text for as long as its own value is unchanged. Changing the pin
// seals the pin anew but leaves the bytes of the socks password alone, and a pin of 200 characters
// is stored as empty.
TEST(StoreConfig2, UnchangedSecretsKeepTheirBytes) {
  Rig rig;
  auto& store = rig.make();
  Config2 c;
  c.unlock_pin = "1234";
  c.socks = Socks5Server{"proxy:1", "u", "secret"};
  store.store_config2(c);
  Config2 first = rig.files->file_config2();
  store.store_config2(c);
  EXPECT_EQ(rig.files->file_config2(), first);
  c.unlock_pin = "4321";
  store.store_config2(c);
  Config2 second = rig.files->file_config2();
  EXPECT_NE(second.unlock_pin, first.unlock_pin);
  EXPECT_EQ(second.socks->password, first.socks->password);
  EXPECT_EQ(rig.open(second.unlock_pin), "4321");
  Capture capture;
  c.unlock_pin = std::string(200, '5');
  store.store_config2(c);
  EXPECT_EQ(rig.files->file_config2().unlock_pin, "");
  EXPECT_EQ(lines(capture, kTarget), std::vector<std::string>{"Not storing unlock_pin: longer than 128 characters"});
}

TEST(SetConfig, ComparesStoresAndInvalidatesTheKeyCache) {
  Rig rig;
  rig.files->config.enc_id = rig.seal("1");
  auto& store = rig.make();
  const auto pair = store.get_key_pair();
  // Runs the queued store of the new pair now. Left for later, it would disturb the write counts,
  // and the record read next would not yet hold the pair.
  rig.run_tasks();
  const int writes = rig.files->config_writes;
  Config c = store.get_config();
  ASSERT_EQ(c.key_pair, pair);

  // A record equal to the stored one returns false and costs no write.
  EXPECT_FALSE(store.set_config(c));
  EXPECT_EQ(rig.files->config_writes, writes);

  Capture capture;
  c.id = "2";
  EXPECT_TRUE(store.set_config(c));
  EXPECT_EQ(rig.files->config_writes, writes + 1);
  EXPECT_FALSE(capture.contains("key pair cache invalidated"));
  // Taken after `set_config`, so the next comparison measures `get_key_pair` alone.
  const int reads = rig.files->config_reads;
  EXPECT_EQ(store.get_key_pair(), pair);
  EXPECT_EQ(rig.files->config_reads, reads);  // still cached

  // Flipping one bit changes the public half but keeps its 32 bytes, so the pair is not replaced
  // for a wrong length and can be read back as it is.
  c.key_pair.second[0] ^= 1;
  EXPECT_TRUE(store.set_config(c));
  EXPECT_TRUE(capture.contains("key pair cache invalidated"));
  EXPECT_EQ(store.get_key_pair(), c.key_pair);  // read from the file again
  EXPECT_GT(rig.files->config_reads, reads);
}

TEST(SetConfig2, ComparesEveryField) {
  Rig rig;
  // A present socks with empty texts differs from an absent one, and the comparison must tell them
  // apart.
  rig.files->config2.socks = Socks5Server{};
  auto& store = rig.make();
  Config2 c = store.get_config2();
  EXPECT_FALSE(store.set_config2(c));
  EXPECT_EQ(rig.files->config2_writes, 0);
  c.socks.reset();  // absent against a stored socks with all texts empty
  EXPECT_TRUE(store.set_config2(c));
  EXPECT_EQ(rig.files->config2_writes, 1);
  EXPECT_FALSE(rig.files->file_config2().socks);
  c.options["a"] = "b";
  EXPECT_TRUE(store.set_config2(c));
  EXPECT_EQ(store.get_config2().options.at("a"), "b");
}

// The pair is handed out before it is stored: the file's key pair stays empty until the one queued
// task runs. A second call adds no read, which shows that it is answered from the cache.
TEST(KeyPair, GeneratedOnceCachedAndStoredInTheBackground) {
  Rig rig;
  rig.files->config.enc_id = rig.seal("1");
  auto& store = rig.make();
  Capture capture;
  auto pair = store.get_key_pair();
  ASSERT_EQ(pair.first.size(), 64u);
  ASSERT_EQ(pair.second.size(), 32u);
  // libsodium's layout: the seed followed by the public key.
  EXPECT_TRUE(std::equal(pair.second.begin(), pair.second.end(), pair.first.begin() + 32));
  EXPECT_TRUE(capture.contains("Generated new keypair for id: "));
  const int reads = rig.files->config_reads;
  EXPECT_EQ(store.get_key_pair(), pair);
  EXPECT_EQ(rig.files->config_reads, reads);
  EXPECT_TRUE(rig.files->file_config().key_pair.first.empty());
  ASSERT_EQ(rig.tasks.size(), 1u);
  rig.run_tasks();
  EXPECT_EQ(rig.files->file_config().key_pair, pair);
  EXPECT_EQ(store.get_config().key_pair, pair);
  // Another process start reads the stored pair.
  Rig again;
  again.files = rig.files;
  EXPECT_EQ(again.make().get_key_pair(), pair);
  // A newly generated pair would have queued a task to store it, so an empty queue shows that the
  // pair was read.
  EXPECT_TRUE(again.tasks.empty());
}

// A usable pair has 64 secret and 32 public bytes. An empty secret half counts as no pair at all
// and is replaced without a warning; the other two rows have a secret, so replacing it is logged.
TEST(KeyPair, IncompleteStoredPairsAreReplaced) {
  struct Case {
    const char* name;
    std::size_t secret, pub;
    bool warned;
  } cases[] = {
      {"empty secret half beside a public half", 0, 32, false},
      {"secret half too short", 63, 32, true},
      {"public half missing", 64, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The halves are filled with 1 and 2 so that a public half kept from the file would be
    // recognised below.
    rig.files->config.key_pair = {std::vector<std::uint8_t>(c.secret, 1), std::vector<std::uint8_t>(c.pub, 2)};
    auto& store = rig.make();
    Capture capture;
    auto pair = store.get_key_pair();
    EXPECT_EQ(pair.first.size(), 64u);
    EXPECT_EQ(pair.second.size(), 32u);
    EXPECT_NE(pair.second, std::vector<std::uint8_t>(32, 2));
    EXPECT_EQ(capture.contains("Stored key pair has the wrong key lengths, generating a new one"), c.warned);
    rig.run_tasks();
    EXPECT_EQ(rig.files->file_config().key_pair, pair);
  }
}

// The debug form shows the ids and the confirmation flags, and leaves out `password`, `salt` and
// `key_pair`. The key with a quote in it checks that map keys are escaped.
TEST(ConfigTrace, LeavesSecretsOut) {
  Config c;
  c.id = "123";
  c.enc_id = "00abc";
  c.password = "TOPSECRET-PW";
  c.salt = "SALTSALT";
  c.key_pair = {std::vector<std::uint8_t>(64, 0xEE), std::vector<std::uint8_t>(32, 0xDD)};
  c.key_confirmed = true;
  c.keys_confirmed = {{"k\"1", true}, {"k2", false}};
  EXPECT_EQ(zeb_common::config::config_debug_form(c),
            "Config { id: \"123\", enc_id: \"00abc\", key_confirmed: true, keys_confirmed: "
            "{\"k\\\"1\": true, \"k2\": false} }");
}

TEST(ConfigTrace, NoSecretReachesAnyLogLine) {
  Rig rig;
  const std::string pw = "PW-SECRET-1", salt = "SALT-SECRET-2", pin = "PIN-SECRET-3", proxy_pw = "PROXY-SECRET-4";
  rig.files->config.id = "12345";
  rig.files->config.password = pw;  // a plain legacy password
  rig.files->config.salt = salt;
  // 0x5a is 90 in decimal and the letter Z in ASCII, so leaked key bytes would show up as "ZZZZ"
  // or as "90, 90, 90". Both are searched for below. The lengths are valid, so this pair is not
  // replaced by a generated one.
  rig.files->config.key_pair = {std::vector<std::uint8_t>(64, 0x5a), std::vector<std::uint8_t>(32, 0x5b)};
  rig.files->config2.unlock_pin = pin;
  rig.files->config2.socks = Socks5Server{"p:1", "u", proxy_pw};
  Capture capture;
  auto& store = rig.make();
  Config c = store.get_config();
  Config2 c2 = store.get_config2();
  c.password = std::string(200, 'L');  // dropped for its length
  store.set_config(c);
  c2.unlock_pin = std::string(200, 'Q');
  store.set_config2(c2);
  store.get_key_pair();
  // Without any message the loop below would pass without checking anything.
  ASSERT_FALSE(capture.messages().empty());
  const std::string key_bytes_text = "90, 90, 90";  // 0x5a as a decimal list
  for (const auto& m : capture.messages()) {
    for (const std::string& secret :
         {pw, salt, pin, proxy_pw, std::string(200, 'L'), std::string(200, 'Q'), std::string("ZZZZ"), key_bytes_text}) {
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
  }
  // `enc_id` is still empty in this line, so it shows the record as it was read, before the id was
  // sealed.
  EXPECT_TRUE(capture.contains("Config { id: \"12345\", enc_id: \"\", key_confirmed: false, keys_confirmed: {} }"));
}
