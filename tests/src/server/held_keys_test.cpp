// The record of held keys and their release on the manual main queue with a
// fake clock, the key-ups they post through the keyboard back end, the
// control-key ids, and the map's keyed hash.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <set>
#include <string>

#include "libs/platform/fake/fake_keyboard_events.hpp"
#include "libs/platform/fake/fake_keyboard_input_sources.hpp"
#include "libs/platform/fake/manual_main_queue.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/server/input_service.hpp"

namespace {

namespace is = libquillmar::server::input_service;
namespace mi = inpulo::macos::macos_impl;
namespace zlog = zeb_common::log;
using namespace std::chrono_literals;
using is::HeldKey;
using libquillmar::ipc::Key;
using libquillmar::ipc::KeyLayout;
using libquillmar::ipc::KeyRaw;
using libquillmar::ipc::NamedKey;

// Codes from here up stand for characters: the character is the code less 9999, so 10096 is 97, an
// 'a'. Lower codes are looked up as control-key ids.
constexpr std::uint64_t CHAR_BASE = 9999;

// Joins a hand-run main queue, a fake keyboard back end and a settable clock. A release passes
// through two stages that tests can watch apart: the key leaves the record and work is queued,
// then run_pending does the work and an event may be posted.
class HeldKeysTest : public testing::Test {
 protected:
  HeldKeysTest() {
    // AZERTY, so a released character shows that its code came from the layout.
    sources = std::make_shared<sys::XkbInputSources>(
        sys::XkbInputSources::Settings{.current_names = [] { return sys::XkbLayoutNames{.layout = "fr"}; }});
    context = std::make_shared<mi::SharedInpuloContext>();
    context->context = mi::new_inpulo_context({events, sources, nullptr});
  }

  // Built on first use and kept, so a test's calls share one record. It holds pointers to queue
  // and raw and reads now through this, so changing now takes effect at once.
  is::HeldKeys& held() {
    if (!keys)
      keys = std::make_unique<is::HeldKeys>(is::HeldKeys::Services{&queue, context, &raw, [this] { return now; }});
    return *keys;
  }
  // Runs both stages, so the posted events can be checked straight after it.
  void release_all_forced() {
    held().release_held_keys(true);
    queue.run_pending();
  }
  // Keeps only the input service's lines, so messages from other parts do not disturb the
  // comparison.
  std::vector<std::string> fixed_lines(const zlog::Capture& capture) const {
    return capture.messages("libquillmar::server::input_service");
  }

