// The local settings record: its file form and the local options over their
// override and default layers.
#include "libs/zeb_common/src/config/local_config.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/config/settings_file.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/libs/zeb_common/src/config/toml_checker.hpp"
#include "tests/support/temp_dir.hpp"

namespace cfg = zeb_common::config;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

using Values = cfg::OptionMap::Values;
using Options = std::map<std::string, std::string>;

const char* kSentinel = "# not rewritten\n";

struct Layers {
  cfg::OptionMap override_layer, default_layer;
};

TEST(LocalConfigFile, KeepsEveryFieldThroughOptionChanges) {
  TempDir dir;
  auto file = dir / "Q_local.toml";
  write_file(file,
             "remote_id = \"123456789\"\nkb_layout_type = \"ISO\"\nsize = [10, 20, 800, 600]\n"
             "fav = [\"1\", \"two words\", \"\"]\nunknown = 1\n"
             "[options]\ntheme = \"dark\"\n[ui_flutter]\nwindow = \"{\\\"x\\\":1}\"\n");
  Layers layers;
  cfg::LocalConfigStore store([&] { return file; }, layers.override_layer, layers.default_layer);
  for (int i = 0; i < 5; ++i) store.set_local_option("counter", std::to_string(i));
  store.set_local_option("theme", "");

  auto record = cfg::read_settings_file<cfg::LocalConfig>(file);
  ASSERT_TRUE(record);
  cfg::LocalConfig expected;
  expected.remote_id = "123456789";
  expected.kb_layout_type = "ISO";
  expected.size = {10, 20, 800, 600};
  expected.fav = {"1", "two words", ""};
  expected.options = {{"counter", "4"}};
  expected.ui_flutter = {{"window", "{\"x\":1}"}};
  EXPECT_EQ(*record, expected);
  EXPECT_EQ(store.snapshot(), expected);

  // The file's order is the record's, tables last; checked by Debian's Python.
  if (!test_support::python_tomllib_available()) GTEST_SKIP() << "/usr/bin/python3 with tomllib is not available";
  auto parsed = test_support::python_toml_as_json(file);
  ASSERT_TRUE(parsed) << read_file(file);
  EXPECT_EQ(parsed->dump(),
            R"({"remote_id":"123456789","kb_layout_type":"ISO","size":[10,20,800,600],)"
            R"("fav":["1","two words",""],"options":{"counter":"4"},"ui_flutter":{"window":"{\"x\":1}"}})");
}

TEST(LocalConfigFile, StrictFields) {
  struct Case {
    const char* toml;
    bool ok;
  };
  const Case cases[] = {
      {"size = [10, 20, 800, 600]\n", true},
      {"size = [-2147483648, 0, 0, 2147483647]\n", true},
      {"size = [\"10\", \"20\", \"800\", \"600\"]\n", false},
      {"size = [10, 20, 800]\n", false},
      {"size = [10, 20, 800, 600, 1]\n", false},
      {"size = [10, 20, 800, 2147483648]\n", false},
      {"size = 10\n", false},
      {"fav = [\"a\", 1]\n", false},
      {"fav = \"a\"\n", false},
      {"[ui_flutter]\nx = true\n", false},
      {"remote_id = 5\n", false},
  };
  for (const auto& c : cases) {
    cfg::LocalConfig out;
    EXPECT_EQ(bool(cfg::decode_settings(c.toml, out)), c.ok) << c.toml;
  }
}

TEST(LocalConfigFile, UnreadableFileStartsFromDefaultsAndIsRewritten) {
  TempDir dir;
  auto file = dir / "Q_local.toml";
  const std::string unreadable =
      "remote_id = \"lost\"\nsize = [\"10\", \"20\", \"800\", \"600\"]\n[options]\na = \"b\"\n";
  write_file(file, unreadable);
  Layers layers;
  zeb_common::log::Capture capture;
  cfg::LocalConfigStore store([&] { return file; }, layers.override_layer, layers.default_layer);
  EXPECT_EQ(capture.messages("zeb_common::config"),
            std::vector<std::string>{"Failed to load config '" + file.string() + "': Bad TOML data (kept as '" +
                                     file.string() + ".unreadable' before the next store replaces it)"});
  EXPECT_EQ(store.snapshot(), cfg::LocalConfig{});
  EXPECT_EQ(store.get_local_option("a"), "");
  store.set_local_option("c", "d");
  cfg::LocalConfig expected;
  expected.options = {{"c", "d"}};
  EXPECT_EQ(cfg::read_settings_file<cfg::LocalConfig>(file), expected);
  EXPECT_EQ(test_support::read_file(cfg::unreadable_path(file)), unreadable);
}

TEST(LocalConfigFile, MissingFileIsSilentAndCreatedOnFirstChange) {
  TempDir dir;
  auto file = dir / "Library/Preferences/com.fenwold.Q/Q_local.toml";
  Layers layers;
  zeb_common::log::Capture capture;
  cfg::LocalConfigStore store([&] { return file; }, layers.override_layer, layers.default_layer);
  store.set_local_option("k", "");
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing changed, nothing stored";
  store.set_local_option("k", "v");
  EXPECT_TRUE(capture.messages().empty());
  auto record = cfg::read_settings_file<cfg::LocalConfig>(file);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->options, (Options{{"k", "v"}}));
}

