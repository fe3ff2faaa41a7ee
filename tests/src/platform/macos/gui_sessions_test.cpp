/*
 * Checks how a uid is parsed from text and how the list of GUI session uids is built from who, id,
 * launchctl and the console owner. find() turns a Machine into fake process answers and a console
 * callback, runs GuiSessionFinder over them and returns a Run with the uids, the recorded calls
 * and the options the callback received. launchctl decides whether a uid has a gui domain, except
 * that a console owned by 0 counts without asking, and a lookup that finds nobody yields {0}.
 */
#include "src/platform/macos/gui_sessions.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

using libquillmar::platform::macos::GuiSessionFinder;
using libquillmar::platform::macos::parse_uid;
using sys::FakeProcessRunner;
using sys::ProcessRequest;

// The whole text must match. "007" is decimal 7, and 4294967296 is refused rather than wrapped to
// 0. Blanks are refused too, so padded text has to be trimmed before it gets here.
TEST(ParseUid, OptionalPlusThenDigitsWithinThirtyTwoBits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"0", 0u},
      {"501", 501u},
      {"+501", 501u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 501", std::nullopt},
      {"501\n", std::nullopt},
      {"50 1", std::nullopt},
      {"0x1f", std::nullopt},
      {"\xd9\xa1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uid(c.text), c.expected) << "[" << c.text << "]";
}

namespace {

// The tables fill this by position, so the field order is part of every row.
struct Machine {
  std::optional<std::string> who;                // none: /usr/bin/who cannot be started
  std::map<std::string, std::string> id_output;  // login name -> what id prints (missing: cannot start)
  std::set<std::uint32_t> gui_domains;           // uids whose launchctl print succeeds
  std::string console;                           // console_owner("-n")
};

struct Run {
  std::vector<std::uint32_t> uids;
  std::vector<ProcessRequest> calls;
  std::vector<std::string> console_options;
};

Run find(const Machine& m) {
  FakeProcessRunner fake;
  if (m.who)
    fake.on("/usr/bin/who", {}, FakeProcessRunner::exits(0, *m.who));
  else
    fake.on("/usr/bin/who", {}, FakeProcessRunner::cannot_start("/usr/bin/who: No such file or directory"));
  fake.on_call([&](const ProcessRequest& r) -> std::optional<FakeProcessRunner::Result> {
    // The size test comes before the indexing, and the exact shape matters: an id call without
    // "--" gets no answer from this handler.
    if (r.program == "/usr/bin/id" && r.args.size() == 3 && r.args[0] == "-u" && r.args[1] == "--") {
      auto it = m.id_output.find(r.args[2]);
      if (it == m.id_output.end()) return FakeProcessRunner::cannot_start("no id");
      // id's exit status is not looked at, only what it printed.
      return FakeProcessRunner::exits(1, it->second);
    }
    if (r.program == "/bin/launchctl" && r.args.size() == 2 && r.args[0] == "print" && r.args[1].starts_with("gui/")) {
      // Drops the four characters of "gui/", so "gui/501" is looked up as 501.
      auto uid = parse_uid(r.args[1].substr(4));
      return FakeProcessRunner::exits(uid && m.gui_domains.count(*uid) ? 0 : 113);
    }
    return std::nullopt;
  });
  Run run;
  GuiSessionFinder finder(fake, [&](std::string_view option) {
    // Copied into a string because the view need not outlive the callback.
    run.console_options.emplace_back(option);
    return m.console;
  });
  run.uids = finder.gui_session_uids();
  run.calls = fake.calls();
  return run;
}

std::vector<std::string> id_names(const Run& run) {
  std::vector<std::string> names;
  for (const auto& c : run.calls) {
    if (c.program == "/usr/bin/id") names.push_back(c.args.at(2));
  }
  return names;
}

using Uids = std::vector<std::uint32_t>;

}  // namespace

// In the id row, "  601 \n" is trimmed to 601 and "+603" parses, while "-602", "", "+" and
// 4294967296 drop their lines. 4294967295 has a domain there, so clamping the overflow would show
// up as an extra uid. The console owner, in contrast, is parsed untrimmed.
TEST(GuiSessionUids, TableOfMachines) {
  struct Case {
    const char* name;
    Machine machine;
    Uids expected;
  } cases[] = {
      {"nobody logged in, console owned by root", {"", {}, {}, "0"}, {0}},
      {"one graphical user",
       {"amy console Dec 21 09:00\namy ttys000 Dec 21 09:05\n", {{"amy", "501\n"}}, {501}, "501"},
       {501}},
      {"two users come out ascending",
       {"zed console x\namy ttys001 y\n", {{"zed", "502"}, {"amy", "501"}}, {501, 502}, "502"},
       {501, 502}},
      {"a user without a gui domain is left out", {"bob ttys002 x\n", {{"bob", "503\n"}}, {}, "0"}, {0}},
      {"nothing found at all still gives the login window", {"bob ttys002 x\n", {{"bob", "503\n"}}, {}, ""}, {0}},
      {"console user with a gui domain, who silent", {"", {}, {504}, "504"}, {504}},
      {"console user without a gui domain", {"", {}, {}, "505"}, {0}},
      {"console owner is not trimmed", {"", {}, {506}, " 506"}, {0}},
      {"console owner with a newline does not parse", {"", {}, {506}, "506\n"}, {0}},
      {"console owner with a plus parses", {"", {}, {506}, "+506"}, {506}},
      {"who cannot start, console still asked", {std::nullopt, {}, {507}, "507"}, {507}},
      {"id output trimmed and checked",
       {"a x\nb x\nc x\nd x\ne x\nf x\n",
        {{"a", "  601 \n"}, {"b", "-602"}, {"c", ""}, {"d", "+"}, {"e", "4294967296"}, {"f", "+603"}},
        {601, 602, 603, 4294967295u},
        ""},
       {601, 603}},
      {"id that cannot start skips the line", {"ghost x\namy x\n", {{"amy", "501"}}, {501}, ""}, {501}},
      {"crlf lines and blank lines",
       {"amy console\r\n\r\n   \n\tbob ttys\r\n", {{"amy", "501"}, {"bob", "502"}}, {501, 502}, ""},
       {501, 502}},
      {"root on the console beside a user", {"amy console\n", {{"amy", "501"}}, {501}, "0"}, {0, 501}},
  };
  for (const auto& c : cases) {
    auto run = find(c.machine);
    EXPECT_EQ(run.uids, c.expected) << c.name;
    // The console is asked exactly once per lookup, even when who cannot start.
    EXPECT_EQ(run.console_options, std::vector<std::string>{"-n"}) << c.name;
  }
}

TEST(GuiSessionUids, LoginNamesArePassedAfterEndOfOptions) {
  // A name that looks like an option must reach id as an operand.
  Machine m{"-G x\n--help y\n\xff\xfe z\n", {{"-G", "501"}, {"--help", "502"}}, {501, 502}, ""};
  auto run = find(m);
  // The third name has no entry in id_output, so its id call cannot start and adds no uid, yet the
  // call is still recorded.
  EXPECT_EQ(run.uids, (Uids{501, 502}));
  // Invalid UTF-8 in who's output is replaced, never passed on raw.
  EXPECT_EQ(id_names(run), (std::vector<std::string>{"-G", "--help", "\xef\xbf\xbd\xef\xbf\xbd"}));
  for (const auto& c : run.calls) {
    if (c.program == "/usr/bin/id") {
      EXPECT_EQ(c.args.at(0), "-u");
      EXPECT_EQ(c.args.at(1), "--");
    }
  }
}

// With who silent there is no id call, so uid 510 on the console costs exactly two calls: who,
// then launchctl.
TEST(GuiSessionUids, RootConsoleNeedsNoLaunchctlCheck) {
  auto run = find({"", {}, {}, "0"});
  for (const auto& c : run.calls) EXPECT_NE(c.program, "/bin/launchctl");
  auto user = find({"", {}, {510}, "510"});
  ASSERT_EQ(user.calls.size(), 2u);
  EXPECT_EQ(user.calls[1].program, "/bin/launchctl");
  EXPECT_EQ(user.calls[1].args, (std::vector<std::string>{"print", "gui/510"}));
}
