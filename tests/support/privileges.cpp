#include "tests/support/privileges.hpp"

#include <cstdlib>
#include <string_view>

namespace test_support {

// Only the exact value "1" counts; unset, empty or "0" all leave privileges optional.
bool privileges_required() {
  const char* value = std::getenv(REQUIRE_PRIVILEGES_ENV);
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace test_support
