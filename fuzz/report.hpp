#pragma once
// How a fuzz target reports a broken property: what broke and the input that
// broke it (as text, or as hex where the input is binary), then abort, which
// libFuzzer records as a crash with that input saved.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz_report {

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

[[noreturn]] inline void die(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\n--- input\n%.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// Two texts that should agree: the input and what it became.
[[noreturn]] inline void die(const char* what, std::string_view a, std::string_view b, const char* a_label = "input",
                             const char* b_label = "other") {
  std::fprintf(stderr, "%s\n--- %s\n%.*s\n--- %s\n%.*s\n", what, a_label, static_cast<int>(a.size()), a.data(), b_label,
               static_cast<int>(b.size()), b.data());
  std::abort();
}

[[noreturn]] inline void die_hex(const char* what, std::span<const std::uint8_t> bytes, const char* label = "input") {
  std::fprintf(stderr, "%s\n--- %s (%zu):", what, label, bytes.size());
  for (std::uint8_t b : bytes) std::fprintf(stderr, " %02x", b);
  std::fprintf(stderr, "\n");
  std::abort();
}

[[noreturn]] inline void die_hex(const char* what, std::string_view bytes, const char* label = "input") {
  die_hex(what, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), label);
}

}  // namespace fuzz_report