  sys::fake::ManualMainQueue queue;
  std::shared_ptr<sys::fake::FakeKeyboardEvents> events = std::make_shared<sys::fake::FakeKeyboardEvents>();
  std::shared_ptr<sys::XkbInputSources> sources;
  std::shared_ptr<mi::SharedInpuloContext> context;
  // Has no posting location, so raw keys post nothing through it. Its initialiser reads events,
  // which must therefore be declared earlier.
  mi::RawKeySimulation raw{events, std::nullopt};
  // Starts well above zero so that a test can also turn the clock back.
  std::chrono::nanoseconds now = 1000s;
  // Declared last and so destroyed first, before the queue and the raw simulation it points to.
  std::unique_ptr<is::HeldKeys> keys;
};

TEST_F(HeldKeysTest, AnEmptyRecordReleasesNothing) {
  held().release_held_keys(false);
  held().release_held_keys(true);
  // Not even a forced release queues empty work.
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_TRUE(events->posted().empty());
}

TEST_F(HeldKeysTest, ReleasedAtSixMinutesNotBefore) {
  zlog::Capture capture;
  held().record_key_state(HeldKey::code(27), true);  // Return
  // Six minutes are 360000 ms, so this is one millisecond short; the step further down reaches the
  // limit exactly, and that is enough.
  now += 359999ms;
  held().release_held_keys(false);
  EXPECT_EQ(held().snapshot().size(), 1u);
  EXPECT_EQ(queue.pending(), 0u);

  now += 1ms;
  held().release_held_keys(false);
  EXPECT_TRUE(held().snapshot().empty()) << "removed when the work is queued, before it runs";
  EXPECT_EQ(queue.pending(), 1u);
  EXPECT_TRUE(events->posted().empty()) << "posted only when the main queue is serviced";

  EXPECT_EQ(queue.run_pending(), 1u);
  auto posted = events->posted();
  ASSERT_EQ(posted.size(), 1u);
  // Id 27 is Return, whose macOS virtual key code is 36.
  EXPECT_EQ(posted[0].key_code, 36);
  EXPECT_FALSE(posted[0].key_down);
  EXPECT_EQ(posted[0].user_data, 100);
  EXPECT_EQ(posted[0].flags, 0u);
  EXPECT_EQ(posted[0].location, sys::EventTapLocation::Hid);
  // The event must be made from the context's own source, not from a new one.
  EXPECT_EQ(posted[0].source, context->context.event_source.get());
  EXPECT_EQ(fixed_lines(capture), std::vector<std::string>{"Fixed Return timeout"});
}

TEST_F(HeldKeysTest, ForcedReleaseTakesEveryKeyAtOnceInOnePass) {
  held().record_key_state(HeldKey::code(27), true);
  held().record_key_state(HeldKey::code(45), true);  // the second id of Alt
  held().record_key_state(HeldKey::raw(mi::RAW_KIND_MACOS_VIRTUAL_KEY, 7), true);
  // No time has passed since the presses, so only the forced flag can release these keys.
  held().release_held_keys(true);
  EXPECT_TRUE(held().snapshot().empty());
  EXPECT_EQ(queue.pending(), 3u) << "one work item per key";
  EXPECT_EQ(queue.run_pending(), 3u);
  // The record is a hashed map with random keys, so the order of release is not fixed. A multiset
  // ignores the order but would still show a key posted twice.
  std::multiset<std::uint16_t> codes;
  for (const auto& p : events->posted()) codes.insert(p.key_code);
  // The raw key has no posting location here: no event.
  EXPECT_EQ(codes, (std::multiset<std::uint16_t>{36, 58}));
}

TEST_F(HeldKeysTest, AnInstantAfterNowCountsAsNoTimeHeld) {
  held().record_key_state(HeldKey::code(27), true);
  // The press now lies 500 s ahead of the clock. The difference must not wrap round to a huge age,
  // which would release the key at once.
  now -= 500s;
  held().release_held_keys(false);
  EXPECT_EQ(held().snapshot().size(), 1u);
}

TEST_F(HeldKeysTest, PressingAgainRestartsTheTime) {
  held().record_key_state(HeldKey::code(27), true);
  now += 100s;
  held().record_key_state(HeldKey::code(27), true);
  auto snapshot = held().snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot.begin()->second, now);
  now += 300s;  // 400 s since the first press, 300 s since the second
  held().release_held_keys(false);
  // Three hundred seconds are under the limit of 360, while the 400 since the first press would be
  // over it. The key stays only because the second press replaced the time.
  EXPECT_EQ(held().snapshot().size(), 1u);
  held().record_key_state(HeldKey::code(27), false);
  held().record_key_state(HeldKey::code(28), false);  // never held: nothing happens
  EXPECT_TRUE(held().snapshot().empty());
}

