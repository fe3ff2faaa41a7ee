// The filled update script: what the filler refuses, where each value goes,
// the layout of the text, and that the shells and shellcheck accept it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "src/platform/macos/update_script.hpp"
#include "src/resources.hpp"
#include "tests/support/temp_dir.hpp"

namespace macos = libquillmar::platform::macos;

namespace {

// Stands in the script as the words "501 502".
const std::vector<std::uint32_t> TWO_USERS{501, 502};

// A set that passes validation. Tests spoil one field of a fresh copy, so a refusal can come from
// that field alone.
macos::UpdateScriptParams valid_params() {
  return macos::derive_update_script_params("Quillmar", "/tmp/.quillmarupdate-root-Ab12Cd", TWO_USERS);
}

// A missing resource records a failure and gives empty text, as a function that returns a value
// cannot use a fatal assertion.
std::string template_text() {
  auto text = libquillmar::resources::find(macos::UPDATE_SCRIPT_TEMPLATE);
  EXPECT_TRUE(text.has_value());
  return text ? std::string(*text) : std::string();
}

// Counts matches that do not overlap, by jumping past each one. The needle must not be empty, or
// the position would never advance.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// The status is the raw wait status of pclose, not the exit code: an exit code of 1 usually reads
// as 256. Zero still means a normal exit with code 0, and -1 means that the command could not be
// started.
struct CommandResult {
  int status;
  std::string output;
};

// Runs the command through the shell with its error stream joined to the output, so that a
// checker's complaints show up in the failure message. The output is read to its end before
// pclose, so a child with much to say cannot block on a full pipe while it is being waited for.
CommandResult run(const std::string& command) {
  CommandResult r{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  r.status = pclose(pipe);
  return r;
}

}  // namespace

TEST(UpdateScriptParams, DerivesTheInstalledPathsAndLabels) {
  auto p = macos::derive_update_script_params("My-App_2.0", "/tmp/.quillmarupdate-root-zZ09aQ", TWO_USERS);
  EXPECT_EQ(p.agent_plist, "/Library/LaunchAgents/com.fenwold.My-App_2.0_server.plist");
  EXPECT_EQ(p.gui_uids, "501 502");
  EXPECT_EQ(p.agent_label, "com.fenwold.My-App_2.0_server");
  EXPECT_EQ(p.daemon_label, "com.fenwold.My-App_2.0_service");
  EXPECT_EQ(p.daemon_plist, "/Library/LaunchDaemons/com.fenwold.My-App_2.0_service.plist");
  EXPECT_EQ(p.app_path, "/Applications/My-App_2.0.app");
  EXPECT_EQ(p.daemon_plist_backup, "/tmp/.quillmarupdate-root-zZ09aQ/daemon_plist.bak");
  EXPECT_EQ(p.agent_plist_backup, "/tmp/.quillmarupdate-root-zZ09aQ/agent_plist.bak");
  EXPECT_EQ(p.staged_app, "/tmp/.quillmarupdate-root-zZ09aQ/My-App_2.0.app");
  // Ties the two functions together: what the derivation builds, the validation must accept.
  EXPECT_TRUE(macos::validate_update_script_params(p).has_value());
}

TEST(UpdateScriptParams, AcceptsEdgeValues) {
  // The limits of what is allowed: user id 0, the largest 32-bit id 4294967295, a one-letter name,
  // and dots inside a name, even two in a row. A dot at the start is refused in the next test.
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases{
      {"Quillmar", {0}},
      {"a", {4294967295u}},
      {"A.b-c_9", {0, 501, 502}},
      {"x..y", {501}},
  };
  for (const auto& [name, uids] : cases) {
    auto p = macos::derive_update_script_params(name, "/tmp/.quillmarupdate-root-000000", uids);
    auto ok = macos::validate_update_script_params(p);
    EXPECT_TRUE(ok.has_value()) << name << ": " << (ok ? "" : ok.error().message);
  }
}

TEST(UpdateScriptParams, RefusesUnsafeApplicationNames) {
  // The names break different rules: empty, a leading dash that a command could take for an
  // option, a leading dot, a blank or slash that would change a path, shell characters, a line
  // break, and a letter outside ASCII.
  for (const std::string name : {"", "-rf", ".", "..", ".hidden", "My App", "a/b", "a;b", "$(id)", "a\"b",
                                 "Qu\xc3\xafllmar", "a\nb", "a*", "a'b", "a`b"}) {
    auto p = macos::derive_update_script_params(name, "/tmp/.quillmarupdate-root-Ab12Cd", TWO_USERS);
    auto ok = macos::validate_update_script_params(p);
    ASSERT_FALSE(ok.has_value()) << "accepted " << name;
    // The paths derived from a bad name are odd as well, yet the message must name app_name, the
    // value at the root of the trouble.
    EXPECT_EQ(ok.error().message, "[root-update] refusing update script parameter app_name");
    // Rendering must refuse on its own, so a caller that skips validation still gets no script.
    EXPECT_FALSE(macos::render_update_script(p).has_value());
  }
}

TEST(UpdateScriptParams, RefusesTempDirsNotOfTheMktempForm) {
  // The accepted form is the fixed prefix under /tmp followed by exactly six letters or digits.
  // The first two entries have five and seven; others put a slash, dot or blank among the six, add
  // a character at either end, or use another prefix.
  for (const std::string dir :
       {"/tmp/.quillmarupdate-root-Ab12C", "/tmp/.quillmarupdate-root-Ab12Cde", "/tmp/.quillmarupdate-root-Ab/2Cd",
        "/tmp/.quillmarupdate-root-Ab.2Cd", "/tmp/.quillmarupdate-root-Ab12Cd/", "/tmp/.quillmarupdate-root-Ab12Cd\n",
        " /tmp/.quillmarupdate-root-Ab12Cd", "/var/tmp/.quillmarupdate-root-Ab12Cd", "/tmp/.quillmardownload-Ab12Cd",
        "/tmp/.quillmarupdate-root-Ab 2Cd", ""}) {
    auto p = macos::derive_update_script_params("Quillmar", dir, TWO_USERS);
    auto ok = macos::validate_update_script_params(p);
    ASSERT_FALSE(ok.has_value()) << "accepted [" << dir << "]";
    EXPECT_EQ(ok.error().message, "[root-update] refusing update script parameter temp_dir");
  }
}

TEST(UpdateScriptParams, RefusesUidListsThatAreNotDecimalWordsSeparatedByOneBlank) {
  // Numbers must be in their shortest form, so 0501 and 00 are refused although 0 alone is valid.
  // 4294967296 is one more than a 32-bit id can hold.
  for (const std::string uids : {"", " 501", "501 ", "501  502", "501,502", "501\t502", "-1", "+501", "0501", "00",
                                 "4294967296", "99999999999", "5a", "501;id", "$uid"}) {
    auto p = valid_params();
    // Set directly, because the derivation takes numbers and could not produce these texts.
    p.gui_uids = uids;
    auto ok = macos::validate_update_script_params(p);
    ASSERT_FALSE(ok.has_value()) << "accepted [" << uids << "]";
    EXPECT_EQ(ok.error().message, "[root-update] refusing update script parameter gui_uids");
  }
}

TEST(UpdateScriptParams, RefusesEveryPathOrLabelThatIsNotTheDerivedOne) {
  using P = macos::UpdateScriptParams;
  // Pairs each field with the name that its error message must carry. A new derived field needs a
  // row here to be covered.
  const std::vector<std::pair<std::string, std::string P::*>> fields{
      {"agent_plist", &P::agent_plist},
      {"agent_label", &P::agent_label},
      {"daemon_label", &P::daemon_label},
      {"daemon_plist", &P::daemon_plist},
      {"app_path", &P::app_path},
      {"daemon_plist_backup", &P::daemon_plist_backup},
      {"agent_plist_backup", &P::agent_plist_backup},
      {"staged_app", &P::staged_app},
  };
  // These values are well formed but belong to another application and temp dir. Refusing them
  // shows that fields are compared with the derived values and not merely checked for shape.
  const auto other = macos::derive_update_script_params("Other", "/tmp/.quillmarupdate-root-Zz99Zz", TWO_USERS);
  for (const auto& [name, member] : fields) {
    for (const std::string& bad :
         {other.*member, valid_params().*member + " ", valid_params().*member + "/x", std::string()}) {
      auto p = valid_params();
      p.*member = bad;
      auto ok = macos::validate_update_script_params(p);
      ASSERT_FALSE(ok.has_value()) << name << " accepted [" << bad << "]";
      EXPECT_EQ(ok.error().message, "[root-update] refusing update script parameter " + name);
    }
  }
}

TEST(UpdateScriptTemplate, FillerRefusesUnknownAndUnclosedPlaceholders) {
  auto unknown = macos::fill_update_script("echo {{app_name}} {{home}}\n", valid_params());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "[root-update] update script template has an unknown placeholder home");
  EXPECT_FALSE(macos::fill_update_script("echo {{app_name\n", valid_params()).has_value());
  // Placeholders that touch are filled one after the other with nothing put between them. The
  // blank in the result comes from the uid list itself.
  EXPECT_EQ(macos::fill_update_script("a {{app_name}}{{gui_uids}} b", valid_params()).value(), "a Quillmar501 502 b");
}

