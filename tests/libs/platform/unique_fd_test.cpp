// The descriptor owner every hand-written close-on-scope holder was replaced by.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "libs/platform/unique_fd.hpp"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh pipe; the test owns both ends through the returned numbers.
std::pair<int, int> fresh_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFd, ClosesAtScopeEndAndOnResetButNotAfterRelease) {
  auto [a, b] = fresh_pipe();
  {
    sys::UniqueFd owner(a);
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.get(), a);
  }
  EXPECT_FALSE(is_open(a));

  sys::UniqueFd owner(b);
  int released = owner.release();
  EXPECT_EQ(released, b);
  EXPECT_FALSE(owner.valid());
  EXPECT_EQ(owner.get(), -1);
  EXPECT_TRUE(is_open(b));

  owner.reset(b);
  owner.reset(b);  // taking the same descriptor again must not close it
  EXPECT_TRUE(is_open(b));
  owner.reset();
  EXPECT_FALSE(is_open(b));
  EXPECT_FALSE(owner.valid());
}

TEST(UniqueFd, MovingHandsOverOwnershipAndClosesWhatTheTargetHeld) {
  auto [a, b] = fresh_pipe();
  sys::UniqueFd first(a);
  sys::UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), a);

  sys::UniqueFd third(b);
  third = std::move(second);  // b is closed, a lives on in `third`
  EXPECT_FALSE(is_open(b));
  EXPECT_TRUE(is_open(a));
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(third.get(), a);

  third = sys::UniqueFd();
  EXPECT_FALSE(is_open(a));
}

TEST(UniqueFd, ClosingLeavesErrnoOfTheFailedCallInPlace) {
  auto [a, b] = fresh_pipe();
  ::close(b);
  sys::UniqueFd owner(a);
  errno = ENOENT;  // as left by the call the caller is about to report
  owner.reset();
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(is_open(a));

  // Even when closing itself fails (the number no longer names anything).
  sys::UniqueFd stale(b);
  errno = EACCES;
  stale.reset();
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
