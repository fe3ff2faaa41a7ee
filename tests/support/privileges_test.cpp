// The privilege skip: a test that cannot have root or a namespace skips where
// nothing requires them, and fails where scripts/test.sh (as root, as in CI)
// requires them. Each row runs this test program again with the probe on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/executable_path.hpp"
#include "libs/platform/process_runner.hpp"
#include "tests/support/privileges.hpp"

namespace {

constexpr const char* PROBE_ENV = "QUILLMAR_PRIVILEGE_PROBE";

TEST(PrivilegeSkip, SkipsUnlessTheRunRequiresPrivileges) {
  if (std::getenv(PROBE_ENV)) {
    // The probe: a capability that is missing.
    if (std::getenv(PROBE_ENV) == std::string("1")) {
      QM_SKIP_WITHOUT_PRIVILEGE("probe capability " << 42 << " missing");
    }
    return;
  }
  auto self = sys::executable_path();
  ASSERT_TRUE(self.has_value());
  struct Row {
    std::optional<std::string> required;  // QUILLMAR_REQUIRE_PRIVILEGES, unset when none
    bool fails;
  };
  const Row rows[] = {{std::nullopt, false}, {"0", false}, {"", false}, {"1", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.required.value_or("<unset>"));
    std::vector<std::string> args = {"-u", test_support::REQUIRE_PRIVILEGES_ENV, std::string(PROBE_ENV) + "=1"};
    if (row.required) args.push_back(std::string(test_support::REQUIRE_PRIVILEGES_ENV) + "=" + *row.required);
    args.insert(args.end(), {*self, "--gtest_filter=PrivilegeSkip.SkipsUnlessTheRunRequiresPrivileges"});
    sys::RealProcessRunner runner;
    auto done = runner.run({"/usr/bin/env", args, std::nullopt});
    ASSERT_TRUE(done.has_value()) << done.error().message;
    const std::string& out = done->stdout_bytes;
    EXPECT_NE(out.find("probe capability 42 missing"), std::string::npos) << out;
    if (row.fails) {
      EXPECT_FALSE(done->status.success());
      EXPECT_NE(out.find("needs a privilege this run must have (QUILLMAR_REQUIRE_PRIVILEGES=1): probe capability 42 "
                         "missing"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("[  FAILED  ] PrivilegeSkip.SkipsUnlessTheRunRequiresPrivileges"), std::string::npos) << out;
    } else {
      EXPECT_TRUE(done->status.success()) << out;
      EXPECT_NE(out.find("[  SKIPPED ] PrivilegeSkip.SkipsUnlessTheRunRequiresPrivileges"), std::string::npos) << out;
    }
  }
}

}  // namespace
