// Building a ContentTree: kinds and number classes, texts as views or owned
// copies, member order and repeated names, the shared nesting budget, and
// syntax errors identical (text and position) to those of the direct reader.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "src/ipc/content_tree.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/json_cursor.hpp"

namespace ipc = libquillmar::ipc;
namespace json = libquillmar::ipc::json;
using Kind = ipc::ContentNode::Kind;

namespace {

TEST(IpcContentTree, NodesStaySmall) {
  EXPECT_LE(sizeof(ipc::ContentNode), 24u);
  EXPECT_LE(sizeof(ipc::ContentTree), 24u);
}

TEST(IpcContentTree, NumbersAreClassifiedAsTheSchemaSays) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::U64},
      {"18446744073709551615", Kind::U64},
      {"18446744073709551616", Kind::F64},  // beyond 64 bits: nearest float
      {"-1", Kind::I64},
      {"-9223372036854775808", Kind::I64},
      {"-9223372036854775809", Kind::F64},
      {"-0", Kind::F64},  // negative zero
      {"5.0", Kind::F64},
      {"1e2", Kind::F64},
  };
  for (const auto& c : cases) {
    json::Cursor cur(c.text);
    auto t = ipc::json_to_content_tree(cur);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->root().kind(), c.kind) << c.text;
    EXPECT_EQ(cur.pos(), std::string_view(c.text).size());
  }
  json::Cursor neg("-0");
  auto z = ipc::json_to_content_tree(neg);
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(std::signbit(z->root().f64()));
  json::Cursor big("18446744073709551616");
  EXPECT_EQ(ipc::json_to_content_tree(big)->root().f64(), 18446744073709551616.0);
  json::Cursor min("-9223372036854775808");
  EXPECT_EQ(ipc::json_to_content_tree(min)->root().i64(), INT64_MIN);
}

TEST(IpcContentTree, TextsAreViewsUnlessTheyHadEscapes) {
  const std::string text = R"( ["plain", "a\nb", "\u00e9", ""] )";
  json::Cursor cur(text);
  auto t = ipc::json_to_content_tree(cur);
  ASSERT_TRUE(t.has_value());
  const auto& root = t->root();
  ASSERT_EQ(root.kind(), Kind::List);
  ASSERT_EQ(root.size(), 4u);
  const auto& plain = root.element(0);
  EXPECT_EQ(plain.text(), "plain");
  EXPECT_FALSE(plain.owned());
  EXPECT_EQ(plain.text().data(), text.data() + 3);  // points into the message
  EXPECT_EQ(root.element(1).text(), "a\nb");
  EXPECT_TRUE(root.element(1).owned());
  EXPECT_EQ(root.element(2).text(), "\xC3\xA9");
  EXPECT_TRUE(root.element(2).owned());
  EXPECT_EQ(root.element(3).text(), "");
  // The position ends right after the value, not after the trailing blank.
  EXPECT_EQ(cur.pos(), text.size() - 1);
}

TEST(IpcContentTree, OwnedCopiesSurviveLaterEscapedTexts) {
  // The cursor decodes every escaped text into one scratch buffer; each
  // owned text must be a copy of its own.
  json::Cursor cur(R"({"\u0061":"\u0062","x\ty":["\u0063\u0064"]})");
  auto t = ipc::json_to_content_tree(cur);
  ASSERT_TRUE(t.has_value());
  const auto& r = t->root();
  EXPECT_EQ(r.name(0).text(), "a");
  EXPECT_EQ(r.value(0).text(), "b");
  EXPECT_EQ(r.name(1).text(), "x\ty");
  EXPECT_EQ(r.value(1).element(0).text(), "cd");
}

TEST(IpcContentTree, MembersKeepTheirOrderAndRepeats) {
  json::Cursor cur(R"({"b":1,"a":[true,false,null],"b":{},"":-2})");
  auto t = ipc::json_to_content_tree(cur);
  ASSERT_TRUE(t.has_value());
  const auto& r = t->root();
  ASSERT_EQ(r.kind(), Kind::Object);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r.name(0).text(), "b");
  EXPECT_EQ(r.value(0).u64(), 1u);
  EXPECT_EQ(r.name(1).text(), "a");
  ASSERT_EQ(r.value(1).size(), 3u);
  EXPECT_TRUE(r.value(1).element(0).boolean());
  EXPECT_FALSE(r.value(1).element(1).boolean());
  EXPECT_TRUE(r.value(1).element(2).is_null());
  EXPECT_EQ(r.name(2).text(), "b");
  EXPECT_EQ(r.value(2).kind(), Kind::Object);
  EXPECT_EQ(r.value(2).size(), 0u);
  EXPECT_EQ(r.name(3).text(), "");
  EXPECT_EQ(r.value(3).i64(), -2);
}

