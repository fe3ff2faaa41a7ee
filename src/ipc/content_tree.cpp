/*
 * Parses one JSON value of unknown kind into a tree of small nodes that can be read once the
 * message's tag is known. Builder descends recursively from the cursor; the elements of open
 * containers wait on one shared NodeStack, and a closing container copies its own run into the
 * Arena, so children are in place before their parent's node is made. Nodes merely point at their
 * text and children: the ContentTree owns the arena, while text without escapes still belongs to
 * the cursor's input, which has to outlive the tree. Stack and arena memory is zeroed before it is
 * freed.
 */
#include "src/ipc/content_tree.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <limits>
#include <vector>

namespace libquillmar::ipc {

ContentNode ContentNode::make_bool(bool b) {
  ContentNode n;
  n.kind_ = Kind::Bool;
  n.u_ = b ? 1 : 0;
  return n;
}
ContentNode ContentNode::make_u64(std::uint64_t v) {
  ContentNode n;
  n.kind_ = Kind::U64;
  n.u_ = v;
  return n;
}
// The bit pattern is kept in the unsigned member and cast back by i64(): -1 is stored as
// 18446744073709551615 and reads as -1 again.
ContentNode ContentNode::make_i64(std::int64_t v) {
  ContentNode n;
  n.kind_ = Kind::I64;
  n.u_ = static_cast<std::uint64_t>(v);
  return n;
}
ContentNode ContentNode::make_f64(double v) {
  ContentNode n;
  n.kind_ = Kind::F64;
  n.f_ = v;
  return n;
}
// Keeps the pointer without copying the bytes; `owned` records where they live and frees nothing.
ContentNode ContentNode::make_text(const char* p, std::uint32_t len, bool owned) {
  ContentNode n;
  n.kind_ = Kind::Text;
  n.s_ = p;
  n.len_ = len;
  n.owned_ = owned ? 1 : 0;
  return n;
}
ContentNode ContentNode::make_list(const ContentNode* kids, std::uint32_t count) {
  ContentNode n;
  n.kind_ = Kind::List;
  n.kids_ = kids;
  n.len_ = count;
  return n;
}
// `count` is the number of members, so `kids` must hold twice as many nodes: with 3 members there
// are 6, and the last name is at index 4, its value at 5.
ContentNode ContentNode::make_object(const ContentNode* kids, std::uint32_t count) {
  ContentNode n;
  n.kind_ = Kind::Object;
  n.kids_ = kids;
  n.len_ = count;
  return n;
}

namespace content_detail {

// Bump allocation in blocks that never move, so nodes may point at each
// other; everything is wiped and freed at once.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (auto& b : blocks_) sodium_memzero(b.data.get(), b.size);
  }

  void* alloc(std::size_t bytes) {
    // Rounds up to a multiple of 16 so that cur_ stays aligned for a node after a text of odd
    // length: 1 becomes 16, 17 becomes 32.
    bytes = (bytes + 15) & ~std::size_t{15};
    if (bytes > left_) {
      // A large request gets a block of its own and leaves cur_ and left_ alone, so the rest of
      // the shared block stays usable. With next_block_ at 4096, 3000 bytes (rounded to 3008) take
      // this path, while 2000 bytes start a new shared block.
      if (bytes > next_block_ / 2) return add_block(bytes);
      cur_ = static_cast<std::byte*>(add_block(next_block_));
      left_ = next_block_;
      if (next_block_ < kMaxBlock) next_block_ *= 2;
    }
    void* p = cur_;
    cur_ += bytes;
    left_ -= bytes;
    return p;
  }

 private:
  static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t size;
  };
  void* add_block(std::size_t size) {
    // Growing the vector moves the owning pointers, not the bytes, so addresses already handed out
    // stay valid.
    blocks_.push_back(Block{std::unique_ptr<std::byte[]>(new std::byte[size]), size});
    return blocks_.back().data.get();
  }

  std::vector<Block> blocks_;
  std::byte* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = 4096;
};

// Defined here because the header only declares Arena: the class must be complete for its wiping
// destructor to run.
void ArenaDeleter::operator()(Arena* a) const noexcept { delete a; }

}  // namespace content_detail

