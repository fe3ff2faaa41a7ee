// Setting and reading the hardware-codec configuration: what is published,
// what is kept when a text does not parse, and the store file as Debian's
// python3 reads it (tomllib, then json).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "libs/glimt/src/common/hwcodec.hpp"
#include "libs/platform/process_runner.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace hw = glimt::common::hwcodec;
namespace fs = std::filesystem;
namespace zlog = zeb_common::log;

namespace {

const std::string VALID = R"({"signature":77,"ram_encode":[{"name":"h264 \"qsv\"\u0007é","format":"H264","priority":1,)"
                          R"("hwdevice":"AV_HWDEVICE_TYPE_QSV"}],"ram_decode":[]})";
// Leaves out both lists, so it also shows that missing lists are accepted and written back as
// empty ones.
const std::string OTHER = R"({"signature":78})";

struct StoreFile {
  std::vector<std::string> keys;
  std::string config;   // the TOML string as tomllib reads it
  std::string compact;  // json.loads of it, dumped compactly by python
};

// Runs python with the path as sys.argv[1] and reads back one JSON object from its output. The
// outer dumps keeps python's default of escaping non-ASCII characters, so the output does not
// depend on the locale. When python fails, the test is marked as failed and an empty StoreFile
// comes back, so callers go on without a crash.
StoreFile read_store_file(const fs::path& path) {
  const char* script =
      "import json, sys, tomllib\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "c = json.dumps(json.loads(d['config']), separators=(',', ':'), ensure_ascii=False)\n"
      "print(json.dumps({'keys': list(d), 'config': d['config'], 'compact': c}))\n";
  sys::RealProcessRunner runner;
  auto run = runner.run({"/usr/bin/python3", {"-c", script, path.string()}, std::nullopt});
  StoreFile out;
  // run is tested first because it may hold an error instead of a result; the message below makes
  // the same distinction.
  if (!run || !run->status.success()) {
    ADD_FAILURE() << "python3 could not read " << path << ": " << (run ? run->stderr_bytes : run.error().message);
    return out;
  }
  auto doc = nlohmann::json::parse(run->stdout_bytes);
  out.keys = doc["keys"].get<std::vector<std::string>>();
  out.config = doc["config"].get<std::string>();
  out.compact = doc["compact"].get<std::string>();
  return out;
}

// The callbacks made by env() capture this and read path_ and threads_ when called. state_ is
// declared last so that both are initialised before it is built and destroyed after it.
class HwCodecStore : public testing::Test {
 protected:
  HwCodecStore() : state_(env()) {}

  hw::HwCodecEnv env() {
    hw::HwCodecEnv e;
    e.store_path = [this] { return path_; };
    e.get_option = [](std::string_view) { return std::string(); };
    // Counts the request and reports success, but drops the function: no check ever runs in these
    // tests, and threads_ tells whether one was asked for.
    e.start_thread = [this](std::function<void()>) { return ++threads_, true; };
    return e;
  }

  test_support::TempDir dir_;
  // The prefs directory does not exist yet, so a successful store shows that the directory gets
  // made as well.
  fs::path path_ = dir_.path() / "prefs" / "App_hwcodec.toml";
  int threads_ = 0;
  hw::HwCodecState state_;
};

}  // namespace

TEST_F(HwCodecStore, ValidTextIsPublishedLoggedAndStoredAsPrettyJsonInTheOneKey) {
  EXPECT_FALSE(state_.hwcodec_config_set());
  EXPECT_EQ(state_.get_hwcodec_config(), std::nullopt);

  zlog::Capture capture;
  state_.set_hwcodec_config(VALID);
  auto expected = hw::parse_hwcodec_config(VALID);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(state_.hwcodec_config_set());
  EXPECT_EQ(state_.get_hwcodec_config(), *expected);

  auto records = capture.records();
  // Exactly two records: a store that works adds no line of its own.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, zlog::Level::Info);
  EXPECT_EQ(records[0].target, hw::LOG_TARGET);
  EXPECT_EQ(records[0].message, "set hwcodec config");
  EXPECT_EQ(records[1].level, zlog::Level::Debug);
  EXPECT_EQ(records[1].message, hw::debug_text(*expected));
  // VALID has no mc_name. The debug text shows the absent value as None, while the stored JSON
  // leaves the key out, as the comparison with VALID below proves.
  EXPECT_NE(records[1].message.find("mc_name: None"), std::string::npos);

  StoreFile file = read_store_file(path_);
  EXPECT_EQ(file.keys, std::vector<std::string>{"config"});
  EXPECT_EQ(file.config, hw::hwcodec_config_to_pretty_json(*expected));
  EXPECT_EQ(file.compact, VALID);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also carries. What
  // remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A later push replaces both.
  state_.set_hwcodec_config(OTHER);
  EXPECT_EQ(state_.get_hwcodec_config()->signature, 78u);
  EXPECT_EQ(read_store_file(path_).compact, R"({"signature":78,"ram_encode":[],"ram_decode":[]})");
}

