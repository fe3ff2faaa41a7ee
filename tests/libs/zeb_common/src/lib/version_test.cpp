#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "libs/zeb_common/src/lib/version.hpp"

namespace {

struct VersionCase {
  const char* text;
  std::int64_t expected;
};

constexpr std::int64_t MIN64 = std::numeric_limits<std::int64_t>::min();

TEST(VersionToNumber, TableOfVersionTexts) {
  const VersionCase cases[] = {
      {"1.4.2-3", 1004023},
      {"1.4.2", 1004020},
      {"1.3.4", 1003040},
      {"1.4.10", 1004100},
      {"2.0", 2000},
      {"7", 70},
      {"1.4.2-beta", 1004020},
      {"", 0},
      {"-5", 5},               // empty version part, the suffix counts
      {"1.2.3-4-5", 1002034},  // everything after the second '-' is ignored
      {"1.2.3-", 1002030},
      {"1..2", 1000020},         // an empty piece is 0
      {"1.x.2", 1000020},        // letters are 0
      {"1.2.x", 1002000},        // ... also as the last piece, which then weighs nothing
      {" 1.2", 20},              // white space makes the piece no number
      {"+1.+4.+2-+3", 1004023},  // a leading '+' is accepted
      {"++1.2", 20},
      {"+.2", 20},
      {"1.2b", 1000},
      // A piece beyond the signed 64-bit range counts as 0.
      {"99999999999999999999.1", 10},
      {"1-99999999999999999999", 10},
      // Wrapping arithmetic: 10 + (2^63 - 1) wraps to the most negative value + 9.
      {"1-9223372036854775807", MIN64 + 9},
      // (2^63 - 1) * 1000 + 1 wraps to -999; re-weighting the last piece gives -990.
      {"9223372036854775807.1", -990},
  };
  for (const auto& c : cases) EXPECT_EQ(zeb_common::version_to_number(c.text), c.expected) << '"' << c.text << '"';
}

TEST(VersionToNumber, SuffixOfTenOrMoreOutweighsOneStepOfTheLastPiece) {
  EXPECT_GT(zeb_common::version_to_number("1.4.2-30"), zeb_common::version_to_number("1.4.3"));
  EXPECT_LT(zeb_common::version_to_number("1.4.2-9"), zeb_common::version_to_number("1.4.3"));
  EXPECT_GT(zeb_common::version_to_number("1.10.0"), zeb_common::version_to_number("1.9.9"));
}

}  // namespace