ContentTree::ContentTree() = default;
ContentTree::~ContentTree() = default;

namespace {

using json::Cursor;
using json::fail;
using json::Result;
using json::Status;

// Lengths and counts are stored in the 32-bit len_, so larger ones are refused before the cast
// would cut them.
constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// The elements of the containers still open, in text order. Grown by hand so
// that no stale copy of a node (a byte of a secret key, say) is left behind.
class NodeStack {
 public:
  NodeStack() = default;
  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;
  ~NodeStack() { release(); }

  std::size_t size() const { return n_; }
  const ContentNode* at(std::size_t i) const { return p_ + i; }
  void push(const ContentNode& node) {
    if (n_ == cap_) grow();
    p_[n_++] = node;
  }
  void truncate(std::size_t n) {
    sodium_memzero(p_ + n, (n_ - n) * sizeof(ContentNode));
    n_ = n;
  }

 private:
  void grow() {
    std::size_t cap = cap_ == 0 ? 64 : cap_ * 2;
    auto* q = new ContentNode[cap];
    if (n_) std::memcpy(static_cast<void*>(q), p_, n_ * sizeof(ContentNode));
    // Must follow the copy and precede the new p_: it wipes and frees the old array. n_ is left as
    // it was, since the number of nodes has not changed.
    release();
    p_ = q;
    cap_ = cap;
  }
  void release() {
    if (!p_) return;
    sodium_memzero(static_cast<void*>(p_), cap_ * sizeof(ContentNode));
    delete[] p_;
    p_ = nullptr;
  }

  ContentNode* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
};

// Meant for one tree: after an error the nodes of unfinished containers stay on the stack until
// the Builder's destruction wipes them.
class Builder {
 public:
  Builder(Cursor& c, content_detail::Arena& arena) : c_(c), arena_(arena) {}

  // One value at the cursor. Recursion is bounded by the nesting budget.
  Status value(ContentNode& out) {
    int ch = c_.peek_ws();
    switch (ch) {
      case -1: return fail(c_.syntax_error_here("EOF while parsing a value"));
      case '"': return text(out);
      // The node is set before the literal is checked, so `out` counts only when the returned
      // status is a success.
      case 'n': out = ContentNode::null(); return c_.literal("null");
      case 't': out = ContentNode::make_bool(true); return c_.literal("true");
      case 'f': out = ContentNode::make_bool(false); return c_.literal("false");
      case '[': return list(out);
      case '{': return object(out);
      default: break;
    }
    if (ch == '-' || (ch >= '0' && ch <= '9')) {
      auto n = c_.number();
      if (!n) return fail(std::move(n.error()));
      switch (n->kind) {
        case json::Number::Kind::U64: out = ContentNode::make_u64(n->u); break;
        case json::Number::Kind::I64: out = ContentNode::make_i64(n->i); break;
        case json::Number::Kind::F64: out = ContentNode::make_f64(n->f); break;
      }
      return {};
    }
    return fail(c_.syntax_error("expected value"));
  }

 private:
  Status text(ContentNode& out) {
    auto v = c_.string_view();
    if (!v) return fail(std::move(v.error()));
    if (v->size() > kMaxCount) return fail(c_.syntax_error_here("content too large"));
    const std::string_view frame = c_.text();
    // Tells a view into the message from one into the scratch by address; both ends must lie
    // inside the frame for the view to be kept without a copy.
    const bool in_frame = v->data() >= frame.data() && v->data() + v->size() <= frame.data() + frame.size();
    if (in_frame) {
      out = ContentNode::make_text(v->data(), static_cast<std::uint32_t>(v->size()), false);
      return {};
    }
    // Decoded into the cursor's scratch: keep a copy of our own.
    char* p = static_cast<char*>(arena_.alloc(v->size() ? v->size() : 1));
    std::memcpy(p, v->data(), v->size());
    out = ContentNode::make_text(p, static_cast<std::uint32_t>(v->size()), true);
    return {};
  }

