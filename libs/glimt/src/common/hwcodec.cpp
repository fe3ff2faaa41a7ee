/*
 * Moves a pushed configuration text through parsing, logging, the settings file and memory, and
 * runs the one-time check child when nothing has been pushed. A push holds store_mutex_ from start
 * to end, and takes the smaller locks only for a moment inside it. The set flag joins the two
 * paths: the push raises it last, and the check reads it before starting a thread. Effects on the
 * outside world go through a HwCodecEnv, copied out under its own lock so that no callback runs
 * with that lock held.
 */
#include "libs/glimt/src/common/hwcodec.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/platform/executable_path.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/config/settings_file.hpp"
#include "libs/zeb_common/src/config/toml_codec.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace glimt::common::hwcodec {

namespace cfg = zeb_common::config;
namespace zlog = zeb_common::log;

sys::Result<std::string> encode_settings(const HwCodecStoreFile& record) {
  cfg::toml_codec::Emitter e;
  e.text("config", record.config);
  return e.finish();
}

HwCodecEnv HwCodecEnv::real() {
  HwCodecEnv env;
  env.store_path = [] { return cfg::config_file_path(HWCODEC_SUFFIX); };
  env.get_option = [](std::string_view key) { return cfg::get_option(key); };
  env.start_thread = [](std::function<void()> body) {
    try {
      // The std::thread constructor throws when the system has no thread to give. The exception
      // becomes a plain false here, which the caller of start_thread must handle.
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  env.executable_path = []() -> std::optional<std::string> {
    auto path = sys::executable_path();
    if (!path) return std::nullopt;
    return std::move(*path);
  };
  // Copies of the environment share this launcher, and a running check keeps it alive through its
  // own copy even after replace_env.
  env.launcher = std::make_shared<RealChildLauncher>();
  // libstdc++ resumes a sleep that a signal interrupted for the time left.
  env.sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
  return env;
}

HwCodecState::HwCodecState(HwCodecEnv env) : env_(std::move(env)) {}

HwCodecEnv HwCodecState::env() const {
  std::lock_guard lock(env_mutex_);
  return env_;
}

void HwCodecState::replace_env(HwCodecEnv env) {
  std::lock_guard lock(env_mutex_);
  env_ = std::move(env);
}

void HwCodecState::set_hwcodec_config(std::string_view text) {
  std::lock_guard order(store_mutex_);
  HwCodecConfig config;
  if (auto parsed = parse_hwcodec_config(text)) {
    config = std::move(*parsed);
  } else {
    // This answer cannot go stale before it is used, because the flag is raised only under
    // store_mutex_, which is held here.
    const bool keep = hwcodec_config_set();
    zlog::warn(LOG_TARGET, "Failed to parse hwcodec config at byte {}: {}; {}", parsed.error().position,
               parsed.error().message, keep ? "keeping the configuration already set" : "using the default one");
    if (keep) return;
  }
  zlog::info(LOG_TARGET, "set hwcodec config");
  if (zlog::enabled(zlog::Level::Debug, LOG_TARGET)) zlog::debug(LOG_TARGET, "{}", debug_text(config));

  auto pretty = hwcodec_config_to_pretty_json(config);
  HwCodecStoreFile file{pretty ? std::move(*pretty) : std::string()};
  cfg::store_settings_file_at(env().store_path(), HWCODEC_SUFFIX, file);

  // Published before the flag: a reader that sees the flag finds a configuration.
  {
    std::lock_guard lock(config_mutex_);
    config_ = std::move(config);
  }
  std::lock_guard lock(config_set_mutex_);
  config_set_ = true;
}

std::optional<HwCodecConfig> HwCodecState::get_hwcodec_config() const {
  // The flag is raised after the configuration is stored and is never lowered, so past this test
  // the returned optional holds a value.
  if (!hwcodec_config_set()) return std::nullopt;
  std::lock_guard lock(config_mutex_);
  return config_;
}

bool HwCodecState::hwcodec_config_set() const {
  std::lock_guard lock(config_set_mutex_);
  return config_set_;
}

void HwCodecState::check_hwcodec_config() {
  HwCodecEnv e = env();
  // Only the exact text "N" turns the check off. Both tests stand before call_once, so a call that
  // stops here does not use up the single start.
  if (e.get_option("enable-hwcodec") == "N") return;
  if (hwcodec_config_set()) return;
  std::call_once(check_once_, [&] {
    check_started_.store(true);
    // The detached thread keeps a bare `this`, so the state must outlive the check.
    if (!e.start_thread([this] { run_hwcodec_check_child(); })) {
      std::fprintf(stderr, "Failed to start the hwcodec check thread\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
}

bool HwCodecState::check_started() const { return check_started_.load(); }

void HwCodecState::run_hwcodec_check_child() const {
  const HwCodecEnv e = env();
  auto program = e.executable_path();
  if (!program || std::filesystem::path(*program).filename().empty()) return;
  auto started = e.launcher->start(*program, {std::string(CHECK_HWCODEC_ARGUMENT)});
  if (!started) return;
  CheckChild& child = **started;

  std::optional<sys::ExitStatus> status;
  // Each pass sleeps first: a child that ends after 2.5 s is noticed on the third pass, and the
  // loop stops there.
  for (int pass = 0; pass < CHECK_PASSES && !status; ++pass) {
    e.sleep(CHECK_POLL_INTERVAL);
    // A failing poll counts as a child still running.
    if (auto polled = child.try_wait(); polled && *polled) status = **polled;
  }
  if (!status) {
    if (auto killed = child.kill(); !killed) {
      zlog::debug(LOG_TARGET, "Failed to kill the hwcodec check child: {}", killed.error().text());
    }
  }
  // Gives a child that was just killed time to die, so that the poll below can usually collect it
  // without blocking.
  e.sleep(CHECK_SETTLE_DELAY);

  if (status) {
    zlog::info(LOG_TARGET, "Check hwcodec config, exit with: {}", exit_status_text(*status));
    return;
  }
  auto polled = child.try_wait();
  if (!polled) {
    zlog::error(LOG_TARGET, "Check hwcodec config, error attempting to wait: {}", polled.error().text());
  } else if (*polled) {
    zlog::info(LOG_TARGET, "Check hwcodec config, exit with: {}", exit_status_text(**polled));
  } else {
    zlog::info(LOG_TARGET, "Check hwcodec config, status not ready yet, let's really wait");
    // Blocks this thread until the child ends, which also reaps it and leaves no zombie.
    auto waited = child.wait();
    zlog::info(LOG_TARGET, "Check hwcodec config, wait result: {}",
               waited ? "Ok(" + exit_status_text(*waited) + ")" : "Err(" + waited.error().debug() + ")");
  }
}

HwCodecState& hwcodec_state() {
  // Deliberately never deleted, since the detached check thread may still be using it while the
  // process exits.
  static auto* state = new HwCodecState(HwCodecEnv::real());
  return *state;
}

void set_hwcodec_config(std::string_view text) { hwcodec_state().set_hwcodec_config(text); }
std::optional<HwCodecConfig> get_hwcodec_config() { return hwcodec_state().get_hwcodec_config(); }
bool hwcodec_config_set() { return hwcodec_state().hwcodec_config_set(); }
void check_hwcodec_config() { hwcodec_state().check_hwcodec_config(); }
void run_hwcodec_check_child() { hwcodec_state().run_hwcodec_check_child(); }

}  // namespace glimt::common::hwcodec
