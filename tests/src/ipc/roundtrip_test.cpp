// Every value of the schema written and read back equal: all 60 message
// variants, the 18 file jobs, the 32 nested-union variants, every key and
// mouse button, both result arms, boundary numbers and awkward texts; in
// every envelope form the writer can produce, with whitespace and unknown
// members inserted.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "src/ipc/data.hpp"
#include "tests/src/ipc/roundtrip_table.hpp"
#include "tests/support/ipc_styled_writer.hpp"

namespace ipc = libquillmar::ipc;
namespace d = libquillmar::ipc::data;
namespace fsj = libquillmar::ipc::fs_job;
namespace cfg = zeb_common::config;

namespace {

using ipc_roundtrip::all_messages;
using ipc_roundtrip::spaced;

TEST(IpcJsonRoundTrip, TableCoversEverything) {
  std::set<std::size_t> data, fs, keys, buttons;
  std::set<std::pair<int, std::size_t>> unions;
  bool ok = false, err = false;
  for (const auto& m : all_messages()) {
    data.insert(m.index());
    if (auto* f = std::get_if<d::FS>(&m)) fs.insert(f->value.index());
    if (auto* k = std::get_if<d::Keyboard>(&m)) {
      unions.insert({0, k->value.index()});
      std::visit(
          [&](const auto& x) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, ipc::keyboard::Sequence>) {
              keys.insert(ipc::key_index(x.value));
            }
          },
          k->value);
    }
    if (auto* r = std::get_if<d::KeyboardResponse>(&m)) unions.insert({1, r->value.index()});
    if (auto* mo = std::get_if<d::Mouse>(&m)) {
      unions.insert({2, mo->value.index()});
      if (auto* c = std::get_if<ipc::mouse::Click>(&mo->value)) buttons.insert(static_cast<std::size_t>(c->value));
    }
    if (auto* c = std::get_if<d::Control>(&m)) unions.insert({3, c->value.index()});
    if (auto* p = std::get_if<d::DataPortableService>(&m)) unions.insert({4, p->value.index()});
    if (auto* p = std::get_if<d::PrivacyModeState>(&m)) unions.insert({5, static_cast<std::size_t>(p->state)});
    if (auto* w = std::get_if<d::Whiteboard>(&m)) unions.insert({6, w->event.index()});
    if (auto* j = std::get_if<d::ReadJobInitResult>(&m)) (j->result ? ok : err) = true;
  }
  EXPECT_EQ(data.size(), 60u);
  EXPECT_EQ(fs.size(), 18u);
  EXPECT_EQ(unions.size(), 32u);
  EXPECT_EQ(keys.size(), 82u);
  EXPECT_EQ(buttons.size(), 9u);
  EXPECT_TRUE(ok && err);
}

struct Style {
  const char* name;
  ipc_test::WriteStyle style;
  bool spaced;
};

TEST(IpcJsonRoundTrip, EveryValueReadsBackEqualInEveryForm) {
  using ES = ipc_test::EnvelopeStyle;
  const Style styles[] = {
      {"compact", {}, false},
      {"spaced", {}, true},
      {"unknown members", {{}, false, true}, true},
      {"arrays", {{ES::Array, ES::Array, ES::Array}, true, false}, false},
      {"arrays spaced", {{ES::Array, ES::Array, ES::Array}, true, true}, true},
      {"outer array, inner tag first", {{ES::Array, ES::TagFirst}, false, true}, true},
      {"outer tag first, inner array", {{ES::TagFirst, ES::Array, ES::Array}, true, true}, false},
  };
  for (const auto& st : styles) {
    for (const auto& m : all_messages()) {
      std::string text = ipc_test::data_to_json_styled(m, st.style);
      if (st.spaced) text = spaced(text);
      auto back = ipc::data_from_json(text);
      ASSERT_TRUE(back.has_value()) << st.name << ": " << text << " -> " << back.error().message;
      EXPECT_EQ(*back, m) << st.name << ": " << text;
    }
  }
}

TEST(IpcJsonRoundTrip, PlainWriterMatchesStyledDefault) {
  for (const auto& m : all_messages()) EXPECT_EQ(ipc::data_to_json(m), ipc_test::data_to_json_styled(m, {}));
}

TEST(IpcJsonRoundTrip, TheSchemasOwnExemptions) {
  // The block of FileBlockFromCM never travels.
  ipc::Data block = d::FileBlockFromCM{1, 2, {1, 2, 3}, false, 4};
  auto back = ipc::data_from_json(ipc::data_to_json(block));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (ipc::Data(d::FileBlockFromCM{1, 2, {}, false, 4})));
  // A Cursor coordinate beyond the float range reads as infinity, and a
  // non-finite one is written as null, which no reader accepts.
  auto inf = ipc::data_from_json(R"({"t":"Whiteboard","c":["p",{"t":"Cursor","c":[1e39,-1e300,0,0,""]}]})");
  ASSERT_TRUE(inf.has_value()) << inf.error().message;
  const auto& cur = std::get<ipc::custom_event::Cursor>(std::get<d::Whiteboard>(*inf).event).value;
  EXPECT_TRUE(std::isinf(cur.x) && cur.x > 0);
  EXPECT_TRUE(std::isinf(cur.y) && cur.y < 0);
  std::string written = ipc::data_to_json(*inf);
  EXPECT_NE(written.find(R"("x":null,"y":null)"), std::string::npos) << written;
  EXPECT_FALSE(ipc::data_from_json(written).has_value());
  // An empty Config id is left out and reads back empty.
  ipc::Data sync = d::SyncConfig{ipc::ConfigPair{}};
  EXPECT_EQ(ipc::data_to_json(sync).find("\"id\""), std::string::npos);
}

}  // namespace