  // Moves the nodes pushed since `base` into the arena.
  Result<const ContentNode*> seal(std::size_t base) {
    const std::size_t n = stack_.size() - base;
    // An empty container has null children and a count of 0, so elements() gives an empty span.
    if (n == 0) return static_cast<const ContentNode*>(nullptr);
    auto* p = static_cast<ContentNode*>(arena_.alloc(n * sizeof(ContentNode)));
    // The copy is shallow, which suffices because nested containers were sealed earlier and their
    // children no longer move.
    std::memcpy(static_cast<void*>(p), stack_.at(base), n * sizeof(ContentNode));
    stack_.truncate(base);
    return static_cast<const ContentNode*>(p);
  }

  Status list(ContentNode& out) {
    if (auto s = c_.enter(); !s) return s;
    json::Depth depth(c_);
    // Marks where this container starts on the shared stack. For [1,[2,3]] the outer base is 0 and
    // the inner one 1; the inner list seals 2 and 3, cuts the stack back to size 1, and its own
    // node is then pushed, leaving two nodes for the outer list.
    const std::size_t base = stack_.size();
    bool first = true;
    for (;;) {
      auto has = c_.seq_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) break;
      ContentNode e;
      if (auto s = value(e); !s) return s;
      stack_.push(e);
    }
    if (auto s = c_.seq_end(); !s) return s;
    // Taken before seal(), which cuts the stack back to base.
    const std::size_t n = stack_.size() - base;
    if (n > kMaxCount) return fail(c_.syntax_error_here("content too large"));
    auto kids = seal(base);
    if (!kids) return fail(std::move(kids.error()));
    out = ContentNode::make_list(*kids, static_cast<std::uint32_t>(n));
    return {};
  }

  Status object(ContentNode& out) {
    if (auto s = c_.enter(); !s) return s;
    json::Depth depth(c_);
    const std::size_t base = stack_.size();
    bool first = true;
    for (;;) {
      auto has = c_.map_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) break;
      ContentNode name;
      if (auto s = text(name); !s) return s;
      if (auto s = c_.map_colon(); !s) return s;
      // Pushed without a search for an equal earlier name, which is how repeats survive; the
      // strict name, value order is what name(i) and value(i) index by.
      stack_.push(name);
      ContentNode v;
      if (auto s = value(v); !s) return s;
      stack_.push(v);
    }
    if (auto s = c_.map_end(); !s) return s;
    const std::size_t n = (stack_.size() - base) / 2;
    if (n > kMaxCount) return fail(c_.syntax_error_here("content too large"));
    auto kids = seal(base);
    if (!kids) return fail(std::move(kids.error()));
    out = ContentNode::make_object(*kids, static_cast<std::uint32_t>(n));
    return {};
  }

  Cursor& c_;
  content_detail::Arena& arena_;
  NodeStack stack_;
};

}  // namespace

json::Result<ContentTree> json_to_content_tree(json::Cursor& c) {
  ContentTree tree;
  // The arena's address stays the same when the tree is moved out, so the nodes' pointers hold; on
  // failure the tree's destructor wipes what was built.
  tree.arena_.reset(new content_detail::Arena());
  Builder b(c, *tree.arena_);
  ContentNode root;
  if (auto s = b.value(root); !s) return fail(std::move(s.error()));
  tree.root_ = root;
  return tree;
}

json::Result<ContentTree> json_read_content_value(json::Cursor& c) {
  if (auto s = c.map_colon(); !s) return fail(std::move(s.error()));
  return json_to_content_tree(c);
}

std::string describe_content(const ContentNode& n) {
  switch (n.kind()) {
    case ContentNode::Kind::Null: return "null";
    case ContentNode::Kind::Bool: return n.boolean() ? "boolean `true`" : "boolean `false`";
    case ContentNode::Kind::U64: return fmt::format("integer `{}`", n.u64());
    case ContentNode::Kind::I64: return fmt::format("integer `{}`", n.i64());
    case ContentNode::Kind::F64: return json::describe_float(n.f64());
    case ContentNode::Kind::Text: return json::describe_string(n.text());
    case ContentNode::Kind::List: return "sequence";
    case ContentNode::Kind::Object: return "map";
  }
  // Not reached for the eight kinds of the enum, as each case above returns.
  return "map";
}

}  // namespace libquillmar::ipc