TEST(IpcContentTree, LargeContainersAreHeldWhole) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += (i ? ",[" : "[") + std::to_string(i % 256) + ",\"s\"]";
  text += "]";
  json::Cursor cur(text);
  auto t = ipc::json_to_content_tree(cur);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->root().size(), 100000u);
  EXPECT_EQ(t->root().element(99999).element(0).u64(), 99999u % 256);
  EXPECT_EQ(t->root().element(4242).element(1).text(), "s");
}

// A content of n nested lists inside the envelope.
std::string nested_lists(int n) { return "{\"c\":" + std::string(n, '[') + std::string(n, ']') + ",\"t\":\"Test\"}"; }

TEST(IpcContentTree, SharesTheMessagesNestingBudget) {
  // 126 lists fit with the envelope (127 levels); the tree is built and the
  // payload reader then judges it.
  const std::string fits = nested_lists(126);
  auto ok = ipc::data_from_json(fits);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message,
            "invalid type: sequence, expected unit variant Data::Test at line 1 column " + std::to_string(fits.size()));
  // The 127th list fails while the tree is built, at that bracket.
  auto deep = ipc::data_from_json(nested_lists(127));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 132");
  // The budget is given back: a long run of shallow siblings is fine.
  std::string wide = "{\"c\":[";
  for (int i = 0; i < 500; ++i) wide += std::string(i ? "," : "") + "[[[]]]";
  wide += "],\"t\":\"RemoveTrustedDevices\"}";
  EXPECT_EQ(ipc::data_from_json(wide).error().message,
            "invalid type: sequence, expected u8 at line 1 column " + std::to_string(wide.size()));
}

// Syntax errors while buffering are the direct road's, with the same
// positions, since both use one cursor.
TEST(IpcContentTree, SyntaxErrorsMatchTheDirectRoad) {
  const char* contents[] = {
      "",
      "[1",
      "[1,",
      "[1,]",
      "[1 2]",
      "{",
      "{,}",
      "{\"a\"",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1,",
      "{1:2}",
      "nul",
      "tru",
      "fals",
      "nulx",
      "01",
      "-",
      "1.",
      "1e",
      "1e400",
      "\"abc",
      "\"a\\x\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\x01\"",
      "\"\xff\"",
      "x",
      "[}",
      "{\"a\":]}",
      "[\"\\u12\"]",
  };
  for (const char* content : contents) {
    // The direct road skips the value under an unknown member; the tree
    // road buffers it.
    const std::string direct_prefix = "{\"t\":\"Test\",\"skip\":";
    const std::string tree_prefix = "{\"c\":{\"skip\":";
    auto a = ipc::data_from_json(direct_prefix + content);
    auto b = ipc::data_from_json(tree_prefix + content);
    ASSERT_FALSE(a.has_value()) << content;
    ASSERT_FALSE(b.has_value()) << content;
    // Same message; the column differs only by the length of the prefix.
    auto strip = [](const std::string& e, std::size_t shift) {
      auto at = e.rfind(" column ");
      return e.substr(0, at) + " column " + std::to_string(std::stoul(e.substr(at + 8)) - shift);
    };
    EXPECT_EQ(strip(a.error().message, direct_prefix.size()), strip(b.error().message, tree_prefix.size())) << content;
  }
}

// The skipper of the direct road ends an unclosed "[" with "EOF while parsing
// a value"; reading a list there (either road) says "list".
TEST(IpcContentTree, AnUnclosedListAtTheEndIsAList) {
  EXPECT_EQ(ipc::data_from_json(R"({"t":"RawMessage","c":[)").error().message,
            "EOF while parsing a list at line 1 column 23");
  EXPECT_EQ(ipc::data_from_json(R"({"c":[)").error().message, "EOF while parsing a list at line 1 column 6");
}

TEST(IpcContentTree, ReadContentValueWantsTheColon) {
  EXPECT_EQ(ipc::data_from_json(R"({"c" 1,"t":"Test"})").error().message, "expected `:` at line 1 column 6");
  EXPECT_EQ(ipc::data_from_json(R"({"c")").error().message, "EOF while parsing an object at line 1 column 4");
}

}  // namespace
