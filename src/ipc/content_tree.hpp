#pragma once
// The buffered form of a JSON value whose kind is not known yet: a message's
// content met before its tag. Nodes are 16 bytes; texts without escapes are
// views into the message text (so a tree never outlives that text), texts with
// escapes are decoded copies; lists and objects keep their elements and
// members in the order of the text, repeated member names included. All the
// memory of one tree lives in one arena that is wiped when the tree goes away
// (a configuration push carries the host's secret key).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "src/ipc/json_cursor.hpp"

namespace libquillmar::ipc {

class ContentNode {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, Text, List, Object };

  ContentNode() : u_(0) {}

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool boolean() const { return u_ != 0; }
  std::uint64_t u64() const { return u_; }
  std::int64_t i64() const { return static_cast<std::int64_t>(u_); }
  double f64() const { return f_; }
  // Text: the decoded bytes (valid UTF-8).
  std::string_view text() const { return {s_, len_}; }
  // True when the text had escapes and is a copy of its own.
  bool owned() const { return owned_ != 0; }
  // Number of list elements or object members.
  std::size_t size() const { return kind_ == Kind::List || kind_ == Kind::Object ? len_ : 0; }
  const ContentNode& element(std::size_t i) const { return kids_[i]; }
  std::span<const ContentNode> elements() const { return {kids_, size()}; }
  // Object members: a text node for the name and the value node.
  const ContentNode& name(std::size_t i) const { return kids_[2 * i]; }
  const ContentNode& value(std::size_t i) const { return kids_[2 * i + 1]; }

  static ContentNode null() { return ContentNode(); }
  static ContentNode make_bool(bool b);
  static ContentNode make_u64(std::uint64_t v);
  static ContentNode make_i64(std::int64_t v);
  static ContentNode make_f64(double v);
  static ContentNode make_text(const char* p, std::uint32_t len, bool owned);
  static ContentNode make_list(const ContentNode* kids, std::uint32_t n);
  // `kids` holds 2 * n nodes: name, value, name, value...
  static ContentNode make_object(const ContentNode* kids, std::uint32_t n);

 private:
  union {
    std::uint64_t u_;
    double f_;
    const char* s_;
    const ContentNode* kids_;
  };
  std::uint32_t len_ = 0;
  Kind kind_ = Kind::Null;
  std::uint8_t owned_ = 0;
};

static_assert(sizeof(ContentNode) == 16);

namespace content_detail {
class Arena;
struct ArenaDeleter {
  void operator()(Arena* a) const noexcept;
};
}  // namespace content_detail

class ContentTree {
 public:
  ContentTree();
  ContentTree(ContentTree&&) noexcept = default;
  ContentTree& operator=(ContentTree&&) noexcept = default;
  ~ContentTree();

  const ContentNode& root() const { return root_; }

 private:
  friend json::Result<ContentTree> json_to_content_tree(json::Cursor& c);
  std::unique_ptr<content_detail::Arena, content_detail::ArenaDeleter> arena_;
  ContentNode root_;
};

static_assert(sizeof(ContentTree) <= 24);

// Reads exactly one JSON value at the cursor (leading whitespace first) into a
// tree, taking from the cursor's nesting budget at every bracket; the cursor
// ends just after the value. Syntax errors are those of the direct reader, at
// the same positions.
json::Result<ContentTree> json_to_content_tree(json::Cursor& c);

// After the member name "c": the ":" and then the tree of the member's value.
json::Result<ContentTree> json_read_content_value(json::Cursor& c);

// How an error text shows a value found in a tree ("integer `5`", "map", ...).
std::string describe_content(const ContentNode& n);

}  // namespace libquillmar::ipc
