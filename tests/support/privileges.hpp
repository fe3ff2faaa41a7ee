#pragma once
// Tests that need root or namespaces (other users, a private mount, pid or
// network namespace, device nodes) skip loudly where the machine cannot give
// them. scripts/test.sh sets QUILLMAR_REQUIRE_PRIVILEGES=1 when it runs as
// root, as CI does: there the same missing capability fails the test, so a
// broken runner cannot pass these suites as "skipped".
//
//   if (::geteuid() != 0) QM_SKIP_WITHOUT_PRIVILEGE("peer users are switched with setuid (root)");
//   if (auto why = sandbox::Sandbox::unavailable()) QM_SKIP_WITHOUT_PRIVILEGE("sandbox unavailable: " << *why);
#include <gtest/gtest.h>

namespace test_support {

inline constexpr const char* REQUIRE_PRIVILEGES_ENV = "QUILLMAR_REQUIRE_PRIVILEGES";

// QUILLMAR_REQUIRE_PRIVILEGES is "1".
bool privileges_required();

}  // namespace test_support

// Skips the current test with the streamed reason, or fails it where
// privileges are required. Returns from the enclosing void function; the
// switch keeps an "if" around the macro from taking its "else".
#define QM_SKIP_WITHOUT_PRIVILEGE(reason)                                                                \
  switch (0)                                                                                             \
  case 0:                                                                                                \
  default:                                                                                               \
    if (::test_support::privileges_required())                                                           \
      GTEST_FAIL() << "needs a privilege this run must have (" << ::test_support::REQUIRE_PRIVILEGES_ENV \
                   << "=1): " << reason;                                                                 \
    else                                                                                                 \
      GTEST_SKIP() << reason
