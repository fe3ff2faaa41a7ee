/*
 * Tests the set-up of the file logger inside temporary directories. LogFixture supplies an
 * environment with a fixed clock, a filter text and a list that gathers error reports.
 * install_file_logger builds a logger from it, makes it the global one and stores it in the
 * caller's slot. The tests then log through the global functions and compare the file's text. The
 * last test goes through init_log instead, which takes its settings from the process environment
 * and acts only once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "libs/platform/process_info.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/init_log.hpp"
#include "tests/libs/zeb_common/src/lib/log_test_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace zlog = zeb_common::log;
using test_support::read_file;
using test_support::TempDir;

namespace {

// Uninstalls whatever a test installed, so cases never leak into each other.
struct LoggerReset {
  ~LoggerReset() { zlog::set_logger(nullptr, zlog::Level::Off); }
};

// The reset member is declared last and so destroyed first: the logger is uninstalled while the
// directory, the clock and the report list still exist.
struct LogFixture {
  TempDir tmp;
  std::shared_ptr<log_test::FakeClock> clock = std::make_shared<log_test::FakeClock>(0);
  std::vector<std::string> reported;
  LoggerReset reset;

  zeb_common::LogInitEnv env(std::optional<std::string> filter) {
    // Freezes the time at the moment that line() expects, so whole log lines can be compared as
    // text.
    clock->set_local(2026, 12, 21, 12, 0, 0);
    zeb_common::LogInitEnv e;
    e.log_base = tmp / "Library/Logs/Quillmar";
    e.stem = "service";
    e.filter_env = std::move(filter);
    e.clock = clock;
    // Captures this, so the fixture must stay in place for as long as the callback may be called.
    e.report_error = [this](std::string_view line) { reported.emplace_back(line); };
    return e;
  }
  // The first "service" is the logger's name, used as a directory; the second is the file stem
  // from env().
  fs::path current() const { return tmp / "Library/Logs/Quillmar/service/service_rCURRENT.log"; }
};

std::string line(const char* level, const char* target, const char* message) {
  return std::string("2026-12-21 12:00:00.000000 +0000 ") + level + " [" + target + "] " + message + "\n";
}

TEST(InitLog, InstallsTheFileLoggerWithTheFilterAndFillsTheSlot) {
  const std::string info = line("INFO", "zeb_common::config", "info line");
  const std::string debug = line("DEBUG", "zeb_common::config", "debug line");
  const std::string trace = line("TRACE", "libquillmar::ipc", "trace line");
  const std::string curl_warn = line("WARN", "curl", "curl line");
  // A filter that names only zeb_common leaves the other targets off. In the fourth case one bad
  // level discards the whole text, including the valid "trace", otherwise the trace line would
  // appear. The message "curl info" is expected nowhere: the pattern in the second case rejects
  // its ending, and the default filter is stricter for curl.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::string("zeb_common=info"), info},
      // Everything enabled, but only messages ending in "line" pass.
      {std::string("trace/line$"), info + debug + trace + curl_warn},
      // Unset, or invalid anywhere: the default filter (debug, third-party quieter).
      {std::nullopt, info + debug + curl_warn},
      {std::string("trace,zeb_common=loud"), info + debug + curl_warn},
      // Set and empty: the file exists, nothing goes in.
      {std::string(""), ""},
  };
  for (const auto& [filter_env, expected] : cases) {
    std::string label = filter_env ? *filter_env : "<unset>";
    // A new fixture for each case gives an empty directory, and its end uninstalls the logger
    // before the next case.
    LogFixture s;
    zeb_common::LogHandle slot;
    ASSERT_TRUE(zeb_common::install_file_logger("service", s.env(filter_env), slot)) << label;
    ASSERT_TRUE(slot);
    EXPECT_EQ(zlog::current_logger(), slot);
    zlog::info("zeb_common::config", "info line");
    zlog::debug("zeb_common::config", "debug line");
    zlog::trace("libquillmar::ipc", "trace line");
    zlog::info("curl", "curl info");
    zlog::warn("curl", "curl line");
    // The file is created during installation, so it exists even when the filter lets nothing
    // through.
    EXPECT_TRUE(fs::exists(s.current())) << label;
    EXPECT_EQ(read_file(s.current()), expected) << label;
    EXPECT_TRUE(s.reported.empty()) << label;
  }
}

TEST(InitLog, FacadeLevelIsTheFiltersMostVerbose) {
  LogFixture s;
  zeb_common::LogHandle slot;
  ASSERT_TRUE(zeb_common::install_file_logger("service", s.env(std::string("warn,libquillmar::ipc=debug")), slot));
  // A directive also covers targets nested below its own, so ipc_auth gets debug from
  // libquillmar::ipc. zeb_common::config matches no directive and falls back to warn.
  EXPECT_TRUE(zlog::enabled(zlog::Level::Debug, "libquillmar::ipc::ipc_auth"));
  EXPECT_FALSE(zlog::enabled(zlog::Level::Trace, "libquillmar::ipc"));
  EXPECT_FALSE(zlog::enabled(zlog::Level::Info, "zeb_common::config"));
  EXPECT_EQ(zlog::detail::g_max_level.load(), static_cast<std::uint8_t>(zlog::Level::Debug));
}

TEST(InitLog, LoggerThatCannotStartReportsOneLineAndInstallsNothing) {
  struct Case {
    const char* label;
    bool empty_base;
    const char* line_start;
  };
  const Case cases[] = {
      {"no log directory known", true, "Failed to start the file logger: no log directory is known"},
      {"directory blocked by a file", false, "Failed to start the file logger: cannot create log directory "},
  };
  for (const auto& c : cases) {
    LogFixture s;
    auto env = s.env(std::nullopt);
    if (c.empty_base) {
      env.log_base.clear();
    } else {
      // A regular file where the directory should be makes creating the log directory fail.
      test_support::write_file(s.tmp / "Library/Logs/Quillmar", "a file, not a directory");
    }
    // The slot starts with another logger to show that a failed installation leaves it untouched.
    // That logger was never made global, so current_logger() stays null.
    auto earlier = std::make_shared<zlog::FileLogger>(zlog::Filter{}, nullptr);
    zeb_common::LogHandle slot = earlier;
    EXPECT_FALSE(zeb_common::install_file_logger("service", env, slot)) << c.label;
    EXPECT_EQ(slot, earlier) << c.label;
    EXPECT_EQ(zlog::current_logger(), nullptr) << c.label;
    ASSERT_EQ(s.reported.size(), 1u) << c.label;
    EXPECT_TRUE(s.reported[0].starts_with(c.line_start)) << s.reported[0];
    EXPECT_EQ(s.reported[0].find('\n'), std::string::npos);
  }
}

TEST(InitLog, LogDirectoryJoinsTheNameAsAPathComponent) {
  struct Case {
    std::string base_suffix;  // appended to the temporary root
    bool absolute_name;
    std::string expected_dir;
  };
  const Case cases[] = {
      {"/Library/Logs/Quillmar", false, "/Library/Logs/Quillmar/service"},
      {"/Library/Logs/Quillmar/", false, "/Library/Logs/Quillmar/service"},
      {"/Library/Logs/My App", false, "/Library/Logs/My App/service"},
      {"/Library/Logs/Quillmar", true, "/elsewhere"},  // a name beginning with '/' replaces the base
  };
  for (const auto& c : cases) {
    LogFixture s;
    auto env = s.env(std::nullopt);
    // Joined as text on purpose: a filesystem path join would drop the temporary root for a suffix
    // that begins with '/'. It also preserves the trailing slash of the second case.
    env.log_base = s.tmp.path().string() + c.base_suffix;
    std::string name = c.absolute_name ? (s.tmp / "elsewhere").string() : "service";
    zeb_common::LogHandle slot;
    ASSERT_TRUE(zeb_common::install_file_logger(name, env, slot)) << c.expected_dir;
    EXPECT_TRUE(fs::is_regular_file(s.tmp.path().string() + c.expected_dir + "/service_rCURRENT.log"))
        << c.expected_dir;
    EXPECT_EQ(fs::exists(s.tmp / "elsewhere"), c.absolute_name);
  }
}

// The process-wide set-up: once only, concurrent callers wait for the first;
// the directory is log_path() (from HOME and APP_NAME), the stem that of the
// program, the filter from QUILLMAR_LOG. CTest runs each case in its own process.
TEST(InitLog, ProcessWideSetUpHappensOnceUnderTheLogPath) {
  LoggerReset reset;
  TempDir home;
  std::string app = test_support::unique_name("LogApp");
  // The environment, application name and program path are set before any thread starts, because
  // the first init_log call fixes the outcome and setenv must not run beside threads reading the
  // environment.
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  ASSERT_EQ(::setenv("QUILLMAR_LOG", "trace,zeb_common=off", 1), 0);
  zeb_common::config::app_name_global().set(app);
  sys::set_program_path("/Applications/" + app + ".app/Contents/MacOS/service");
  const fs::path current = home / ("Library/Logs/" + app + "/service/service_rCURRENT.log");

  constexpr int callers = 6;
  std::vector<zeb_common::LogHandle> slots(callers);
  std::vector<std::thread> threads;
  std::atomic<int> saw_logger{0};
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      zeb_common::init_log("service", zeb_common::config::log_path(), slots[i]);
      // Returns only once the logger is in place.
      if (zlog::current_logger()) ++saw_logger;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(saw_logger.load(), callers);
  // Every caller returns with the logger in place, but only the one that did the work has its slot
  // filled.
  EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](auto& h) { return h != nullptr; }), 1);
  ASSERT_TRUE(fs::is_regular_file(current));

  zlog::trace("libquillmar::updater", "[root-update] from the variable's filter");
  // An error is the most severe message here and is still dropped, because "off" for zeb_common
  // overrides the general "trace".
  zlog::error("zeb_common::config", "switched off");
  // A later call, even under another name, does nothing.
  zeb_common::LogHandle late;
  zeb_common::init_log("other", zeb_common::config::log_path(), late);
  EXPECT_EQ(late, nullptr);
  EXPECT_FALSE(fs::exists(home / ("Library/Logs/" + app + "/other")));
  std::string text = read_file(current);
  // The search starts at the level, since this logger does not use the fixture's fixed clock and
  // the time at the start of the line varies.
  EXPECT_NE(text.find(" TRACE [libquillmar::updater] [root-update] from the variable's filter\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("switched off"), std::string::npos);
}

}  // namespace
