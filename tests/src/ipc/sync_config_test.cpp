// The configuration push: lenient records with a strict proxy setting, the
// count of fields that fell back to their empty value, and the pair's errors.
#include <gtest/gtest.h>

#include "src/ipc/data.hpp"
#include "src/ipc/json_writer.hpp"
#include "tests/src/ipc/support.hpp"

namespace ipc = libquillmar::ipc;
namespace d = libquillmar::ipc::data;
namespace cfg = zeb_common::config;

namespace {

// Both arguments are raw JSON pasted in as the two elements of the pair, so a case can pass broken
// text too. push("[]") gives {"t":"SyncConfig","c":[[],{}]}.
std::string push(const std::string& config, const std::string& config2 = "{}") {
  return R"({"t":"SyncConfig","c":[)" + config + "," + config2 + "]}";
}

// One row: the text to read, both records as they should come out, and how many fields the report
// should count as defaulted.
struct Expect {
  const char* name;
  std::string text;
  cfg::Config config;
  cfg::Config2 config2;
  std::size_t defaulted;
};

cfg::Config with_id(std::string id, std::string enc = "") {
  cfg::Config c;
  c.id = std::move(id);
  c.enc_id = std::move(enc);
  return c;
}

// Whole records are compared, so a row also shows that the fields it does not mention kept their
// empty values.
TEST(IpcJsonSyncConfig, LenientRecords) {
  cfg::Config2 nat7;
  nat7.nat_type = -7;
  cfg::Config2 proxy_only;
  proxy_only.socks = cfg::Socks5Server{"h:1", "", ""};
  cfg::Config2 proxy_empty;
  // A proxy of the wrong type empties that field but leaves the Socks5Server itself present, which
  // differs from the absent setting that "socks":null gives.
  proxy_empty.socks = cfg::Socks5Server{};
  cfg::Config2 opt_a2;
  opt_a2.options = {{"a", "2"}};
  // One bad value drops the whole options map, even the good entry "a", and counts as one
  // defaulted field. Reading goes on after it, which serial 3 shows. Two rows put the bad value
  // last and first, so that entries read before it are checked as well.
  cfg::Config2 after_options;
  after_options.serial = 3;
  cfg::Config kp;
  kp.key_pair = {{1, 2, 3}, {4}};
  cfg::Config kc;
  kc.keys_confirmed = {{"k", false}};
  cfg::Config escaped_id = with_id("x");

  // Unlisted members are skipped without being counted, whereas a listed field with an unusable
  // value counts once. The row "null fields" therefore expects 3 (id, key_pair and options), while
  // a null socks expects 0 because that field is optional. Repeated keys inside a map are accepted
  // and the last one wins.
  const Expect cases[] = {
      {"two empty objects", push("{}"), {}, {}, 0},
      {"two empty arrays", push("[]", "[]"), {}, {}, 0},
      {"config as array", push(R"(["a","b"])"), with_id("a", "b"), {}, 0},
      {"id a number", push(R"({"id":5})"), {}, {}, 1},
      {"id an array, next member read", push(R"({"id":[1,[2]],"enc_id":"e"})"), with_id("", "e"), {}, 1},
      {"unlisted member deep", push(R"({"zz":[[[[{"a":[]}]]]],"zz":1,"id":"x"})"), with_id("x"), {}, 0},
      {"nat_type out of range", push("{}", R"({"nat_type":3000000000})"), {}, {}, 1},
      {"nat_type float", push("{}", R"({"nat_type":1.5})"), {}, {}, 1},
      {"nat_type negative", push("{}", R"({"nat_type":-7})"), {}, nat7, 0},
      {"socks null", push("{}", R"({"socks":null})"), {}, {}, 0},
      {"socks proxy only", push("{}", R"({"socks":{"proxy":"h:1"}})"), {}, proxy_only, 0},
      {"socks proxy a number", push("{}", R"({"socks":{"proxy":5}})"), {}, proxy_empty, 1},
      {"options repeated key", push("{}", R"({"options":{"a":"1","a":"2"}})"), {}, opt_a2, 0},
      {"options bad value", push("{}", R"({"options":{"a":"1","b":2},"serial":3})"), {}, after_options, 1},
      {"options bad value first", push("{}", R"({"options":{"b":2,"a":"1"},"serial":3})"), {}, after_options, 1},
      {"key pair", push(R"({"key_pair":[[1,2,3],[4]]})"), kp, {}, 0},
      {"key pair of one", push(R"({"key_pair":[[1,2,3]]})"), {}, {}, 1},
      {"key pair of three", push(R"({"key_pair":[[1],[2],[3]]})"), {}, {}, 1},
      {"key pair with a bad byte", push(R"({"key_pair":[[1,256],[2]]})"), {}, {}, 1},
      {"keys confirmed repeated", push(R"({"keys_confirmed":{"k":true,"k":false}})"), kc, {}, 0},
      {"escaped member name", push(R"({"\u0069d":"x"})"), escaped_id, {}, 0},
      {"null fields", push(R"({"id":null,"key_pair":null})", R"({"options":null})"), {}, {}, 3},
      {"case matters", push(R"({"ID":"x"})"), {}, {}, 0},
  };
  for (const auto& c : cases) {
    // A fresh report per row, so that one row's count cannot carry into the next.
    ipc::ReadReport report;
    auto r = ipc::data_from_json(c.text, report);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    const auto& sc = std::get<d::SyncConfig>(*r);
    // Checked before the dereferences below, since a SyncConfig can be without its pair.
    ASSERT_TRUE(sc.value.has_value()) << c.name;
    EXPECT_EQ(sc.value->config, c.config) << c.name;
    EXPECT_EQ(sc.value->config2, c.config2) << c.name;
    EXPECT_EQ(report.defaulted_fields, c.defaulted) << c.name;
  }
}

// Leniency stops at the fields: a record that is neither object nor array, a repeated listed field
// or a surplus array element fails the whole message.
TEST(IpcJsonSyncConfig, Errors) {
  // The duplicate id row fails although its first value, 5, was itself unusable, so a defaulted
  // field still counts as seen. The last two rows differ in where the text stops: push() adds "]}"
  // after the open map, so a wrong bracket is found, while the final row really ends there.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"t":"SyncConfig","c":[]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"t":"SyncConfig","c":[{}]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"t":"SyncConfig","c":[{},{},{}]})", "trailing characters"},
      {R"({"t":"SyncConfig","c":[1,{}]})", "invalid type: integer `1`, expected struct Config"},
      {R"({"t":"SyncConfig","c":[{},"x"]})", "invalid type: string \"x\", expected struct Config2"},
      {push(R"({"id":5,"id":"x"})"), "duplicate field `id`"},
      {push("{}", R"({"socks":"h:1"})"), "invalid type: string \"h:1\", expected struct Socks5Server"},
      {push("{}", R"({"socks":[1,2,3,4]})"), "trailing characters"},
      {push(R"(["a","b","c","d",[[],[]],false,{},"extra"])"), "trailing characters"},
      {push(R"({"id":[1,}]})"), "expected value"},  // syntax errors inside lenient values still fail
      {push(R"({"id":"\q"})"), "invalid escape"},
      {push("{}", R"({"options":{"a":1)"), "expected `,` or `}`"},
      {R"({"t":"SyncConfig","c":[{},{"options":{"a":1)", "EOF while parsing an object"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(ipc_test::read_error_text(text), error) << text;
}

TEST(IpcJsonSyncConfig, RealisticPushRoundTrips) {
  cfg::Config c;
  c.id = "123456789";
  c.enc_id = "00dGVzdA==";
  c.password = "00cGFzcw==";
  c.salt = "s4lt";
  c.key_pair.first.assign(64, 0xAB);
  c.key_pair.second.assign(32, 0xCD);
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs.example.net", true}};
  cfg::Config2 c2;
  c2.rendezvous_server = "rs.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "00cGlu";
  c2.trusted_devices = "00dHJ1c3RlZA==";
  // The password is p"w\d, with a quote and a backslash, so the trip depends on the writer
  // escaping both and the reader undoing it.
  c2.socks = cfg::Socks5Server{"127.0.0.1:1080", "user", "p\"w\\d"};
  // Even numbers get "N" and odd ones "Y", so option-0 is "N" and option-39 is "Y"; an entry
  // paired with its neighbour's value would break the comparison.
  for (int i = 0; i < 40; ++i) c2.options["option-" + std::to_string(i)] = i % 2 ? "Y" : "N";
  ipc::Data msg = d::SyncConfig{ipc::ConfigPair{c, c2}};
  std::string text = ipc::data_to_json(msg);
  auto back = ipc::data_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, msg);
  ipc::json::wipe_text(text);
}

// The pair sits behind a pointer, so equality has to look through it: a and b compare equal at
// different addresses, and changing b leaves a alone.
TEST(IpcJsonSyncConfig, CopiesAreDeepAndCompareByValue) {
  d::SyncConfig a{ipc::ConfigPair{with_id("1"), {}}};
  d::SyncConfig b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.value.get(), b.value.get());
  b.value->config.id = "2";
  EXPECT_NE(a, b);
  EXPECT_EQ(a.value->config.id, "1");
  // An empty message must compare without its missing pair being dereferenced: unequal to a filled
  // one, equal to another empty one.
  EXPECT_NE(d::SyncConfig{}, a);
  EXPECT_EQ(d::SyncConfig{}, d::SyncConfig{});
}

}  // namespace
