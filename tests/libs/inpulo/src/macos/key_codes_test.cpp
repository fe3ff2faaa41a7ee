// Key codes of named keys, the character search over the current input
// sources with its keymap cache, and the keymap walk: on real xkb layouts for
// what a layout can show, on the fake for what only a platform oddity shows.
#include <gtest/gtest.h>

#include <map>

#include "libs/inpulo/src/macos/macos_impl.hpp"
#include "libs/platform/fake/fake_keyboard_events.hpp"
#include "libs/platform/fake/fake_keyboard_input_sources.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace {

namespace mi = inpulo::macos::macos_impl;
namespace zlog = zeb_common::log;
using inpulo::Key;
using inpulo::KeyLayout;
using inpulo::KeyRaw;
using inpulo::NamedKey;
using sys::fake::FakeInputSourceScript;
using sys::fake::FakeKeyboardInputSources;
using sys::fake::FakeKeyboardLayout;

// Stands for "no key code". It lies far outside 0 to 127, the codes the keymap walk covers, so it
// cannot be mistaken for a key found there.
constexpr std::uint16_t NONE = 0xFFFF;

// The sources come from the caller; the events are a fake and the interval function is left null,
// as neither plays a part in finding key codes.
mi::InpuloContext context_over(std::shared_ptr<sys::KeyboardInputSources> sources) {
  return mi::new_inpulo_context({std::make_shared<sys::fake::FakeKeyboardEvents>(), std::move(sources), nullptr});
}

// A real xkb layout as the current one, switchable during a test.
struct XkbRig {
  // The input source reads the names through a shared pointer on every request, so a test that
  // assigns to *names changes the current layout for the next lookup. The callback holds its own
  // reference and does not depend on the rig. The probe at the end asks for layout data once, to
  // learn whether the layout could be compiled on this machine.
  explicit XkbRig(std::string layout, std::string variant = "") {
    names = std::make_shared<sys::XkbLayoutNames>(sys::XkbLayoutNames{.layout = layout, .variant = variant});
    auto current = names;
    sources = std::make_shared<sys::XkbInputSources>(
        sys::XkbInputSources::Settings{.current_names = [current] { return *current; }});
    context = context_over(sources);
    auto probe = sources->current_keyboard();
    available = probe && probe->layout_data();
  }
  std::uint16_t code(char32_t c) { return mi::char_to_keycode(context, c); }