// Ids 1 to 75 name control keys; 0 and 76 to 9998 name nothing, so they leave the record without
// an event or a log line. From 9999 up the code is a character. Values that are no valid
// character, such as the surrogate 0xD800 or 0x110000, turn into '\0', which has no key on the
// layout and is posted as 0xFFFF.
TEST_F(HeldKeysTest, CodesAndWhatIsPostedForThem) {
  // The character rows need a compiled layout, so the test is skipped without one. The null check
  // comes first because the second test uses the pointer.
  auto probe = sources->current_keyboard();
  if (!probe || !probe->layout_data())
    GTEST_SKIP() << "xkb layout not compiled: are xkb-data and libxkbcommon installed?";
  struct Row {
    std::uint64_t code;
    std::optional<std::uint16_t> posted;  // none: nothing posted
    std::vector<std::string> log;
  };
  // The last row is 2^32 + 9999 + 97. Less 9999 and cut to 32 bits it leaves 97, so it behaves
  // exactly like plain 'a'.
  const Row rows[] = {
      {27, 36, {"Fixed Return timeout"}},
      {45, 58, {"Fixed Alt timeout"}},
      {1, 58, {"Fixed Alt timeout"}},
      {8, 53, {"Fixed Escape timeout"}},
      {9, 122, {"Fixed F1 timeout"}},
      {75, 61, {"Fixed RightAlt timeout"}},
      {43, 0xFFFF, {"Fixed Cancel timeout"}},  // no key code, posted all the same
      {0, std::nullopt, {}},
      {76, std::nullopt, {}},
      {9998, std::nullopt, {}},
      {CHAR_BASE + 'a', 12, {"Fixed Layout('a') timeout"}},  // 'a' is where q is on US
      {CHAR_BASE + '1', 18, {"Fixed Layout('1') timeout"}},
      {CHAR_BASE + '\'', 21, {"Fixed Layout('\\'') timeout"}},
      {CHAR_BASE, 0xFFFF, {"Fixed Layout('\\0') timeout"}},
      {CHAR_BASE + 0xD800, 0xFFFF, {"Fixed Layout('\\0') timeout"}},
      {CHAR_BASE + 0x110000, 0xFFFF, {"Fixed Layout('\\0') timeout"}},
      {CHAR_BASE + 0xE9, 19, {"Fixed Layout('é') timeout"}},
      {CHAR_BASE + 0x1B, 53, {"Fixed Layout('\\u{1b}') timeout"}},  // the layout's Escape key
      // Only the low 32 bits of the code less 9999 count.
      {(1ULL << 32) + CHAR_BASE + 'a', 12, {"Fixed Layout('a') timeout"}},
  };
  for (const auto& row : rows) {
    zlog::Capture capture;
    // Posted events pile up over the rows, so each row is judged by how many it adds.
    auto before = events->posted().size();
    held().record_key_state(HeldKey::code(row.code), true);
    release_all_forced();
    EXPECT_TRUE(held().snapshot().empty()) << row.code;
    auto posted = events->posted();
    if (row.posted) {
      ASSERT_EQ(posted.size(), before + 1) << row.code;
      EXPECT_EQ(posted.back().key_code, *row.posted) << row.code;
      EXPECT_EQ(posted.back().user_data, 100);
      EXPECT_FALSE(posted.back().key_down);
    } else {
      EXPECT_EQ(posted.size(), before) << row.code;
    }
    // Compares the whole list, so a code that names nothing must also log nothing.
    EXPECT_EQ(fixed_lines(capture), row.log) << row.code;
  }
}

TEST_F(HeldKeysTest, RawKeysLeaveTheRecordAndPostOnlyWhereALocationIsSet) {
  zlog::Capture capture;
  // All four share the code 7 but differ in kind, which is part of a key's identity, so the record
  // holds four separate entries.
  for (std::uint16_t kind : {0, 1, 4, 9}) held().record_key_state(HeldKey::raw(kind, 7), true);
  release_all_forced();
  EXPECT_TRUE(held().snapshot().empty());
  EXPECT_TRUE(events->posted().empty());
  EXPECT_TRUE(fixed_lines(capture).empty());

  mi::RawKeySimulation located(events, sys::EventTapLocation::Session);
  // Calls the release step directly, past the record and the queue, and hands over ownership of
  // the key. That lets the test use a simulation that has a location.
  is::release_held_key(std::make_unique<HeldKey>(HeldKey::raw(mi::RAW_KIND_MACOS_VIRTUAL_KEY, 7)), *context, located);
  is::release_held_key(std::make_unique<HeldKey>(HeldKey::raw(2, 8)), *context, located);
  auto posted = events->posted();
  // Two releases, one event: the kind-2 key posts nothing even with a location set.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].key_code, 7);
  EXPECT_FALSE(posted[0].key_down);
  EXPECT_EQ(posted[0].location, sys::EventTapLocation::Session);
}

