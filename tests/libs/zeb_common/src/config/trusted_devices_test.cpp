// Trusted devices: JSON form and strict reader, expiry, size limit, cache.
#include <gtest/gtest.h>

#include "libs/zeb_common/src/config/trusted_devices.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/memory_settings_files.hpp"

using namespace records_test;
namespace cfg = zeb_common::config;
using cfg::TrustedDevice;

namespace {

// The expiry tests measure age against this fixed time, handed to the store calls as a clock, so a
// record can sit exactly on the age limit or one millisecond past it without the real time
// shifting the result.
constexpr std::int64_t kNow = 1'700'000'000'000;
const cfg::Clock kClock = [] { return kNow; };

// Fills the text fields with fixed values, so that tests about expiry, removal and caching differ
// only in hardware id and time.
TrustedDevice device(std::vector<std::uint8_t> hwid, std::int64_t time, std::string id = "id1") {
  return TrustedDevice{std::move(hwid), time, std::move(id), "name", "Mac OS"};
}

// Opens the sealed text in the file record and parses it with the strict reader, bypassing
// get_trusted_devices and with it the cache and the expiry pass. A text the reader refuses fails
// the test and comes back as an empty list, so callers check the size or use at() before relying
// on an element.
std::vector<TrustedDevice> stored_list(Rig& rig) {
  auto text = rig.open(rig.files->file_config2().trusted_devices);
  auto list = cfg::trusted_devices_from_json(text);
  EXPECT_TRUE(list) << text;
  return list.value_or(std::vector<TrustedDevice>{});
}

}  // namespace

// Pins the exact bytes: fixed key order, no spaces, quote, backslash and newline escaped, and
// non-ASCII characters written as raw UTF-8.
TEST(TrustedDevicesJson, CompactForm) {
  EXPECT_EQ(cfg::trusted_devices_to_json({}), "[]");
  EXPECT_EQ(cfg::trusted_devices_to_json(
                {TrustedDevice{{0, 16}, 5, "1\"2", "n\\a\nme", "\xC3\xA9"}, TrustedDevice{{}, -3, "", "", ""}}),
            "[{\"hwid\":[0,16],\"time\":5,\"id\":\"1\\\"2\",\"name\":\"n\\\\a\\nme\",\"platform\":\"\xC3\xA9\"},"
            "{\"hwid\":[],\"time\":-3,\"id\":\"\",\"name\":\"\",\"platform\":\"\"}]");
  // The byte 0xff cannot occur in UTF-8. One such string makes the whole conversion yield nothing,
  // instead of text with a replaced character.
  EXPECT_EQ(cfg::trusted_devices_to_json({TrustedDevice{{}, 0, "ok", "bad\xff", ""}}), std::nullopt);
}

TEST(TrustedDevicesJson, ReaderAcceptsObjectsAndArrays) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a reader that went through floating
  // point would return 9007199254740992 and fail the comparison.
  const TrustedDevice expected{{1, 255}, 9007199254740993, "a", "b", "c"};
  // The same record four ways: keys in order, keys shuffled with spaces, unknown keys mixed in,
  // and a positional array. The unknown "x" holds a nested "hwid", which must not be taken for the
  // device's own.
  const char* texts[] = {
      R"([{"hwid":[1,255],"time":9007199254740993,"id":"a","name":"b","platform":"c"}])",
      R"( [ {"platform":"c","name":"b","id":"a","time":9007199254740993,"hwid":[1,255]} ] )",
      R"([{"x":{"hwid":[{"deep":[1,2]}]},"hwid":[1,255],"y":[[]],"time":9007199254740993,"id":"a","name":"b","platform":"c","z":null}])",
      R"([[[1,255],9007199254740993,"a","b","c"]])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto list = cfg::trusted_devices_from_json(text);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, std::vector<TrustedDevice>{expected});
  }
  EXPECT_EQ(cfg::trusted_devices_from_json("[]"), std::vector<TrustedDevice>{});
  // The lowest int64_t has a magnitude one above the highest, so a reader that parsed the digits
  // as a positive int64_t and then negated them would refuse it.
  auto negative = cfg::trusted_devices_from_json(R"([[[],-9223372036854775808,"","",""]])");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->at(0).time, std::numeric_limits<std::int64_t>::min());
}