TEST(LocalOptions, SetAndGetOverTheLayers) {
  struct Case {
    const char* name;
    Values override_values;
    Values default_values;
    Options before;
    std::string key, value;
    Options after;
    bool stored;
    std::string read_back;  // get_local_option(key) afterwards
  };
  const Case cases[] = {
      {"lang default hides the default language",
       {},
       {{"lang", "fr"}},
       {},
       "lang",
       "default",
       {{"lang", ""}},
       true,
       ""},
      {"lang default stores even when already empty",
       {},
       {},
       {{"lang", ""}},
       "lang",
       "default",
       {{"lang", ""}},
       true,
       ""},
      {"lang default under an override removes the user's entry",
       {{"lang", "de"}},
       {},
       {{"lang", "en"}},
       "lang",
       "default",
       {},
       true,
       "de"},
      {"lang default under an override with no entry", {{"lang", "de"}}, {}, {}, "lang", "default", {}, false, "de"},
      {"value equal to the default removes the entry", {}, {{"k", "d"}}, {{"k", "u"}}, "k", "d", {}, true, "d"},
      {"value equal to the default, no entry", {}, {{"k", "d"}}, {}, "k", "d", {}, false, "d"},
      {"empty value on an absent key", {}, {}, {}, "k", "", {}, false, ""},
      {"empty value removes the entry", {}, {{"k", "d"}}, {{"k", "u"}}, "k", "", {}, true, "d"},
      {"same value again", {}, {}, {{"k", "u"}}, "k", "u", {{"k", "u"}}, false, "u"},
      {"new value", {}, {{"k", "d"}}, {{"k", "u"}}, "k", "v", {{"k", "v"}}, true, "v"},
      {"override holds the key", {{"k", "o"}}, {}, {{"k", "u"}, {"x", "1"}}, "k", "v", {{"x", "1"}}, true, "o"},
      {"empty override wins on reading", {{"k", ""}}, {{"k", "d"}}, {}, "k", "v", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir / "Q_local.toml";
    cfg::LocalConfig initial;
    initial.options = c.before;
    initial.fav = {"kept"};
    ASSERT_TRUE(cfg::write_settings_file(file, initial));
    Layers layers;
    layers.override_layer.values = c.override_values;
    layers.default_layer.values = c.default_values;
    cfg::LocalConfigStore store([&] { return file; }, layers.override_layer, layers.default_layer);
    // A sentinel shows whether the file was written again.
    write_file(file, kSentinel);

    store.set_local_option(c.key, c.value);
    EXPECT_EQ(store.snapshot().options, c.after);
    EXPECT_EQ(store.get_local_option(c.key), c.read_back);
    if (c.stored) {
      auto record = cfg::read_settings_file<cfg::LocalConfig>(file);
      ASSERT_TRUE(record) << read_file(file);
      EXPECT_EQ(record->options, c.after);
      EXPECT_EQ(record->fav, std::vector<std::string>{"kept"});
    } else {
      EXPECT_EQ(read_file(file), kSentinel);
    }
  }
}

TEST(LocalOptions, FailedStoreIsLoggedAndTheChangeStays) {
  Layers layers;
  zeb_common::log::Capture capture;
  cfg::LocalConfigStore store([] { return std::filesystem::path(); }, layers.override_layer, layers.default_layer);
  store.set_local_option("k", "v");
  EXPECT_EQ(store.get_local_option("k"), "v");
  EXPECT_EQ(
      capture.messages("zeb_common::config"),
      std::vector<std::string>{"Failed to store _local config: Bad configuration directory:  is a root or prefix"});
}

TEST(LocalOptions, ConcurrentChangesAreAllStored) {
  TempDir dir;
  auto file = dir / "Q_local.toml";
  Layers layers;
  cfg::LocalConfigStore store([&] { return file; }, layers.override_layer, layers.default_layer);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) store.set_local_option("t" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  }
  for (auto& th : threads) th.join();
  auto record = cfg::read_settings_file<cfg::LocalConfig>(file);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->options.size(), 80u);
  EXPECT_EQ(record->options, store.snapshot().options);
}

TEST(LocalOptions, ProcessWideRecordUnderTheConfigurationDirectory) {
  TempDir home;
  ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
  const std::string app = test_support::unique_name("Local");
  cfg::app_name_global().set(app);
  const auto file = home / ("Library/Preferences/com.fenwold." + app + "/" + app + "_local.toml");
  write_file(file, "size = [1, 2, 3, 4]\n[options]\nexisting = \"yes\"\n");

  cfg::DEFAULT_LOCAL_SETTINGS().set("lang", "fr");
  cfg::OVERRIDE_LOCAL_SETTINGS().set("forced", "F");
  EXPECT_EQ(cfg::load_local_config().options, (Options{{"existing", "yes"}}));
  EXPECT_EQ(cfg::get_local_option("existing"), "yes");
  EXPECT_EQ(cfg::get_local_option("lang"), "fr");
  EXPECT_EQ(cfg::get_local_option("forced"), "F");
  cfg::set_local_option("lang", "default");
  cfg::set_local_option("forced", "mine");
  EXPECT_EQ(cfg::get_local_option("lang"), "");
  EXPECT_EQ(cfg::get_local_option("forced"), "F");
  auto loaded = cfg::load_local_config();
  EXPECT_EQ(loaded.options, (Options{{"existing", "yes"}, {"lang", ""}}));
  EXPECT_EQ(loaded.size, (std::array<std::int32_t, 4>{1, 2, 3, 4}));

  // store_local_config writes the given record to the same file.
  loaded.remote_id = "42";
  cfg::store_local_config(loaded);
  EXPECT_EQ(cfg::load_local_config(), loaded);
  EXPECT_EQ(&cfg::LOCAL_CONFIG(), &cfg::LOCAL_CONFIG());
}

}  // namespace
