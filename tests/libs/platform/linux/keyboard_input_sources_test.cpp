// Input sources and key translation over libxkbcommon and Debian's xkb-data
// layouts and compose table, and the reading of the keyboard configuration.
#include <gtest/gtest.h>

#include <memory>

#include "libs/platform/keyboard_input_sources.hpp"

namespace {

using sys::KeyAction;
using sys::XkbInputSources;
using sys::XkbLayoutNames;

std::unique_ptr<XkbInputSources> sources_for(XkbLayoutNames names) {
  return std::make_unique<XkbInputSources>(XkbInputSources::Settings{.current_names = [names] { return names; }});
}

// Types a sequence of codes with one dead-key state, as a typist would.
struct Typist {
  XkbInputSources& sources;
  std::shared_ptr<const sys::KeyboardLayoutData> layout;
  std::uint32_t dead = 0;
  std::uint32_t options = 0;

  sys::KeyTranslation type(std::uint16_t code, std::uint32_t modifiers = 0, std::size_t max = 4,
                           KeyAction action = KeyAction::Down) {
    return sources.translate(*layout, code, action, modifiers, sources.keyboard_type(), options, dead, max);
  }
};

#define REQUIRE_SOURCE(src)            \
  if (!(src) || !(src)->layout_data()) \
  GTEST_SKIP() << "xkb layout not compiled: are xkb-data and libxkbcommon installed?"

TEST(KeyboardConfiguration, ReadsTheFirstLayoutOfTheSystemFile) {
  struct Row {
    const char* text;
    XkbLayoutNames names;
  };
  const Row rows[] = {
      {"# KEYBOARD CONFIGURATION FILE\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"fr\"\nXKBVARIANT=\"\"\nXKBOPTIONS=\"\"\n"
       "BACKSPACE=\"guess\"\n",
       {.model = "pc105", .layout = "fr"}},
      {"XKBLAYOUT=de,us\nXKBVARIANT='nodeadkeys,intl'\nXKBOPTIONS=\"grp:alt_shift_toggle,compose:ralt\"\n",
       {.layout = "de", .variant = "nodeadkeys", .options = "grp:alt_shift_toggle,compose:ralt"}},
      {"  XKBLAYOUT = \"us\" \r\n  XKBVARIANT=\"intl\"\n", {.layout = "us", .variant = "intl"}},
      {"", {.layout = "us"}},
      // A variant without its layout means nothing.
      {"XKBVARIANT=\"dvorak\"\n", {.layout = "us"}},
      {"#XKBLAYOUT=\"fr\"\nnot a setting\n", {.layout = "us"}},
  };
  for (const auto& row : rows) EXPECT_EQ(sys::parse_keyboard_configuration(row.text), row.names) << row.text;
}

TEST(XkbInputSources, TheThreeCurrentSourcesAndTheirIds) {
  auto fr = sources_for({.layout = "fr"});
  auto keyboard = fr->current_keyboard();
  REQUIRE_SOURCE(keyboard);
  EXPECT_EQ(keyboard->source_id(255), "xkb:fr");
  EXPECT_EQ(fr->current_keyboard_layout()->source_id(255), "xkb:fr");
  EXPECT_EQ(fr->current_ascii_capable_keyboard_layout()->source_id(255), "xkb:fr");
  EXPECT_FALSE(keyboard->layout_data()->bytes().empty());
  // The C-string conversion needs room for the id and its terminating zero.
  EXPECT_EQ(keyboard->source_id(6), std::nullopt);
  EXPECT_EQ(keyboard->source_id(7), "xkb:fr");

  auto ru = sources_for({.layout = "ru"});
  EXPECT_EQ(ru->current_keyboard()->source_id(255), "xkb:ru");
  EXPECT_EQ(ru->current_ascii_capable_keyboard_layout()->source_id(255), "xkb:us");

  EXPECT_EQ(sources_for({.layout = "de", .variant = "nodeadkeys", .options = "compose:ralt"})
                ->current_keyboard()
                ->source_id(255),
            "xkb:de(nodeadkeys):compose:ralt");

  auto unknown = sources_for({.layout = "no-such-layout"});
  EXPECT_FALSE(unknown->current_keyboard());
  EXPECT_FALSE(unknown->current_keyboard_layout());
  EXPECT_EQ(unknown->current_ascii_capable_keyboard_layout()->source_id(255), "xkb:us");
}

TEST(XkbInputSources, DeadKeysComposeWithTheNextKey) {
  auto fr = sources_for({.layout = "fr"});
  auto source = fr->current_keyboard();
  REQUIRE_SOURCE(source);
  Typist t{*fr, source->layout_data()};
  // Code 33 is the dead circumflex on AZERTY; 14 is e, 49 the space bar.
  auto first = t.type(33);
  EXPECT_EQ(first.status, sys::KEY_TRANSLATE_OK);
  EXPECT_EQ(first.units, u"");
  EXPECT_NE(t.dead, 0u);
  EXPECT_EQ(t.type(14).units, u"ê");
  EXPECT_EQ(t.dead, 0u);

  EXPECT_EQ(t.type(33).units, u"");
  EXPECT_EQ(t.type(49).units, u"^");

  // A modifier key leaves the dead key waiting.
  EXPECT_EQ(t.type(33).units, u"");
  EXPECT_EQ(t.type(56).units, u"");
  EXPECT_NE(t.dead, 0u);
  EXPECT_EQ(t.type(14).units, u"ê");

  // A key the sequence does not go on with: the dead key's character, then its own.
  EXPECT_EQ(t.type(33).units, u"");
  EXPECT_EQ(t.type(7).units, u"^x");
  EXPECT_EQ(t.dead, 0u);

  // Two dead keys that do not combine: the first is typed, the second waits.
  EXPECT_EQ(t.type(33).units, u"");
  EXPECT_EQ(t.type(33, sys::KEY_MODIFIER_SHIFT).units, u"^");
  EXPECT_NE(t.dead, 0u);
  EXPECT_EQ(t.type(14).units, u"ë");

  t.options = sys::KEY_TRANSLATE_NO_DEAD_KEYS;
  EXPECT_EQ(t.type(33).units, u"^");
  EXPECT_EQ(t.dead, 0u);
}

TEST(XkbInputSources, ModifiersActionsAndLimits) {
  auto de = sources_for({.layout = "de"});
  auto source = de->current_keyboard();
  REQUIRE_SOURCE(source);
  Typist t{*de, source->layout_data()};
  EXPECT_EQ(t.type(12).units, u"q");
  EXPECT_EQ(t.type(12, sys::KEY_MODIFIER_SHIFT).units, u"Q");
  EXPECT_EQ(t.type(12, sys::KEY_MODIFIER_OPTION).units, u"@");
  EXPECT_EQ(t.type(12, sys::KEY_MODIFIER_CAPS_LOCK).units, u"Q");
  EXPECT_EQ(t.type(18, sys::KEY_MODIFIER_SHIFT).units, u"!");
  // The keypad always types digits, as on a Mac keyboard.
  EXPECT_EQ(t.type(83).units, u"1");
  // Keys without text, and codes without a key.
  EXPECT_EQ(t.type(123).units, u"");
  EXPECT_EQ(t.type(52).units, u"");
  EXPECT_EQ(t.type(12, 0, 4, KeyAction::Up).units, u"");
  EXPECT_EQ(t.type(12, 0, 4, KeyAction::Display).units, u"q");

  EXPECT_EQ(t.type(128).status, sys::KEY_TRANSLATE_INVALID_ARGUMENT);
  EXPECT_EQ(t.type(12, 0, 0).status, sys::KEY_TRANSLATE_OUTPUT_TOO_LONG);
  EXPECT_EQ(t.type(12, 0, 0).units, u"");
  // Dead acute (24) then 9 (25): two units, too many for one.
  EXPECT_EQ(t.type(24).units, u"");
  auto two = t.type(25, 0, 1);
  EXPECT_EQ(two.status, sys::KEY_TRANSLATE_OUTPUT_TOO_LONG);
  EXPECT_EQ(t.type(24).units, u"");
  EXPECT_EQ(t.type(25).units, u"'9");

  // Layout data of another implementation is not ours to read.
  class Foreign final : public sys::KeyboardLayoutData {
    std::span<const std::uint8_t> bytes() const override { return {}; }
  } foreign;
  std::uint32_t dead = 0;
  EXPECT_EQ(de->translate(foreign, 12, KeyAction::Down, 0, 0, 0, dead, 4).status, sys::KEY_TRANSLATE_INVALID_ARGUMENT);
}

TEST(XkbInputSources, VirtualKeyCodesReachTheirPhysicalKeys) {
  // US-ANSI letters by virtual key code, from the keyboard's own labels.
  auto us = sources_for({.layout = "us"});
  auto source = us->current_keyboard();
  REQUIRE_SOURCE(source);
  Typist t{*us, source->layout_data()};
  const char16_t* letters = u"asdfhgzxcv";
  for (std::uint16_t code = 0; code < 10; ++code) {
    EXPECT_EQ(t.type(code).units, std::u16string(1, letters[code])) << code;
  }
  EXPECT_EQ(XkbInputSources::evdev_code(0), 30);     // KEY_A
  EXPECT_EQ(XkbInputSources::evdev_code(126), 103);  // KEY_UP
  EXPECT_EQ(XkbInputSources::evdev_code(127), 0);
  EXPECT_EQ(XkbInputSources::evdev_code(500), 0);
}

}  // namespace