TEST_F(HwCodecStore, FirstTextThatDoesNotParseStandsForTheDefault) {
  // An empty text, valid JSON of the wrong kind, and an encoder entry written as an array instead
  // of an object.
  for (const std::string text : {"", "null", R"({"ram_encode":[["n","VP9",4]]})"}) {
    // Falling back to the default happens only while nothing is set, so each text needs a state of
    // its own. The store path is shared, and each round overwrites the file of the one before.
    hw::HwCodecState fresh(env());
    zlog::Capture capture;
    fresh.set_hwcodec_config(text);
    EXPECT_TRUE(fresh.hwcodec_config_set()) << text;
    EXPECT_EQ(fresh.get_hwcodec_config(), hw::HwCodecConfig{}) << text;
    auto warnings = capture.messages(hw::LOG_TARGET);
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to parse hwcodec config at byte ")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("; using the default one")) << warnings[0];
    EXPECT_EQ(warnings[1], "set hwcodec config");
    EXPECT_EQ(read_store_file(path_).compact, R"({"signature":0,"ram_encode":[],"ram_decode":[]})") << text;
    // With a configuration set, no check starts.
    fresh.check_hwcodec_config();
    EXPECT_FALSE(fresh.check_started());
  }
  // The states made in the loop share this counter through the fixture, so zero covers the three
  // of them.
  EXPECT_EQ(threads_, 0);
}

TEST_F(HwCodecStore, LaterTextThatDoesNotParseKeepsWhatIsSet) {
  state_.set_hwcodec_config(VALID);
  const std::string stored = read_store_file(path_).config;
  const auto before = state_.get_hwcodec_config();

  // The value after "x": is missing, so parsing fails only near the end, behind 4000 z's. A
  // message that quoted the text could not stay under the 300 bytes checked below.
  const std::string broken = R"({"signature":1,"ram_encode":[{"name":")" + std::string(4000, 'z') + R"(","x":})";
  zlog::Capture capture;
  state_.set_hwcodec_config(broken);
  EXPECT_EQ(state_.get_hwcodec_config(), before);
  EXPECT_EQ(read_store_file(path_).config, stored);
  auto records = capture.records();
  // The warning is the only record: "set hwcodec config" must not appear when nothing was set.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, zlog::Level::Warn);
  EXPECT_TRUE(records[0].message.starts_with("Failed to parse hwcodec config at byte ")) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with("; keeping the configuration already set")) << records[0].message;
  EXPECT_LT(records[0].message.size(), 300u) << "the text itself is never logged";
}

TEST_F(HwCodecStore, StoreFailureIsLoggedAndTheConfigurationStillPublished) {
  // The file's directory cannot be made: a regular file stands in its way.
  test_support::write_file(dir_.path() / "prefs", "not a directory");
  zlog::Capture capture;
  state_.set_hwcodec_config(OTHER);
  EXPECT_EQ(state_.get_hwcodec_config()->signature, 78u);
  auto lines = capture.messages("zeb_common::config");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to store _hwcodec config: ")) << lines[0];
}

// Goes through the free functions and so through state shared by the whole process. No other test
// in this program may set a configuration through them first, or the check for an unset one fails.
// HOME and the application name are set before the first store because the file path is made from
// both.
TEST(HwCodecProcess, StoresUnderTheApplicationsHwcodecFile) {
  test_support::TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  const std::string app = test_support::unique_name("Codec");
  zeb_common::config::app_name_global().set(app);

  EXPECT_FALSE(hw::hwcodec_config_set());
  hw::set_hwcodec_config(OTHER);
  EXPECT_TRUE(hw::hwcodec_config_set());
  EXPECT_EQ(hw::get_hwcodec_config()->signature, 78u);
  fs::path file = home.path() / "Library/Preferences" / ("com.fenwold." + app) / (app + "_hwcodec.toml");
  EXPECT_EQ(zeb_common::config::config_file_path("_hwcodec"), file);
  EXPECT_EQ(read_store_file(file).compact, R"({"signature":78,"ram_encode":[],"ram_decode":[]})");
}