TEST_F(HeldKeysTest, WithoutASourceOrAnEventTheKeyIsDroppedSilently) {
  // Without a source the release stops before it asks for an event, so the count below stays 0.
  context->context.event_source.reset();
  held().record_key_state(HeldKey::code(27), true);
  release_all_forced();
  EXPECT_TRUE(held().snapshot().empty());
  EXPECT_EQ(events->events_created(), 0);

  // Puts a source back, so that the failure now comes from creating the event and not from the
  // missing source.
  context->context.event_source = events->create_source(sys::EventSourceState::CombinedSession);
  events->refuse_event = true;
  held().record_key_state(HeldKey::code(27), true);
  release_all_forced();
  EXPECT_TRUE(held().snapshot().empty());
  // The refused attempt is counted, which shows that the release got as far as asking for the
  // event.
  EXPECT_EQ(events->events_created(), 1);
  EXPECT_TRUE(events->posted().empty());
}

TEST_F(HeldKeysTest, TheContextsFlagsAreApplied) {
  // Set before the release, since the flags are taken from the context and not from the recorded
  // key.
  context->context.flags = 0x20000;
  held().record_key_state(HeldKey::code(27), true);
  held().record_key_state(HeldKey::code(11), true);  // F11
  release_all_forced();
  for (const auto& p : events->posted()) EXPECT_EQ(p.flags, 0x20000u) << p.key_code;
}

// The position in this table is the wire id less one, so inserting or reordering an entry would
// change the meaning of codes. Alt stands twice, at ids 1 and 45. F10 to F12 come before F2, as in
// text order, so F1 is 9 and F2 is 13.
TEST(KeyIdMap, SeventyFiveIdsInTheirOrder) {
  using enum NamedKey;
  const NamedKey expected[] = {
      Alt,       Backspace,   CapsLock,   Control,      Delete,   DownArrow, End,      Escape,     F1,      F10,
      F11,       F12,         F2,         F3,           F4,       F5,        F6,       F7,         F8,      F9,
      Home,      LeftArrow,   Meta,       Option,       PageDown, PageUp,    Return,   RightArrow, Shift,   Space,
      Tab,       UpArrow,     Numpad0,    Numpad1,      Numpad2,  Numpad3,   Numpad4,  Numpad5,    Numpad6, Numpad7,
      Numpad8,   Numpad9,     Cancel,     Clear,        Alt,      Pause,     Kana,     Hangul,     Junja,   Final,
      Hanja,     Kanji,       Convert,    Select,       Print,    Execute,   Snapshot, Insert,     Help,    Sleep,
      Separator, Scroll,      NumLock,    RWin,         Apps,     Multiply,  Add,      Subtract,   Decimal, Divide,
      Equals,    NumpadEnter, RightShift, RightControl, RightAlt};
  const auto& map = is::KEY_ID_MAP();
  ASSERT_EQ(map.size(), 75u);
  for (std::uint32_t id = 1; id <= 75; ++id) {
    ASSERT_TRUE(map.contains(id)) << id;
    EXPECT_EQ(map.at(id), Key(expected[id - 1])) << id;
  }
  EXPECT_FALSE(map.contains(0));
  EXPECT_FALSE(map.contains(76));
  for (const auto& [id, key] : map) {
    // These names exist in the key type but no id leads to them.
    for (NamedKey never : {Command, Super, Windows, VolumeUp, VolumeDown, Mute}) EXPECT_NE(key, Key(never)) << id;
  }
}

TEST(KeyDebugText, NamesCharactersAndRawCodes) {
  EXPECT_EQ(is::key_debug_text(Key(NamedKey::Escape)), "Escape");
  EXPECT_EQ(is::key_debug_text(Key(NamedKey::NumpadEnter)), "NumpadEnter");
  EXPECT_EQ(is::key_debug_text(Key(KeyLayout{U'x'})), "Layout('x')");
  EXPECT_EQ(is::key_debug_text(Key(KeyLayout{U'\\'})), "Layout('\\\\')");
  EXPECT_EQ(is::key_debug_text(Key(KeyLayout{U'\n'})), "Layout('\\n')");
  EXPECT_EQ(is::key_debug_text(Key(KeyLayout{U'"'})), "Layout('\"')");
  EXPECT_EQ(is::key_debug_text(Key(KeyLayout{U'\u0085'})), "Layout('\\u{85}')");
  EXPECT_EQ(is::key_debug_text(Key(KeyLayout{U'\U0001F600'})), "Layout('\U0001F600')");
  EXPECT_EQ(is::key_debug_text(Key(KeyRaw{7})), "Raw(7)");
}

