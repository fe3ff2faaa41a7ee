#pragma once
// The hardware-codec configuration of the machine: pushed as JSON text, kept
// in memory for the life of the process and written to the "_hwcodec"
// settings file; and the check that, while none is set, runs this executable
// once with "--check-hwcodec-config", waits about 30 s for it and logs how it
// ended. The process-wide functions are thin wrappers over one HwCodecState.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/glimt/src/common/hwcodec_json.hpp"
#include "libs/platform/error.hpp"
#include "libs/platform/process_runner.hpp"

namespace glimt::common::hwcodec {

inline constexpr std::string_view LOG_TARGET = "glimt::common::hwcodec";
inline constexpr std::string_view HWCODEC_SUFFIX = "_hwcodec";
inline constexpr std::string_view CHECK_HWCODEC_ARGUMENT = "--check-hwcodec-config";
inline constexpr int CHECK_PASSES = 30;
inline constexpr std::chrono::seconds CHECK_POLL_INTERVAL{1};
inline constexpr std::chrono::milliseconds CHECK_SETTLE_DELAY{30};

// The store file: one key, `config`, holding the pretty JSON text.
struct HwCodecStoreFile {
  std::string config;
};
// Found by the settings-file writer of the configuration store.
sys::Result<std::string> encode_settings(const HwCodecStoreFile& record);

// "exit status: 3", or "signal: 9 (SIGKILL)" for a child ended by a signal.
std::string exit_status_text(const sys::ExitStatus& status);

// A started check child.
class CheckChild {
 public:
  virtual ~CheckChild() = default;
  // Without blocking: the status once the child has ended, none while it runs.
  virtual sys::Result<std::optional<sys::ExitStatus>> try_wait() = 0;
  virtual sys::Result<void> kill() = 0;
  // Blocks until the child has ended.
  virtual sys::Result<sys::ExitStatus> wait() = 0;
};

class ChildLauncher {
 public:
  virtual ~ChildLauncher() = default;
  virtual sys::Result<std::unique_ptr<CheckChild>> start(const std::string& program,
                                                         const std::vector<std::string>& args) = 0;
};

// Starts programs with this process's environment, working directory and
// standard streams; other descriptors stay out of the child.
class RealChildLauncher final : public ChildLauncher {
 public:
  sys::Result<std::unique_ptr<CheckChild>> start(const std::string& program,
                                                 const std::vector<std::string>& args) override;
};

// What the state reads and starts outside itself.
struct HwCodecEnv {
  // The store file; config_file_path("_hwcodec") in the process.
  std::function<std::filesystem::path()> store_path;
  // get_option of the configuration store.
  std::function<std::string(std::string_view)> get_option;
  // Runs `body` on a new detached thread; false when no thread could be made.
  std::function<bool(std::function<void()> body)> start_thread;
  // The running executable; none when it cannot be determined.
  std::function<std::optional<std::string>()> executable_path;
  std::shared_ptr<ChildLauncher> launcher;
  // Sleeps the whole duration (a sleep interrupted by a signal goes on).
  std::function<void(std::chrono::nanoseconds)> sleep;

  // The real process: the configuration store, std::thread, /proc/self/exe,
  // RealChildLauncher and the steady clock.
  static HwCodecEnv real();
};

class HwCodecState {
 public:
  explicit HwCodecState(HwCodecEnv env);
  HwCodecState(const HwCodecState&) = delete;
  HwCodecState& operator=(const HwCodecState&) = delete;

  // Parses, logs, stores and publishes a configuration. A text that does not
  // parse leaves a configuration already set alone; before the first one it
  // stands for the default configuration.
  void set_hwcodec_config(std::string_view text);
  std::optional<HwCodecConfig> get_hwcodec_config() const;
  bool hwcodec_config_set() const;

  // Starts the check thread at most once, unless "enable-hwcodec" is "N" or a
  // configuration is set. Returns at once.
  void check_hwcodec_config();
  // The body of the check thread.
  void run_hwcodec_check_child() const;
  // Whether check_hwcodec_config has started its thread.
  bool check_started() const;

  // Replaces the environment; takes effect for what runs after the call.
  // Tests that reach the process-wide check point it at a child of theirs:
  // a test program started with the check's argument would run its tests.
  void replace_env(HwCodecEnv env);

 private:
  HwCodecEnv env() const;

  mutable std::mutex env_mutex_;
  HwCodecEnv env_;

  std::mutex store_mutex_;  // one push at a time, so file and memory agree
  mutable std::mutex config_mutex_;
  std::optional<HwCodecConfig> config_;  // HWCODEC_CONFIG
  mutable std::mutex config_set_mutex_;
  bool config_set_ = false;    // HWCODEC_CONFIG_SET, only ever raised
  std::once_flag check_once_;  // CHECK_HWCODEC_ONCE
  std::atomic<bool> check_started_{false};
};

// The process-wide state (HWCODEC_CONFIG, HWCODEC_CONFIG_SET and
// CHECK_HWCODEC_ONCE live in it), created on first use with HwCodecEnv::real().
HwCodecState& hwcodec_state();

void set_hwcodec_config(std::string_view text);
std::optional<HwCodecConfig> get_hwcodec_config();
bool hwcodec_config_set();
void check_hwcodec_config();
void run_hwcodec_check_child();

}  // namespace glimt::common::hwcodec
