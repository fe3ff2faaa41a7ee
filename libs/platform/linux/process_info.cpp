/*
 * Tells how the running process was started, which thread is asking and which user ids apply. A
 * path recorded through set_program_path wins over the command line in /proc, and program_stem
 * reduces whichever was found to its bare name. Thread numbers come from one shared counter, and
 * each thread keeps the number it drew.
 */
#include "libs/platform/process_info.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace sys {
namespace {

// Allocated once and never deleted, so it stays usable while other static objects are being
// destroyed.
std::mutex& program_path_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::optional<std::string>& recorded_program_path() {
  static auto* p = new std::optional<std::string>;
  return *p;
}

// Constant-initialised, so it already holds 1 when the initialiser below draws from it.
std::atomic<std::uint64_t> g_next_thread_number{1};

// Runs during static initialisation, which happens on the main thread, so the
// main thread holds number 1 whichever thread asks first later on.
[[maybe_unused]] const std::uint64_t g_main_thread_number = thread_number();

}  // namespace

void set_program_path(std::string argv0) {
  std::lock_guard lock(program_path_mutex());
  recorded_program_path() = std::move(argv0);
}

std::string program_path() {
  {
    std::lock_guard lock(program_path_mutex());
    if (recorded_program_path()) return *recorded_program_path();
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.substr(0, content.find('\0'));
}

std::string program_stem() { return file_stem(program_path()); }

std::string file_stem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) name = path.substr(slash + 1);
  if (name.empty() || name == "..") return {};
  if (name == ".") return {};
  auto dot = name.rfind('.');
  // Only the last extension goes: "a.tar.gz" gives "a.tar", while ".profile" stays whole.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::uint64_t thread_number() {
  // Relaxed order is enough, because only the uniqueness of the number matters.
  thread_local const std::uint64_t number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }
std::uint32_t effective_uid() { return static_cast<std::uint32_t>(geteuid()); }
std::uint32_t real_uid() { return static_cast<std::uint32_t>(getuid()); }

}  // namespace sys