// Equality and hash must agree: the form, the kind and the code all count. Hashes can be compared
// only within one hasher, because each draws its own random key.
TEST(HeldKeyHash, EqualKeysHashAlikeAndTheKeysAreRandom) {
  is::HeldKeyHasher one, two;
  EXPECT_EQ(HeldKey::code(7), HeldKey::code(7));
  EXPECT_NE(HeldKey::code(7), HeldKey::raw(0, 7));
  EXPECT_NE(HeldKey::raw(4, 7), HeldKey::raw(3, 7));
  EXPECT_EQ(one(HeldKey::code(7)), one(HeldKey::code(7)));
  EXPECT_NE(one(HeldKey::code(7)), one(HeldKey::raw(0, 7)));
  EXPECT_NE(one(HeldKey::code(7)), two(HeldKey::code(7))) << "two maps, two random keys";
}

// Python's hash of bytes is SipHash-1-3; with PYTHONHASHSEED=0 its key is zero.
std::optional<std::int64_t> python_hash(const std::vector<std::uint8_t>& bytes) {
  std::string literal;
  // Writes each byte as \xNN, so 0x61 becomes \x61. The command then holds no quote or control
  // character from the data, and the shell keeps a backslash before x inside double quotes.
  for (auto b : bytes) literal += fmt::format("\\x{:02x}", b);
  std::string command =
      "PYTHONHASHSEED=0 /usr/bin/python3 -c \"import sys; assert sys.hash_info.algorithm == "
      "'siphash13'; print(hash(b'" +
      literal + "'))\" 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[64] = {};
  bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  // pclose stands first so that it runs whether or not a line was read. A non-zero status covers
  // both a missing interpreter and the failed assert on the algorithm.
  if (::pclose(p) != 0 || !got) return std::nullopt;
  return std::stoll(buf);
}

TEST(HeldKeyHash, SipHash13AgreesWithAnIndependentImplementation) {
  // Lengths around the 8-byte blocks, and the two held-key forms' layouts.
  // (Python hashes empty bytes to 0 without SipHash.)
  std::vector<std::vector<std::uint8_t>> inputs = {{0x61}, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Eight bytes for the form (0 is raw), eight for the kind 4 and two for the code 7, low byte
  // first: 18 bytes, so the last block is a partial one.
  std::vector<std::uint8_t> raw_form = {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 7, 0};
  // Eight bytes for the form (1 is a code) and eight for the code 27, which is 0x1b: 16 bytes, two
  // full blocks.
  std::vector<std::uint8_t> code_form = {1, 0, 0, 0, 0, 0, 0, 0, 0x1b, 0, 0, 0, 0, 0, 0, 0};
  inputs.push_back(raw_form);
  inputs.push_back(code_form);
  for (const auto& bytes : inputs) {
    auto expected = python_hash(bytes);
    if (!expected) GTEST_SKIP() << "/usr/bin/python3 with SipHash-1-3 string hashing is needed";
    // Python prints its hash as a signed number, so the same 64 bits are read as signed here.
    std::int64_t ours = static_cast<std::int64_t>(is::siphash13(0, 0, bytes));
    if (ours == -1) ours = -2;  // Python keeps -1 for errors
    EXPECT_EQ(ours, *expected) << bytes.size();
  }
  is::SipKeys zero{};
  // With equal keys on both sides, the key's hash must equal SipHash over the bytes written out
  // above. This fixes the order and width of the fields that are fed in.
  EXPECT_EQ(is::hash_held_key(HeldKey::raw(4, 7), zero), is::siphash13(0, 0, raw_form));
  EXPECT_EQ(is::hash_held_key(HeldKey::code(27), zero), is::siphash13(0, 0, code_form));
}

}  // namespace
