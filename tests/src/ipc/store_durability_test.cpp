// A record the store holds in memory also reaches its file: a store that
// failed, or a file another writer replaced, is written again by an unchanged
// push, and the service answers a configuration push only once both files
// hold it. Over the real TOML files of a temporary home directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/zeb_common/src/config/config.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/config/settings_file.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/data.hpp"
#include "tests/src/ipc/handler_rig.hpp"
#include "tests/support/temp_dir.hpp"

namespace cfg = zeb_common::config;
namespace d = libquillmar::ipc::data;
using libquillmar::ipc::ConfigPair;
using libquillmar::ipc::Data;
using test_support::TempDir;
using test_support::write_file;

namespace {

// With an id that a restarted store reads back without repairing the file.
cfg::Config config_marked(int marker) {
  cfg::Config c;
  c.id = "424242";
  c.keys_confirmed = {{"m" + std::to_string(marker), true}};
  return c;
}

cfg::Config2 config2_marked(int marker) {
  cfg::Config2 c;
  c.serial = marker;
  c.options = {{"n", std::to_string(marker)}};
  return c;
}

// The marker the file holds; none when it holds no readable record.
std::optional<int> config_marker(const std::filesystem::path& file) {
  auto c = cfg::read_settings_file<cfg::Config>(file);
  if (!c || c->keys_confirmed.size() != 1) return std::nullopt;
  return std::stoi(c->keys_confirmed.begin()->first.substr(1));
}

std::optional<int> config2_marker(const std::filesystem::path& file) {
  auto c = cfg::read_settings_file<cfg::Config2>(file);
  if (!c) return std::nullopt;
  return c->serial;
}

// A non-empty directory at the file's path: the rename of every store fails.
void block(const std::filesystem::path& file) { write_file(file / "blocker", "x"); }
void unblock(const std::filesystem::path& file) { std::filesystem::remove_all(file); }

class StoreDurability : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("HOME", home_.path().c_str(), 1), 0);
    cfg::app_name_global().set(test_support::unique_name("Durable"));
  }

  std::unique_ptr<cfg::ConfigStore> make_store() {
    return std::make_unique<cfg::ConfigStore>(cfg::ConfigStore::Deps{
        .files = cfg::settings_config_files(),
        .machine_uid = [] { return std::vector<std::uint8_t>(32, 7); },
        .auto_id = [] { return std::optional<std::string>("424242"); },
        .spawn = [](std::function<void()>) {},
    });
  }

  TempDir home_;
};

struct RecordRow {
  const char* name;
  const char* suffix;
  std::function<bool(cfg::ConfigStore&, int)> push;
  std::function<bool(cfg::ConfigStore&)> stored;
  std::function<std::optional<int>(const std::filesystem::path&)> marker;
  // Another process writing its own record to the file.
  std::function<void(const std::filesystem::path&, int)> foreign_write;
};

const RecordRow kRows[] = {
    {"Config", "", [](cfg::ConfigStore& s, int m) { return s.set_config(config_marked(m)); },
     [](cfg::ConfigStore& s) { return s.config_stored(); }, config_marker,
     [](const std::filesystem::path& f, int m) { ASSERT_TRUE(cfg::write_settings_file(f, config_marked(m))); }},
    {"Config2", "2", [](cfg::ConfigStore& s, int m) { return s.set_config2(config2_marked(m)); },
     [](cfg::ConfigStore& s) { return s.config2_stored(); }, config2_marker,
     [](const std::filesystem::path& f, int m) { ASSERT_TRUE(cfg::write_settings_file(f, config2_marked(m))); }},
};

}  // namespace

TEST_F(StoreDurability, UnchangedPushRewritesAFileThatLostTheRecord) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    cfg::app_name_global().set(test_support::unique_name("Durable"));
    const auto file = cfg::config_file_path(row.suffix);
    auto store = make_store();

    // The store fails: the record is in memory only, and the store says so.
    block(file);
    zeb_common::log::Capture capture;
    EXPECT_TRUE(row.push(*store, 1));
    EXPECT_FALSE(row.stored(*store));
    EXPECT_FALSE(capture.messages("zeb_common::config").empty()) << "the failed store is logged";
    unblock(file);
    EXPECT_FALSE(row.stored(*store));

    // The same record again: unchanged in memory, but written now.
    EXPECT_FALSE(row.push(*store, 1));
    EXPECT_EQ(row.marker(file), 1);
    EXPECT_TRUE(row.stored(*store));

    // Another writer replaced the file: the next unchanged push puts it back.
    row.foreign_write(file, 7);
    EXPECT_FALSE(row.stored(*store));
    EXPECT_FALSE(row.push(*store, 1));
    EXPECT_EQ(row.marker(file), 1);
    EXPECT_TRUE(row.stored(*store));

    // A file that holds the record is left alone.
    auto before = cfg::file_stamp(file);
    ASSERT_TRUE(before);
    EXPECT_FALSE(row.push(*store, 1));
    EXPECT_EQ(cfg::file_stamp(file), before);

    // So it is by a store created from that file, as after a restart.
    auto restarted = make_store();
    if (std::string(row.suffix).empty()) {
      EXPECT_FALSE(restarted->set_config(restarted->get_config()));
    } else {
      EXPECT_FALSE(restarted->set_config2(restarted->get_config2()));
    }
    EXPECT_TRUE(row.stored(*restarted));
    EXPECT_EQ(cfg::file_stamp(file), before);
  }
}

// A file that does not hold the record it was created from (missing or
// unreadable) is not taken for holding it.
TEST_F(StoreDurability, RecordCreatedWithoutAReadableFileIsWrittenByAnEqualPush) {
  const auto file = cfg::config_file_path("2");
  write_file(file, "serial = \"not a number\"\n");
  auto store = make_store();
  cfg::Config2 defaults = store->get_config2();
  EXPECT_EQ(defaults, cfg::Config2{});
  EXPECT_FALSE(store->config2_stored());
  EXPECT_FALSE(store->set_config2(defaults));
  EXPECT_EQ(config2_marker(file), 0);
  EXPECT_TRUE(store->config2_stored());
}

using PushAcknowledgement = handler_test::HandlerRig;

TEST_F(PushAcknowledgement, PushThatDidNotReachTheFileIsNotAnswered) {
  const auto file2 = cfg::config_file_path("2");
  const Data push(d::SyncConfig{ConfigPair(config_marked(5), config2_marked(5))});

  block(file2);
  zeb_common::log::Capture capture;
  // The connection ends after the push: the query behind it is never read.
  EXPECT_EQ(run_loop("_service", {push, Data(d::SyncConfig{})}), 1u);
  EXPECT_TRUE(rec_.replies.empty());
  const std::string refused = "Configuration push not stored, closing the connection without a reply";
  EXPECT_TRUE(capture.contains(refused));
  EXPECT_EQ(cfg::get_config2().serial, 5) << "the pushed record is in force in memory";

  // The peer pushes again once the file can be written: answered, and on disk.
  unblock(file2);
  capture.clear();
  EXPECT_EQ(run_loop("_service", {push}), 2u);
  EXPECT_EQ(rec_.replies, std::vector<Data>{Data(d::SyncConfig{})});
  EXPECT_EQ(config2_marker(file2), 5);
  EXPECT_EQ(config_marker(cfg::config_file_path("")), 5);
  EXPECT_FALSE(capture.contains(refused));
}
