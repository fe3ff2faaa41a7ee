// The table of every value of the schema, written with the content before
// the tag at the top level only, at the nested levels only, everywhere, and
// in seeded random mixes of the three envelope forms: every value reads back
// equal.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "src/ipc/data.hpp"
#include "tests/src/ipc/roundtrip_table.hpp"
#include "tests/support/ipc_styled_writer.hpp"

namespace ipc = libquillmar::ipc;
using ES = ipc_test::EnvelopeStyle;

namespace {

struct Form {
  const char* name;
  ipc_test::WriteStyle style;
  bool spaced;
};

void expect_round_trip(const Form& f, const ipc::Data& m) {
  std::string text = ipc_test::data_to_json_styled(m, f.style);
  if (f.spaced) text = ipc_roundtrip::spaced(text);
  auto back = ipc::data_from_json(text);
  ASSERT_TRUE(back.has_value()) << f.name << ": " << text << " -> " << back.error().message;
  EXPECT_EQ(*back, m) << f.name << ": " << text;
}

TEST(IpcContentRoundTrip, EveryValueReadsBackWithTheContentFirst) {
  const ES cf = ES::ContentFirst, tf = ES::TagFirst, ar = ES::Array;
  const Form forms[] = {
      {"top level only", {{cf}, false, false}, false},
      {"top level only, spaced, unknown members", {{cf}, false, true}, true},
      {"nested only", {{tf, cf, cf, cf}, false, false}, false},
      {"nested only, records as arrays", {{tf, cf, cf, cf}, true, true}, true},
      {"everywhere", {{cf, cf, cf, cf}, false, false}, false},
      {"everywhere, spaced, unknown members", {{cf, cf, cf, cf}, false, true}, true},
      {"everywhere, records as arrays", {{cf, cf, cf, cf}, true, false}, false},
      {"content first above arrays", {{cf, ar, ar}, true, false}, false},
      {"arrays above content first", {{ar, cf, cf}, false, true}, true},
  };
  const auto messages = ipc_roundtrip::all_messages();
  for (const auto& f : forms) {
    for (const auto& m : messages) expect_round_trip(f, m);
  }
}

TEST(IpcContentRoundTrip, RandomMixesOfTheEnvelopeForms) {
  std::mt19937 rng(20261221);
  const ES kinds[] = {ES::TagFirst, ES::ContentFirst, ES::Array};
  const auto messages = ipc_roundtrip::all_messages();
  for (int round = 0; round < 8; ++round) {
    for (const auto& m : messages) {
      Form f{"random mix", {}, (rng() & 1) != 0};
      for (int level = 0; level < 4; ++level) f.style.levels.push_back(kinds[rng() % 3]);
      f.style.records_as_arrays = (rng() & 1) != 0;
      f.style.unknown_members = (rng() & 1) != 0;
      SCOPED_TRACE(testing::Message() << "round " << round);
      expect_round_trip(f, m);
    }
  }
}

TEST(IpcContentRoundTrip, BothRoadsGiveTheSameValue) {
  // The same text with only the top level flipped: the direct road and the
  // tree road must agree on every value, not just on each being readable.
  for (const auto& m : ipc_roundtrip::all_messages()) {
    auto a = ipc::data_from_json(ipc_test::data_to_json_styled(m, {{ES::TagFirst, ES::ContentFirst}, true, true}));
    auto b = ipc::data_from_json(ipc_test::data_to_json_styled(m, {{ES::ContentFirst, ES::ContentFirst}, true, true}));
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
  }
}

}  // namespace