// Insertion points per value in the template: the base counts of the script's
// design plus what the safety rules add or take away, each change named.
TEST(UpdateScriptTemplate, EachValueIsInsertedWhereTheDesignPutsIt) {
  // The count is signed because a row can lose insertions: app_path starts at 33 and changes by 2
  // - 13 = -11, which leaves 22. The reason is printed when the count does not match.
  struct Row {
    std::string field;
    std::size_t base;
    long added;
    const char* why_added;
  };
  const std::vector<Row> rows{
      {"agent_plist", 8, 0, ""},
      {"gui_uids", 9, 1, "loop recording each agent socket's inode before the agents stop"},
      {"agent_label", 12, 0, ""},
      {"app_name", 21, 2, "agent and daemon socket paths whose inodes are recorded before the stops"},
      {"daemon_label", 5, 0, ""},
      {"daemon_plist", 6, 0, ""},
      {"temp_dir", 29, 3,
       "the abort line of the check after hardening; the two reference files touched when the sockets are "
       "recorded, against which a socket's change time is tested"},
      {"app_path", 33, 2 - 13,
       "+2: the .bak must not exist (neither file, directory nor link) right before the move; -13: the hardening "
       "works on the copy in the temp dir, before the move, named by the script's own variable"},
      {"daemon_plist_backup", 1, 0, ""},
      {"agent_plist_backup", 1, 0, ""},
      {"staged_app", 1, 0, ""},
  };
  const std::string text = template_text();
  std::size_t total = 0;
  for (const auto& row : rows) {
    const auto expected = static_cast<std::size_t>(static_cast<long>(row.base) + row.added);
    EXPECT_EQ(count_of(text, "{{" + row.field + "}}"), expected) << row.field << " " << row.why_added;
    total += expected;
  }
  // Each row checks its own name; this check catches the rest. An opening brace pair that belongs
  // to no row makes the count exceed the sum, which is 121.
  EXPECT_EQ(count_of(text, "{{"), total);
  // The design's 126, with 8 named additions and 13 taken away.
  EXPECT_EQ(total, 126u + 8u - 13u);
  // Every insertion but the uid list stands inside double quotes; the uid
  // list is meant to be split into words.
  std::regex placeholder(R"(\{\{(\w+)\}\})");
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // On a last line without a line break, end is npos and the length is huge; substr cuts it to
    // what is left.
    std::string line = text.substr(start, end - start);
    ++line_no;
    start = end == std::string::npos ? text.size() : end + 1;
    for (std::sregex_iterator it(line.begin(), line.end(), placeholder), last; it != last; ++it) {
      // An odd number of double quotes before the insertion means that a quoted string is open at
      // that point. In rm -rf "{{temp_dir}}" there is one, so it is inside. The count starts
      // afresh on each line.
      std::size_t quotes_before = count_of(line.substr(0, static_cast<std::size_t>(it->position())), "\"");
      if ((*it)[1] == "gui_uids") {
        // An even count means outside quotes, where the shell splits the list into words. Inside
        // quotes the loop would run once with "501 502" as a single value.
        EXPECT_TRUE(line.find("for ") != std::string::npos && quotes_before % 2 == 0)
            << "line " << line_no << ": " << line;
      } else {
        EXPECT_EQ(quotes_before % 2, 1u) << "unquoted insertion on line " << line_no << ": " << line;
      }
    }
  }
}