// One bad entry costs the whole list; no good entries are salvaged. Numbers must be written as
// integers, so 1.0 and 1e3 are refused although their values are whole, and 9223372036854775808 is
// refused for being one above the int64_t maximum.
TEST(TrustedDevicesJson, ReaderRefusesWholeList) {
  const char* texts[] = {
      "",
      "{}",
      "null",
      R"([{"hwid":[1],"time":1,"id":"a","name":"b"}])",                             // missing key
      R"([{"hwid":[1],"time":1,"id":"a","name":"b","platform":"c","id":"d"}])",     // repeated key
      R"([{"hwid":[1],"time":1,"id":"a","name":"b","platform":"c","q":1,"q":2}])",  // repeated unknown key
      R"([{"hwid":[256],"time":1,"id":"a","name":"b","platform":"c"}])",            // byte out of range
      R"([{"hwid":[-1],"time":1,"id":"a","name":"b","platform":"c"}])",
      R"([{"hwid":[1.0],"time":1,"id":"a","name":"b","platform":"c"}])",
      R"([{"hwid":"AQ==","time":1,"id":"a","name":"b","platform":"c"}])",
      R"([{"hwid":[1],"time":1.5,"id":"a","name":"b","platform":"c"}])",  // float time
      R"([{"hwid":[1],"time":1e3,"id":"a","name":"b","platform":"c"}])",
      R"([{"hwid":[1],"time":9223372036854775808,"id":"a","name":"b","platform":"c"}])",
      R"([{"hwid":[1],"time":"1","id":"a","name":"b","platform":"c"}])",
      R"([{"hwid":[1],"time":1,"id":1,"name":"b","platform":"c"}])",
      R"([{"hwid":[1],"time":1,"id":"a","name":null,"platform":"c"}])",
      R"([[[1],1,"a","b"]])",                                              // short tuple
      R"([[[1],1,"a","b","c","d"]])",                                      // long tuple
      R"([["a",[1],1,"b","c"]])",                                          // wrong order
      R"([{"hwid":[1],"time":1,"id":"a","name":"b","platform":"c"}] [])",  // after the array
      R"([{"hwid":[1],"time":1,"id":"a","name":"b","platform":"c"}],)",
      R"([1])",
      R"([{"hwid":[[1]],"time":1,"id":"a","name":"b","platform":"c"}])",
      "[\"\xff\"]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Nothing differs from an empty list here: "[]" is accepted and yields a list with no devices,
    // which would fail this comparison.
    EXPECT_EQ(cfg::trusted_devices_from_json(text), std::nullopt);
  }
}

TEST(TrustedDevicesJson, ReferenceParserAgreesOnOurText) {
  std::string json = *cfg::trusted_devices_to_json({TrustedDevice{{0, 16, 255}, -5, "i\"d", "\xE2\x82\xAC\n", "\x01"}});
  std::string cmd =
      "/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.stdin.read()); "
      "assert d==[{\"hwid\":[0,16,255],\"time\":-5,\"id\":\"i\\\"d\",\"name\":\"\\u20ac\\n\","
      "\"platform\":\"\\x01\"}], d; print(\"ok\")'";
  // Quoting the EOF marker stops the shell from expanding dollar signs, backticks or backslashes
  // in the JSON. The newline added after the text is plain whitespace to the parser.
  FILE* p = popen((cmd + " <<'EOF'\n" + json + "\nEOF").c_str(), "r");
  if (p == nullptr) GTEST_SKIP() << "cannot start /usr/bin/python3";
  char buf[16] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int rc = pclose(p);
  // 127 is the shell's status for a command it cannot find, so only a missing Python skips the
  // test. A failed assertion in the script prints no "ok" and fails the comparison below.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 127) GTEST_SKIP() << "/usr/bin/python3 is not available";
  EXPECT_EQ(std::string(buf, n), "ok\n") << json;
}

