// The hardware-codec rows of the request table over the process-wide codec
// state: the configuration query and push, and the check request, whose child
// is a fake of this test (CTest runs every case in a process of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "libs/glimt/src/common/hwcodec.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "tests/src/ipc/handler_rig.hpp"

using namespace handler_test;
namespace hw = glimt::common::hwcodec;
namespace zlog = zeb_common::log;
namespace d = libquillmar::ipc::data;
using ipc::Data;

namespace {

// A child that has ended by the first poll; every start is counted.
class EndedChildLauncher final : public hw::ChildLauncher {
 public:
  sys::Result<std::unique_ptr<hw::CheckChild>> start(const std::string&, const std::vector<std::string>&) override {
    ++starts;
    return std::make_unique<Ended>();
  }
  std::atomic<int> starts{0};

 private:
  struct Ended final : hw::CheckChild {
    sys::Result<std::optional<sys::ExitStatus>> try_wait() override { return sys::ExitStatus::exited(0); }
    sys::Result<void> kill() override { return {}; }
    sys::Result<sys::ExitStatus> wait() override { return sys::ExitStatus::exited(0); }
  };
};

class HwCodecRows : public HandlerRig {
 protected:
  void SetUp() override {
    HandlerRig::SetUp();
    hw::HwCodecEnv env = hw::HwCodecEnv::real();
    env.launcher = launcher_;
    env.sleep = [](std::chrono::nanoseconds) {};
    hw::hwcodec_state().replace_env(std::move(env));
  }

  // The check thread is detached: wait for its last line.
  bool check_logged(zlog::Capture& capture) {
    for (int i = 0; i < 500; ++i) {
      if (capture.contains("Check hwcodec config, exit with: exit status: 0")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<EndedChildLauncher> launcher_ = std::make_shared<EndedChildLauncher>();
};

}  // namespace

TEST_F(HwCodecRows, ConfigurationQueryAndPush) {
  EXPECT_EQ(handle(Data(d::HwCodecConfig{})), std::vector<Data>{Data(d::HwCodecConfig{})});

  const std::string pushed = R"({ "ram_decode": [["d", {"VP8": null}, 2, "AV_HWDEVICE_TYPE_DRM"]], "signature": 5 })";
  EXPECT_TRUE(handle(Data(d::HwCodecConfig{pushed})).empty());
  const std::string compact = R"({"signature":5,"ram_encode":[],"ram_decode":[{"name":"d","format":"VP8","priority":2,)"
                              R"("hwdevice":"AV_HWDEVICE_TYPE_DRM"}]})";
  EXPECT_EQ(handle(Data(d::HwCodecConfig{})), std::vector<Data>{Data(d::HwCodecConfig{compact})});

  // A push that does not parse keeps what is set.
  EXPECT_TRUE(handle(Data(d::HwCodecConfig{std::string("{\"signature\":")})).empty());
  EXPECT_EQ(handle(Data(d::HwCodecConfig{})), std::vector<Data>{Data(d::HwCodecConfig{compact})});
}

TEST_F(HwCodecRows, FirstPushThatDoesNotParseAnswersTheDefault) {
  EXPECT_TRUE(handle(Data(d::HwCodecConfig{std::string()})).empty());
  EXPECT_EQ(handle(Data(d::HwCodecConfig{})),
            std::vector<Data>{Data(d::HwCodecConfig{R"({"signature":0,"ram_encode":[],"ram_decode":[]})"})});
}

TEST_F(HwCodecRows, CheckRunsOnceUnlessDisabledAndGetsNoReply) {
  zeb_common::config::set_option("enable-hwcodec", "N");
  EXPECT_TRUE(handle(Data(d::CheckHwcodec{})).empty());
  EXPECT_FALSE(hw::hwcodec_state().check_started());

  zeb_common::config::set_option("enable-hwcodec", "n");
  zlog::Capture capture;
  EXPECT_TRUE(handle(Data(d::CheckHwcodec{})).empty());
  EXPECT_TRUE(hw::hwcodec_state().check_started());
  ASSERT_TRUE(check_logged(capture));
  EXPECT_TRUE(handle(Data(d::CheckHwcodec{})).empty());
  EXPECT_EQ(launcher_->starts.load(), 1);
}

TEST_F(HwCodecRows, NoCheckOnceAConfigurationIsSet) {
  EXPECT_TRUE(handle(Data(d::HwCodecConfig{std::string("{}")})).empty());
  EXPECT_TRUE(handle(Data(d::CheckHwcodec{})).empty());
  EXPECT_FALSE(hw::hwcodec_state().check_started());
  EXPECT_EQ(launcher_->starts.load(), 0);
}