TEST(UpdateScriptTemplate, RenderReplacesEveryPlaceholderByItsValue) {
  const auto p = valid_params();
  auto rendered = macos::render_update_script(p);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message;
  // None of the values holds braces, so any that are left would come from a placeholder that was
  // not filled.
  EXPECT_EQ(rendered->find("{{"), std::string::npos);
  EXPECT_EQ(rendered->find("}}"), std::string::npos);
  std::string expected = template_text();
  const std::vector<std::pair<std::string, std::string>> values{
      {"agent_plist", p.agent_plist},
      {"gui_uids", p.gui_uids},
      {"agent_label", p.agent_label},
      {"app_name", p.app_name},
      {"daemon_label", p.daemon_label},
      {"daemon_plist", p.daemon_plist},
      {"temp_dir", p.temp_dir},
      {"app_path", p.app_path},
      {"daemon_plist_backup", p.daemon_plist_backup},
      {"agent_plist_backup", p.agent_plist_backup},
      {"staged_app", p.staged_app},
  };
  for (const auto& [name, value] : values) {
    const std::string key = "{{" + name + "}}";
    // The expected text is built here by plain replacement, apart from the filler under test. The
    // search resumes after the inserted value, so inserted text is not scanned again.
    for (auto pos = expected.find(key); pos != std::string::npos; pos = expected.find(key, pos + value.size())) {
      expected.replace(pos, key.size(), value);
    }
  }
  EXPECT_EQ(*rendered, expected);
  // Values that only the derived ones reach: each backup and the staged app
  // stand once in the text.
  EXPECT_EQ(count_of(*rendered, p.daemon_plist_backup), 1u);
  EXPECT_EQ(count_of(*rendered, p.agent_plist_backup), 1u);
  // The closing quote in the needle keeps longer paths that begin with the same text out of the
  // count.
  EXPECT_EQ(count_of(*rendered, p.staged_app + "\""), 1u);
}

