#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "libs/zeb_common/src/password_security/password_security.hpp"

namespace secrets_test {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline const std::string kUid = "0123456789abcdef0123456789abcdef-XYZ";

// A store whose machine UID is fixed and whose host key (for the last
// opening attempt) is given or absent.
inline zeb_common::password_security::SecretStore make_store(std::vector<std::uint8_t> uid,
                                                             std::optional<std::vector<std::uint8_t>> public_key = {}) {
  return zeb_common::password_security::SecretStore({
      .machine_uid = [uid] { return uid; },
      .host_public_key = [public_key] { return public_key; },
  });
}

inline std::string hex(std::span<const std::uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Runs the python3-nacl reference; nullopt when python3 or nacl is missing.
inline std::optional<std::string> run_reference(const std::string& args) {
  std::string cmd = "/usr/bin/python3 -c 'import nacl' >/dev/null 2>&1 && /usr/bin/python3 " +
                    std::string(QUILLMAR_TEST_DIR) + "/seal_check.py " + args;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

#define REQUIRE_REFERENCE(var, args)              \
  auto var = ::secrets_test::run_reference(args); \
  if (!var) GTEST_SKIP() << "Debian's /usr/bin/python3 with python3-nacl is not available"

}  // namespace secrets_test