  std::shared_ptr<sys::XkbLayoutNames> names;
  std::shared_ptr<sys::XkbInputSources> sources;
  mi::InpuloContext context;
  bool available = false;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave only the helper and the test would carry on without a layout.
#define REQUIRE_LAYOUT(rig) \
  if (!(rig).available) GTEST_SKIP() << "xkb layout not compiled: are xkb-data and libxkbcommon installed?"

TEST(KeyToKeycode, EveryNamedKey) {
  // The virtual key code of each of the 80 named keys; the last 17 have none.
  const std::map<NamedKey, std::uint16_t> codes = {
      {NamedKey::Alt, 58},         {NamedKey::Option, 58},       {NamedKey::Backspace, 51},
      {NamedKey::CapsLock, 57},    {NamedKey::Command, 55},      {NamedKey::Meta, 55},
      {NamedKey::Super, 55},       {NamedKey::Windows, 55},      {NamedKey::Control, 59},
      {NamedKey::Delete, 117},     {NamedKey::DownArrow, 125},   {NamedKey::End, 119},
      {NamedKey::Escape, 53},      {NamedKey::F1, 122},          {NamedKey::F2, 120},
      {NamedKey::F3, 99},          {NamedKey::F4, 118},          {NamedKey::F5, 96},
      {NamedKey::F6, 97},          {NamedKey::F7, 98},           {NamedKey::F8, 100},
      {NamedKey::F9, 101},         {NamedKey::F10, 109},         {NamedKey::F11, 103},
      {NamedKey::F12, 111},        {NamedKey::Home, 115},        {NamedKey::LeftArrow, 123},
      {NamedKey::PageDown, 121},   {NamedKey::PageUp, 116},      {NamedKey::Return, 36},
      {NamedKey::RightArrow, 124}, {NamedKey::Shift, 56},        {NamedKey::Space, 49},
      {NamedKey::Tab, 48},         {NamedKey::UpArrow, 126},     {NamedKey::Numpad0, 82},
      {NamedKey::Numpad1, 83},     {NamedKey::Numpad2, 84},      {NamedKey::Numpad3, 85},
      {NamedKey::Numpad4, 86},     {NamedKey::Numpad5, 87},      {NamedKey::Numpad6, 88},
      {NamedKey::Numpad7, 89},     {NamedKey::Numpad8, 91},      {NamedKey::Numpad9, 92},
      {NamedKey::Clear, 71},       {NamedKey::NumLock, 71},      {NamedKey::Snapshot, 105},
      {NamedKey::Help, 114},       {NamedKey::VolumeUp, 72},     {NamedKey::VolumeDown, 73},
      {NamedKey::Mute, 74},        {NamedKey::RWin, 54},         {NamedKey::Multiply, 67},
      {NamedKey::Add, 69},         {NamedKey::Subtract, 78},     {NamedKey::Decimal, 65},
      {NamedKey::Divide, 75},      {NamedKey::Equals, 81},       {NamedKey::NumpadEnter, 76},
      {NamedKey::RightShift, 60},  {NamedKey::RightControl, 62}, {NamedKey::RightAlt, 61},
      {NamedKey::Cancel, NONE},    {NamedKey::Pause, NONE},      {NamedKey::Kana, NONE},
      {NamedKey::Hangul, NONE},    {NamedKey::Junja, NONE},      {NamedKey::Final, NONE},
      {NamedKey::Hanja, NONE},     {NamedKey::Kanji, NONE},      {NamedKey::Convert, NONE},
      {NamedKey::Select, NONE},    {NamedKey::Print, NONE},      {NamedKey::Execute, NONE},
      {NamedKey::Insert, NONE},    {NamedKey::Sleep, NONE},      {NamedKey::Separator, NONE},
      {NamedKey::Scroll, NONE},    {NamedKey::Apps, NONE},
  };
  // A map silently drops a repeated key, so this size check catches a name listed twice as well as
  // one left out. Repeated codes are fine: Alt and Option share 58, and Clear and NumLock share
  // 71.
  ASSERT_EQ(codes.size(), inpulo::kNamedKeyCount);
  auto sources = std::make_shared<FakeKeyboardInputSources>();
  auto context = context_over(sources);
  for (const auto& [key, code] : codes) {
    EXPECT_EQ(mi::key_to_keycode(context, Key(key)), code) << static_cast<int>(key);
  }
  EXPECT_EQ(sources->queries(), (std::array<int, 3>{0, 0, 0})) << "named keys never consult the layout";
}

TEST(KeyToKeycode, RawIsPassedThroughAndLayoutGoesThroughTheLayout) {
  auto sources = std::make_shared<FakeKeyboardInputSources>();
  auto context = context_over(sources);
  EXPECT_EQ(mi::key_to_keycode(context, Key(KeyRaw{7})), 7);
  EXPECT_EQ(mi::key_to_keycode(context, Key(KeyRaw{0xFFFF})), NONE);
  // Raw codes are not checked against any range: 500 is beyond the codes a keymap covers and still
  // comes back as it is.
  EXPECT_EQ(mi::key_to_keycode(context, Key(KeyRaw{500})), 500);
  EXPECT_EQ(sources->queries(), (std::array<int, 3>{0, 0, 0}));

  XkbRig us("us");
  REQUIRE_LAYOUT(us);
  // 0 is a real key code, the one for the letter a, so it must never be taken to mean "not found".
  EXPECT_EQ(mi::key_to_keycode(us.context, Key(KeyLayout{U'a'})), 0);
  // The keymap holds unshifted output only and the table has no capitals.
  EXPECT_EQ(mi::key_to_keycode(us.context, Key(KeyLayout{U'A'})), NONE);
}

TEST(KeyToKeycode, NamedKeysTypeWhatTheyNameOnUs) {
  // The fixed codes checked against a layout we did not write.
  XkbRig us("us");
  REQUIRE_LAYOUT(us);
  const std::pair<NamedKey, std::u16string> rows[] = {
      {NamedKey::Return, u"\r"},      {NamedKey::Tab, u"\t"},      {NamedKey::Space, u" "},
      {NamedKey::Backspace, u"\b"},   {NamedKey::Escape, u"\x1b"}, {NamedKey::Delete, u"\x7f"},
      {NamedKey::NumpadEnter, u"\r"}, {NamedKey::Multiply, u"*"},  {NamedKey::Add, u"+"},
      {NamedKey::Subtract, u"-"},     {NamedKey::Divide, u"/"},    {NamedKey::Decimal, u"."},
      {NamedKey::Equals, u"="},       {NamedKey::Numpad0, u"0"},   {NamedKey::Numpad1, u"1"},
      {NamedKey::Numpad5, u"5"},      {NamedKey::Numpad8, u"8"},   {NamedKey::Numpad9, u"9"},
  };
  // The source is kept for the whole loop, next to the layout data that was taken from it.
  auto source = us.sources->current_keyboard();
  ASSERT_TRUE(source);
  auto data = source->layout_data();
  for (const auto& [key, text] : rows) {
    // Starts at 0 for each key, so a dead key in one row could not change the text of the next.
    std::uint32_t dead = 0;
    std::uint16_t code = mi::key_to_keycode(us.context, Key(key));
    // Goes the other way round from the lookups: the code is pressed with no modifiers on the real
    // layout, and the text that comes out must be what the key's name says.
    auto t = us.sources->translate(*data, code, sys::KeyAction::Down, 0, 0, 0, dead, 4);
    EXPECT_EQ(t.units, text) << "key code " << code;
  }
}

TEST(CharToKeycode, UsLayoutAgreesWithTheAnsiTable) {
  XkbRig us("us");
  REQUIRE_LAYOUT(us);
  int checked = 0;
  // The table begins at character 39, the apostrophe, and ends at 122, the letter z. The index is
  // the character minus 39, so a, which is 97, is found at entry 58.
  for (char32_t c = 39; c <= 122; ++c) {
    std::uint16_t expected = mi::ANSI_KEYCODE_TABLE[c - 39];
    // Characters in the range without a key code of their own, such as the capitals, have nothing
    // to compare.
    if (expected == NONE) continue;
    EXPECT_EQ(us.code(c), expected) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    ++checked;
  }
  // Guards the loop itself: were the table to lose entries, the loop would skip them and still
  // pass.
  EXPECT_EQ(checked, 47);
  // Through the layout, not the table: the keypad is the highest code.
  EXPECT_EQ(us.code(U'*'), 67);
  // On the main block of a US keyboard both signs need Shift, so the unshifted keymap finds them
  // on the keypad alone.
  EXPECT_EQ(us.code(U'+'), 69);
}

TEST(CharToKeycode, AzertyMovesLettersButNotDigitsOrTheFourSigns) {
  XkbRig fr("fr");
  REQUIRE_LAYOUT(fr);
  // Digits sit on the shifted layer here; the table answers for them.
  const std::pair<char32_t, std::uint16_t> fixed[] = {{U'0', 29}, {U'1', 18}, {U'2', 19}, {U'5', 23}, {U'9', 25},
                                                      {U'-', 27}, {U'.', 47}, {U'/', 44}, {U'=', 24}};
  // These are the codes of a US keyboard, although this layout types other characters there
  // without Shift. The digit 1 and the sign & both lead to 18: the first by the table, the second
  // by the layout.
  for (auto [c, code] : fixed) EXPECT_EQ(fr.code(c), code) << static_cast<char>(c);
  const std::pair<char32_t, std::uint16_t> moved[] = {{U'a', 12}, {U'q', 0},  {U'z', 13}, {U'w', 6},  {U'm', 41},
                                                      {U';', 43}, {U',', 46}, {U'&', 18}, {U'é', 19}, {U'ç', 25},
                                                      {U'à', 29}, {U'*', 67}, {U'ù', 39}};
  for (auto [c, code] : moved) EXPECT_EQ(fr.code(c), code) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  // The dead circumflex (code 33) leaves its state for the next code, 34.
  EXPECT_EQ(fr.code(U'î'), 34);
  // Not typed unshifted and outside the table.
  EXPECT_EQ(fr.code(U'A'), NONE);
  // With no entry in the keymap and none in the table, the lookup ends in NONE, not in the code of
  // a similar key.
  EXPECT_EQ(fr.code(U'£'), NONE);
}

TEST(CharToKeycode, GermanLayoutAndItsDeadKeys) {
  XkbRig de("de");
  REQUIRE_LAYOUT(de);
  // y and z change places compared with a US keyboard: z is found at 16 and y at 6. The umlauts
  // and ß sit on keys that type signs there.
  const std::pair<char32_t, std::uint16_t> rows[] = {
      {U'z', 16},
      {U'y', 6},
      {U'ß', 27},
      {U'ü', 33},
      {U'ö', 41},
      {U'ä', 39},
      {U'#', 42},
      {U'<', 10},
      // The keypad's decimal key types a comma here, and outranks the comma key.
      {U',', 65},
      // The dead circumflex (50) and acute (24) put their own character on the
      // next code: Backspace (51) and the 9 key (25).
      {U'^', 51},
      {U'\'', 25}};
  for (auto [c, code] : rows) EXPECT_EQ(de.code(c), code) << "U+" << std::hex << static_cast<std::uint32_t>(c);
}

// The walk goes through the codes in number order and hands the dead-key state from one code to
// the next. What gets composed therefore depends on which codes are neighbours by number, not on
// what a user would type.
TEST(CharToKeycode, UsInternationalComposesAcrossCodes) {
  XkbRig intl("us", "intl");
  REQUIRE_LAYOUT(intl);
  // The dead acute on the quote key (39) composes with k (40).
  EXPECT_EQ(intl.code(U'\u1E31'), 40);
  // The quote itself types nothing unshifted: the table answers.
  EXPECT_EQ(intl.code(U'\''), 39);
}

TEST(CharToKeycode, OneKeymapPerSourceId) {
  XkbRig rig("fr");
  REQUIRE_LAYOUT(rig);
  // Started before the first lookup, because the log line is written when a keymap is built.
  // Counting these lines is how the test sees which lookups built one.
  zlog::Capture capture;
  EXPECT_EQ(rig.code(U'a'), 12);
  EXPECT_EQ(rig.code(U'z'), 13);
  *rig.names = sys::XkbLayoutNames{.layout = "de"};
  // The context is the same as before, yet z moves from 13 to 16: the current source is looked up
  // again for each character, and its id selects the keymap.
  EXPECT_EQ(rig.code(U'z'), 16);
  *rig.names = sys::XkbLayoutNames{.layout = "fr"};
  // Back on the first layout, its old keymap is still there and is used again, so no third line
  // appears in the log below.
  EXPECT_EQ(rig.code(U'q'), 0);
  EXPECT_EQ(capture.messages("inpulo::macos::macos_impl"),
            (std::vector<std::string>{"Create keyboard map for xkb:fr", "Create keyboard map for xkb:de"}));
  // Switching layouts adds a keymap and does not replace the earlier one.
  EXPECT_EQ(rig.context.layout_cache.size(), 2u);
}

// The fake from here on: source searches and translations real layouts never give.

std::shared_ptr<FakeKeyboardLayout> layout_typing(std::map<std::uint16_t, std::u16string> keys) {
  // Codes that are not listed type nothing, so the resulting keymap holds just what the test put
  // in.
  auto layout = std::make_shared<FakeKeyboardLayout>();
  layout->keys = std::move(keys);
  return layout;
}

// One search and its expected trace. queries counts the requests for the keyboard source, the
// keyboard layout source and the ASCII-capable one, in that order. translations is 128 when a
// keymap was built, one per key code, and 0 when the search ended before that.
struct SearchRow {
  const char* name;
  FakeInputSourceScript keyboard, keyboard_layout, ascii;
  char32_t c;
  std::uint16_t expected;
  std::array<int, 3> queries;
  std::size_t translations;
};

TEST(CharToKeycode, SourceSearchOnTheFake) {
  auto typing_a_at_20 = layout_typing({{20, u"a"}});
  auto typing_a_at_21 = layout_typing({{21, u"a"}});
  // A layout of its own, because its data is cleared on the next line; clearing that of
  // typing_a_at_20 would break the other rows that use it.
  auto empty_bytes = layout_typing({{20, u"a"}});
  empty_bytes->data.clear();
  // absent means there is no such source; no_data is a source that exists but offers no layout.
  // The search moves on to the next source in both cases.
  const FakeInputSourceScript absent{.present = false};
  const FakeInputSourceScript no_data{.layout = nullptr};
  // The letter a sits at 20 in this layout, at 21 in the second one and at 0 in the fixed table,
  // so the expected code alone tells which of them answered.
  const FakeInputSourceScript first{.layout = typing_a_at_20, .id = "first"};
  const FakeInputSourceScript second{.layout = typing_a_at_21, .id = "second"};
  // A source without layout data passes the search on, but one that has a layout and then fails on
  // its id or its bytes ends it: the table answers and the other sources are not asked, hence {1,
  // 0, 0}. A missing character is different again: for b the keymap is built with 128
  // translations, and only then does the table give 11. For the digit 7 no source is asked at all.
  const SearchRow rows[] = {
      {"keyboard source used", first, second, second, U'a', 20, {1, 0, 0}, 128},
      {"an input method without data: the layout source", no_data, second, first, U'a', 21, {1, 1, 0}, 128},
      {"only the ASCII-capable one", absent, absent, second, U'a', 21, {1, 1, 1}, 128},
      {"none has data: the table", no_data, no_data, no_data, U'a', 0, {1, 1, 1}, 0},
      {"none has data, a capital", absent, absent, absent, U'A', NONE, {1, 1, 1}, 0},
      {"none has data, beyond the table", absent, absent, absent, U'é', NONE, {1, 1, 1}, 0},
      {"no id: the table, not the next source",
       {.layout = typing_a_at_20, .id = std::nullopt},
       second,
       second,
       U'a',
       0,
       {1, 0, 0},
       0},
      {"null byte pointer: the table", {.layout = empty_bytes, .id = "x"}, second, second, U'a', 0, {1, 0, 0}, 0},
      {"id not UTF-8: the table",
       {.layout = typing_a_at_20, .id = "bad\xff\xfe"},
       second,
       second,
       U'a',
       0,
       {1, 0, 0},
       0},
      {"id of 254 bytes fits",
       {.layout = typing_a_at_20, .id = std::string(254, 'i')},
       second,
       second,
       U'a',
       20,
       {1, 0, 0},
       128},
      {"id of 255 bytes does not",
       {.layout = typing_a_at_20, .id = std::string(255, 'i')},
       second,
       second,
       U'a',
       0,
       {1, 0, 0},
       0},
      {"not in the keymap: the table", first, second, second, U'b', 11, {1, 0, 0}, 128},
      {"digits never ask", first, second, second, U'7', 26, {0, 0, 0}, 0},
  };
  for (const auto& row : rows) {
    // Fresh sources and a fresh context for each row. Several rows use the id "first", and a
    // shared cache would serve the later ones without the translations they expect.
    auto sources = std::make_shared<FakeKeyboardInputSources>();
    sources->keyboard = row.keyboard;
    sources->keyboard_layout = row.keyboard_layout;
    sources->ascii_capable_layout = row.ascii;
    auto context = context_over(sources);
    EXPECT_EQ(mi::char_to_keycode(context, row.c), row.expected) << row.name;
    EXPECT_EQ(sources->queries(), row.queries) << row.name;
    EXPECT_EQ(sources->calls().size(), row.translations) << row.name;
    EXPECT_EQ(sources->live_sources(), 0) << row.name << ": every source is released";
  }
}

TEST(CharToKeycode, SecondLookupOnTheSameSourceTranslatesNothing) {
  auto sources = std::make_shared<FakeKeyboardInputSources>();
  sources->keyboard = {.layout = layout_typing({{20, u"a"}, {21, u"b"}}), .id = "one"};
  auto context = context_over(sources);
  EXPECT_EQ(mi::char_to_keycode(context, U'a'), 20);
  EXPECT_EQ(mi::char_to_keycode(context, U'b'), 21);
  // c is not in the keymap. The table gives 8, and the miss does not cause the keymap to be built
  // again.
  EXPECT_EQ(mi::char_to_keycode(context, U'c'), 8);
  EXPECT_EQ(sources->calls().size(), 128u);
  // The keyboard source is still asked once per lookup, three times here, since its id is needed
  // to find the cached keymap. Only the 128 translations are saved.
  EXPECT_EQ(sources->queries()[0], 3);
}

TEST(BuildLayoutKeymap, WalksEveryCodeOnceWithTheLayoutsArguments) {
  FakeKeyboardInputSources sources;
  // Set so that the loop below can see this very value arrive in each translation.
  sources.kbd_type = 43;
  FakeKeyboardLayout layout;
  zlog::Capture capture;
  (void)mi::build_layout_keymap("com.example.layout", layout, sources);
  auto calls = sources.calls();
  ASSERT_EQ(calls.size(), 128u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The position in the list equals the key code, which proves the order as well as the range of
    // 0 to 127. The order matters because dead-key state passes from one code to the next.
    EXPECT_EQ(calls[i].key_code, i);
    EXPECT_EQ(calls[i].layout, &layout);
    EXPECT_EQ(calls[i].action, sys::KeyAction::Display);
    EXPECT_EQ(calls[i].modifier_state, 0u);
    EXPECT_EQ(calls[i].keyboard_type, 43u);
    EXPECT_EQ(calls[i].options, 0x80000000u);
    // Room for four UTF-16 units, enough for a character that needs a surrogate pair.
    EXPECT_EQ(calls[i].max_length, 4u);
  }
  EXPECT_EQ(capture.messages("inpulo::macos::macos_impl"),
            std::vector<std::string>{"Create keyboard map for com.example.layout"});
}

TEST(BuildLayoutKeymap, WhatEachTranslationContributes) {
  FakeKeyboardInputSources sources;
  FakeKeyboardLayout layout;
  // Each entry is what one code types on its own. The x at 3 is overwritten by the x at 9. At 13
  // the valid q is lost too, because a lone surrogate anywhere spoils the whole text of that code.
  layout.keys = {
      {3, u"x"},
      {9, u"x"},            // the highest code wins
      {10, u"\U0001F600"},  // a surrogate pair is one character
      {11, u"ab"},          // only the first character counts
      {12, u"\xD800"},
      {13, u"q\xDC00"},                // lone surrogates: nothing
      {14, u""},                       // empty: nothing
      {15, std::u16string(1, u'\0')},  // a NUL is a character
      {16, u"é"},
      {21, u"e"},
      {30, u"e"},
  };
  // Code 20 is a dead key that leaves the state 7, and state 7 followed by code 21 gives ê. So 21
  // is entered for ê and not for e, which is found at 30, where no state is pending.
  layout.dead_keys = {{20, 7}};
  layout.composed = {{{7, 21}, u"ê"}};
  auto keymap = mi::build_layout_keymap("fake", layout, sources);
  const mi::Keymap expected = {{U'x', 9},  {U'\U0001F600', 10}, {U'a', 11}, {U'\0', 15},
                               {U'é', 16}, {U'ê', 21},          {U'e', 30}};
  // The whole map is compared, so an entry for 12, 13, 14 or the dead key at 20 would fail here
  // just as a missing one would.
  EXPECT_EQ(keymap, expected);
  // The dead-key state reaches the next code's translation, and is cleared.
  auto calls = sources.calls();
  // The state recorded is the one each call receives: code 20 starts with none, 21 gets the 7 that
  // 20 left, and 22 starts with none again because 21 has used it up.
  EXPECT_EQ(calls[20].dead_key_state, 0u);
  EXPECT_EQ(calls[21].dead_key_state, 7u);
  EXPECT_EQ(calls[22].dead_key_state, 0u);
}

}  // namespace
