/*
 * Exercises the platform thread helpers: parsing a minimum stack size from text, shortening a
 * thread name for the system, and spawning a named thread with a chosen stack. The spawn test
 * reads name and stack size inside the new thread and hands them back through a promise, so the
 * test thread does the comparing. A spawn the system refuses comes back as an error value.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <optional>
#include <string>

#include "libs/platform/thread.hpp"

namespace {

TEST(MinStack, DecimalBytesOrTheDefault) {
  struct Row {
    std::optional<std::string_view> value;
    std::size_t bytes;
  };
  // 2097152 is 2 MiB, the default for absent or unparsable text. An explicit 0 is a valid number
  // and is kept.
  const Row rows[] = {
      {std::nullopt, 2097152},
      {"65536", 65536},
      {"+65536", 65536},
      {"0", 0},
      {"18446744073709551615", static_cast<std::size_t>(18446744073709551615ull)},
      {"18446744073709551616", 2097152},  // overflows 64 bits
      {"", 2097152},
      {"+", 2097152},
      {"64k", 2097152},
      {"-1", 2097152},
      {" 65536", 2097152},
      {"65536 ", 2097152},
      {"++1", 2097152},
  };
  for (const auto& row : rows)
    EXPECT_EQ(sys::parse_min_stack(row.value), row.bytes) << (row.value ? *row.value : "(absent)");
}

TEST(SpawnThread, NamedForTheSystemCutTo15BytesFullNameKeptForLogs) {
  // Linux allows 15 bytes plus the terminating NUL, so the last 5 of these 20 bytes go.
  EXPECT_EQ(sys::os_thread_name("quillmar-auto-update"), "quillmar-auto-u");
  EXPECT_EQ(sys::os_thread_name("short"), "short");
  // Never split a UTF-8 sequence: "\xC3\xA4" would straddle byte 15.
  EXPECT_EQ(sys::os_thread_name("abcdefghijklmn\xC3\xA4xyz"), "abcdefghijklmn");

  struct Seen {
    std::string os_name;
    std::string full_name;
    // Stays 0 if the attributes cannot be read, which fails the size check below.
    std::size_t stack = 0;
  };
  std::promise<Seen> done;
  auto started = sys::spawn_thread("quillmar-auto-update", 65536, [&] {
    Seen seen;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.os_name = name;
    seen.full_name = sys::current_thread_name();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen.stack);
      pthread_attr_destroy(&attr);
    }
    done.set_value(seen);
  });
  ASSERT_TRUE(started) << started.error().message;
  Seen seen = done.get_future().get();
  EXPECT_EQ(seen.os_name, "quillmar-auto-u");
  EXPECT_EQ(seen.full_name, "quillmar-auto-update");
  EXPECT_EQ(seen.stack, 65536u);
  // The full name belongs to the spawned thread; the test thread has none.
  EXPECT_EQ(sys::current_thread_name(), "");
}

TEST(SpawnThread, StackTheSystemCannotGiveIsAnError) {
  // 2^62 bytes exceed the address space a process can map.
  auto started = sys::spawn_thread("too-big", std::size_t{1} << 62, [] {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("(os error "), std::string::npos) << started.error().message;
}

}  // namespace