TEST(UpdateScriptTemplate, LayoutIsShebangStateFunctionsInOrderTrapThenBody) {
  const std::string text = template_text();
  // The shebang works only as the very first bytes of the file.
  ASSERT_TRUE(text.starts_with("#!/bin/sh\n"));
  // The full list of functions in the order of the template. Adding, renaming or moving one there
  // means changing this list too.
  const std::vector<std::string> order{"bootstrap_agent",
                                       "bootstrap_agents",
                                       "loginwindow_asid",
                                       "bootout_agents",
                                       "find_agent_pid",
                                       "launchd_agent_pid",
                                       "agent_pid_for_uid",
                                       "agent_process_matches",
                                       "capture_stopping_agent_pids",
                                       "terminate_agent_processes",
                                       "terminate_user_bundle_processes",
                                       "user_bundle_processes_absent",
                                       "stop_user_bundle_processes",
                                       "agent_jobs_absent",
                                       "captured_agent_pids_gone",
                                       "agents_stopped",
                                       "stop_agents",
                                       "capture_agent_snapshot",
                                       "agent_snapshot_stable",
                                       "agent_ready",
                                       "daemon_snapshot_stable",
                                       "daemon_ready",
                                       "capture_stopping_daemon_pid",
                                       "daemon_stopped",
                                       "stop_daemon",
                                       "write_new_plists",
                                       "restore_old_bundle",
                                       "rollback_transaction"};
  // Matches definitions that start a line, so calls and indented text are left out. The name is
  // the second group, as the first takes the line start.
  std::regex def(R"((^|\n)([a-z_]+)\(\) \{)");
  std::vector<std::string> found;
  std::size_t last_function = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), def), end; it != end; ++it) {
    found.push_back((*it)[2]);
    last_function = static_cast<std::size_t>(it->position());
  }
  EXPECT_EQ(found, order);
  // Both flags must be set before any function is defined, and so before the trap can run the
  // rollback that follows them in the script.
  const auto state = text.find("\nrollback_done=0\nbundle_swapped=0\n");
  ASSERT_NE(state, std::string::npos);
  EXPECT_LT(state, text.find("bootstrap_agent() {"));
  EXPECT_EQ(count_of(text, "\ntrap "), 1u);
  // There must be one trap, set after the last definition, so the rollback and the functions
  // before it exist by the time an exit can trigger it.
  const auto trap = text.find("\ntrap rollback_transaction EXIT\n");
  ASSERT_NE(trap, std::string::npos);
  EXPECT_GT(trap, last_function);
  // Nothing of the body stands between the last function and the trap.
  const std::string between = text.substr(text.rfind("\n}\n", trap), trap - text.rfind("\n}\n", trap));
  // The slice runs from the last closing brace up to the line break before the trap. It equals
  // these three characters when a single blank line separates the two; any command in between
  // would make it longer.
  EXPECT_EQ(between, "\n}\n");
  // The last command removes the root temp dir.
  EXPECT_TRUE(text.ends_with("\nrm -rf \"{{temp_dir}}\"\n"));
}

TEST(UpdateScriptTemplate, RenderedScriptPassesBashDashAndShellcheck) {
  test_support::TempDir dir;
  // One user and two users give the loops over the uid list a single word and several.
  for (const std::vector<std::uint32_t>& uids : {std::vector<std::uint32_t>{0}, TWO_USERS}) {
    auto p = macos::derive_update_script_params("My-App_2.0", "/tmp/.quillmarupdate-root-Ab12Cd", uids);
    auto rendered = macos::render_update_script(p);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().message;
    const auto path = dir / "quillmar_update.sh";
    test_support::write_file(path, *rendered);
    // With -n the shells parse the script without running it, so nothing is stopped or removed on
    // the test machine. A checker that is not installed makes the shell return a nonzero status,
    // and the test fails.
    for (const std::string checker : {"bash -n", "dash -n", "shellcheck -s sh"}) {
      auto r = run(checker + " " + path.string());
      EXPECT_EQ(r.status, 0) << checker << ":\n" << r.output;
    }
  }
}