TEST(TrustedDevices, ExpiryBoundary) {
  // A device whose age equals the limit is still kept; one millisecond more expires it.
  const std::int64_t edge = kNow - cfg::kTrustedDeviceMaxAgeMs;
  EXPECT_FALSE(cfg::trusted_device_expired(device({}, edge), kNow));
  EXPECT_TRUE(cfg::trusted_device_expired(device({}, edge - 1), kNow));
  EXPECT_FALSE(cfg::trusted_device_expired(device({}, std::numeric_limits<std::int64_t>::max()), kNow));
  // The plain difference between kNow and the lowest int64_t does not fit in int64_t. An age that
  // wrapped to a negative number would make this oldest possible record look young.
  EXPECT_TRUE(cfg::trusted_device_expired(device({}, std::numeric_limits<std::int64_t>::min()), kNow));

  Rig rig;
  auto& store = rig.make();
  // Storing applies the same limit as reading: of three devices the one past the edge is dropped,
  // and the others keep their order.
  cfg::set_trusted_devices(store, {device({1}, edge - 1), device({2}, edge), device({3}, kNow)}, kClock);
  auto list = stored_list(rig);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].hwid, std::vector<std::uint8_t>{2});
  EXPECT_EQ(list[1].hwid, std::vector<std::uint8_t>{3});
}

TEST(TrustedDevices, ReadingDropsExpiredOnceThenUsesTheCache) {
  Rig rig;
  const std::int64_t old = kNow - cfg::kTrustedDeviceMaxAgeMs - 1;
  rig.files->config2.trusted_devices =
      rig.seal(*cfg::trusted_devices_to_json({device({1}, kNow), device({2}, old), device({3}, kNow)}));
  auto& store = rig.make();
  auto list = cfg::get_trusted_devices(store, kClock);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].hwid, std::vector<std::uint8_t>{3});
  // Dropping the expired device writes the shortened list back once. The second read below has
  // nothing left to drop, so the count stays at 1.
  EXPECT_EQ(rig.files->config2_writes, 1);
  EXPECT_EQ(stored_list(rig), list);
  EXPECT_EQ(cfg::get_trusted_devices(store, kClock), list);
  EXPECT_EQ(rig.files->config2_writes, 1);
}

