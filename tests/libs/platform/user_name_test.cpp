/*
 * Looks up account names by numeric user id, with "Unknown" for an id that has no entry.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "libs/platform/user_name.hpp"

namespace {

TEST(Username, EntryNameOrUnknown) {
  EXPECT_EQ(sys::username_of(0), "root");
  EXPECT_EQ(sys::username_of(54999), "Unknown");
  EXPECT_EQ(sys::current_username(), sys::username_of(static_cast<std::uint32_t>(::geteuid())));
}

}  // namespace
