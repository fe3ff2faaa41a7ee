#pragma once
// Named operating-system threads with an explicit stack size. The process's
// minimum thread stack comes from QUILLMAR_MIN_STACK (decimal bytes), else 2 MiB.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/platform/error.hpp"

namespace sys {

inline constexpr std::size_t DEFAULT_MIN_STACK = 2 * 1024 * 1024;
inline constexpr const char* MIN_STACK_ENV = "QUILLMAR_MIN_STACK";
// Linux keeps at most 15 bytes of a thread name (plus the terminating zero).
inline constexpr std::size_t OS_THREAD_NAME_MAX = 15;

// The stack size a setting's text stands for: an optional "+" and decimal
// digits that fit 64 bits; anything else (absent, empty, "-1", "64k") gives 2 MiB.
std::size_t parse_min_stack(std::optional<std::string_view> value);
// The process's minimum stack size, read from the environment once.
std::size_t min_stack_size();

// The name as the operating system keeps it: cut to 15 bytes, never inside a
// UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// Starts a detached thread running fn. A stack of nullopt means min_stack_size().
// The error is the system's ("Resource temporarily unavailable (os error 11)").
Result<void> spawn_thread(std::string name, std::optional<std::size_t> stack, std::function<void()> fn);

// The full name given to spawn_thread on this thread ("" for others); logs use it.
const std::string& current_thread_name();

}  // namespace sys
