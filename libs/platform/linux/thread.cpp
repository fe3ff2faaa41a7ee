/*
 * Starts detached threads with a chosen stack size and name, and lets a thread ask for its own
 * full name. The name, its shortened system form and the work travel to the new thread in one heap
 * object, which the thread takes over once creation succeeds. Without an explicit stack size, the
 * environment setting is used, read once per process.
 */
#include "libs/platform/thread.hpp"

#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace sys {

namespace {

thread_local std::string g_thread_name;

struct Start {
  std::string name;
  std::string os_name;
  std::function<void()> fn;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Named from inside: a detached thread's handle may be gone once it ends.
  pthread_setname_np(pthread_self(), start->os_name.c_str());
  g_thread_name = std::move(start->name);
  auto fn = std::move(start->fn);
  // The work may run as long as the process, so the start record is freed before it begins.
  start.reset();
  fn();
  return nullptr;
}

}  // namespace

std::size_t parse_min_stack(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_MIN_STACK;
  std::string_view text = *value;
  // One plus sign is allowed: "+65536" gives 65536, but "++1" fails the digit check and yields the
  // default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DEFAULT_MIN_STACK;
  for (char c : text)
    if (c < '0' || c > '9') return DEFAULT_MIN_STACK;
  std::uint64_t bytes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // All characters are digits by now, so this catches a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return DEFAULT_MIN_STACK;
  if (bytes > std::numeric_limits<std::size_t>::max()) return DEFAULT_MIN_STACK;
  return static_cast<std::size_t>(bytes);
}

std::size_t min_stack_size() {
  static const std::size_t size = [] {
    const char* env = std::getenv(MIN_STACK_ENV);
    return parse_min_stack(env ? std::optional<std::string_view>(env) : std::nullopt);
  }();
  return size;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= OS_THREAD_NAME_MAX) return std::string(name);
  // name[cut] is the first byte left out. If it continues a character, cut moves back to that
  // character's lead byte and the whole character is dropped.
  std::size_t cut = OS_THREAD_NAME_MAX;
  // Step back over continuation bytes so no UTF-8 sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

Result<void> spawn_thread(std::string name, std::optional<std::size_t> stack, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(Error::from_errno(rc));
  std::size_t bytes = stack.value_or(min_stack_size());
  // A size below PTHREAD_STACK_MIN is refused, and the caller gets that error.
  int rc = pthread_attr_setstacksize(&attr, bytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return fail(Error::from_errno(rc));
  }
  std::string os_name = os_thread_name(name);
  auto* start = new Start{std::move(name), std::move(os_name), std::move(fn)};
  pthread_t thread;
  rc = pthread_create(&thread, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was created, so ownership of the record is still here.
    delete start;
    return fail(Error::from_errno(rc));
  }
  return {};
}

const std::string& current_thread_name() { return g_thread_name; }

}  // namespace sys