TEST(TrustedDevices, UnreadableStoredTexts) {
  // A seal made under another uid does not open in the rigs used below.
  Rig foreign_rig;
  foreign_rig.uid = bytes("elsewhere");
  struct Case {
    const char* name;
    std::function<std::string(Rig&)> stored;
    // Text that cannot be opened leaves the cache unloaded, so a later read tries the record
    // again. Text that opens but is no device list is cached as an empty list.
    bool cached_after;
  } cases[] = {
      {"empty text", [](Rig&) { return std::string(); }, false},
      {"sealed on another machine", [&](Rig&) { return foreign_rig.seal("[]"); }, false},
      {"sealed but not a list", [](Rig& r) { return r.seal("{\"not\":\"a list\"}"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.files->config2.trusted_devices = c.stored(rig);
    const std::string before = rig.files->config2.trusted_devices;
    auto& store = rig.make();
    EXPECT_TRUE(cfg::get_trusted_devices(store, kClock).empty());
    EXPECT_TRUE(cfg::get_trusted_devices(store, kClock).empty());
    // Both reads report no devices, yet neither writes that back, so the stored text survives
    // unchanged.
    EXPECT_EQ(rig.files->config2_writes, 0);
    EXPECT_EQ(rig.files->file_config2().trusted_devices, before);
    EXPECT_EQ(store.trusted_devices_cache().snapshot().loaded, c.cached_after);
  }
}

// A list emptied on purpose is stored as the sealed text "[]", which keeps it distinct from a
// record whose text is empty.
TEST(TrustedDevices, EmptyListIsSealedNotEmpty) {
  Rig rig;
  auto& store = rig.make();
  cfg::set_trusted_devices(store, {}, kClock);
  EXPECT_EQ(rig.open(rig.files->file_config2().trusted_devices), "[]");
}

TEST(TrustedDevices, SizeLimitInBytes) {
  // One device whose JSON text is exactly the limit: the fixed part plus the name.
  const std::string fixed = *cfg::trusted_devices_to_json({TrustedDevice{{}, kNow, "", "", ""}});
  // The letter n needs no escaping, so each one adds exactly one byte. The fixed part must use the
  // same time, because its digits count towards the size.
  std::string name(cfg::kTrustedDevicesMaxJsonBytes - fixed.size(), 'n');
  TrustedDevice big{{}, kNow, "", name, ""};
  ASSERT_EQ(cfg::trusted_devices_to_json({big})->size(), cfg::kTrustedDevicesMaxJsonBytes);

  Rig rig;
  auto& store = rig.make();
  cfg::set_trusted_devices(store, {big}, kClock);
  EXPECT_EQ(rig.files->config2_writes, 1);
  EXPECT_EQ(stored_list(rig).at(0).name.size(), name.size());

  zeb_common::log::Capture capture;
  big.name += 'n';
  // The limit itself is accepted, and one byte more is refused: no write takes place, the log
  // names the size, and reading still returns the earlier list.
  cfg::set_trusted_devices(store, {big}, kClock);
  EXPECT_EQ(rig.files->config2_writes, 1);
  EXPECT_EQ(lines(capture, "zeb_common::config"), std::vector<std::string>{"Trusted devices too large: 1048577"});
  EXPECT_EQ(cfg::get_trusted_devices(store, kClock).at(0).name.size(), name.size());
}

TEST(TrustedDevices, InvalidUtf8IsRefusedNotStoredEmpty) {
  Rig rig;
  auto& store = rig.make();
  cfg::set_trusted_devices(store, {device({1}, kNow)}, kClock);
  const std::string before = rig.files->file_config2().trusted_devices;
  zeb_common::log::Capture capture;
  // 0xC3 opens a two-byte sequence that never continues, so the list has no JSON form. The call
  // logs one line and leaves both the stored text and the list that readers get as they were.
  cfg::set_trusted_devices(store, {TrustedDevice{{2}, kNow, "x", "bad\xC3", "p"}}, kClock);
  EXPECT_EQ(rig.files->file_config2().trusted_devices, before);
  EXPECT_EQ(lines(capture, "zeb_common::config").size(), 1u);
  EXPECT_EQ(cfg::get_trusted_devices(store, kClock).at(0).hwid, std::vector<std::uint8_t>{1});
}

TEST(TrustedDevices, RemoveByHardwareId) {
  Rig rig;
  auto& store = rig.make();
  cfg::set_trusted_devices(store, {device({1, 2}, kNow), device({3}, kNow), device({1}, kNow)}, kClock);
  cfg::remove_trusted_devices(store, {{1, 2}, {1}}, kClock);
  auto list = cfg::get_trusted_devices(store, kClock);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hwid, std::vector<std::uint8_t>{3});
  // Counted from here, so the check does not depend on how many writes the calls above made.
  const int writes = rig.files->config2_writes;
  cfg::remove_trusted_devices(store, {{9}}, kClock);  // no match: stored again
  EXPECT_EQ(rig.files->config2_writes, writes + 1);
  EXPECT_EQ(stored_list(rig), list);
}

TEST(TrustedDevices, PushedRecordReplacesTheCache) {
  Rig rig;
  auto& store = rig.make();
  cfg::set_trusted_devices(store, {device({1}, kNow)}, kClock);
  ASSERT_EQ(cfg::get_trusted_devices(store, kClock).size(), 1u);
  // Starting from the store's current record means the push differs from it only in the device
  // list.
  Config2 pushed = store.get_config2();
  pushed.trusted_devices = rig.seal(*cfg::trusted_devices_to_json({device({7}, kNow), device({8}, kNow)}));
  ASSERT_TRUE(store.set_config2(pushed));
  auto list = cfg::get_trusted_devices(store, kClock);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].hwid, std::vector<std::uint8_t>{7});
  // A push that leaves the list alone keeps the cache.
  pushed.options["k"] = "v";
  ASSERT_TRUE(store.set_config2(pushed));
  // Asked through the snapshot, because get_trusted_devices would itself fill an emptied cache and
  // hide the loss. The cache was loaded by the read before this second push.
  EXPECT_TRUE(store.trusted_devices_cache().snapshot().loaded);
}

TEST(TrustedDevices, CacheFillSkipsAStaleRead) {
  cfg::TrustedDevicesCache cache;
  // The generation has to be taken before the text is read. Invalidating changes it, so a fill
  // that carries the old number is dropped and cannot bring back a list that a push has replaced.
  auto generation = cache.generation();
  cache.invalidate();  // a push lands between the read of the text and the fill
  cache.fill_if_unchanged({device({1}, kNow)}, generation);
  EXPECT_FALSE(cache.snapshot().loaded);
  cache.fill_if_unchanged({device({2}, kNow)}, cache.generation());
  EXPECT_TRUE(cache.snapshot().loaded);
  // A current generation is not enough: once the cache is loaded, a further fill is ignored, so
  // device 2 stays.
  cache.fill_if_unchanged({device({3}, kNow)}, cache.generation());  // already loaded
  EXPECT_EQ(cache.snapshot().devices.at(0).hwid, std::vector<std::uint8_t>{2});
}
