// The shared UTF-8 step that every validity check and lossy decoder is built on.
#include <gtest/gtest.h>

#include <string>

#include "libs/platform/utf8.hpp"

namespace {

TEST(Utf8Step, ValidSequencesAndMaximalInvalidPrefixes) {
  struct Case {
    std::string bytes;
    std::size_t length;
    bool valid;
    bool incomplete;
  } cases[] = {
      {"A", 1, true, false},
      {"\xc3\xa9", 2, true, false},
      {"\xe2\x82\xac", 3, true, false},
      {"\xf0\x9f\x98\x80", 4, true, false},
      {"\xf4\x8f\xbf\xbf", 4, true, false},  // U+10FFFF
      {"\x80", 1, false, false},             // a lone continuation byte
      {"\xc0\xaf", 1, false, false},         // overlong lead bytes start nothing
      {"\xc1\xbf", 1, false, false},
      {"\xe0\x80\x80", 1, false, false},      // overlong three-byte form
      {"\xed\xa0\x80", 1, false, false},      // a surrogate
      {"\xf0\x80\x80\x80", 1, false, false},  // overlong four-byte form
      {"\xf4\x90\x80\x80", 1, false, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 1, false, false},
      {"\xff", 1, false, false},
      {"\xe1\x80"
       "A",
       2, false, false},  // broken after a valid prefix
      {"\xf0\x9f\x98"
       "A",
       3, false, false},
      {"\xe2\x82", 2, false, true},  // input ends inside the sequence
      {"\xf0\x9f", 2, false, true},
      {"\xc3", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const auto step = sys::utf8_step(c.bytes, 0);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
    EXPECT_EQ(step.incomplete, c.incomplete);
    EXPECT_EQ(sys::is_valid_utf8(c.bytes), c.valid && step.length == c.bytes.size());
  }
  // A step starts where it is asked to, and sees only the bytes of the view.
  EXPECT_EQ(sys::utf8_step("ab\xc3\xa9", 2).length, 2u);
  EXPECT_TRUE(sys::utf8_step(std::string_view("\xc3\xa9", 1), 0).incomplete);
}

TEST(Utf8Step, ValidityOfWholeTexts) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {std::string("nul\0inside", 10), true},
      {"ok\xed\x9f\xbf", true},  // U+D7FF, just below the surrogates
      {"ok\xed\xa0\x80", false},
      {"tail\xe2\x82", false},
      {"\xc3\xa9\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(sys::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(sys::utf8_error(c.bytes).has_value(), !c.valid);
    EXPECT_EQ(sys::utf8_lossy(c.bytes) == c.bytes, c.valid);
  }
}

}  // namespace
