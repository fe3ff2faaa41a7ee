#pragma once
// What a child of ours must not inherit, set up for as long as it lives: a
// descriptor without close-on-exec on number 57, SIGUSR1 blocked and
// SIGUSR2 ignored. A child started meanwhile should hold descriptors 0, 1
// and 2 only and show "SigBlk:" and "SigIgn:" of all zeros.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace test_support {

class InheritanceTraps {
 public:
  static constexpr int LEAKED_FD = 57;

  InheritanceTraps() {
    const int leaked = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(leaked, 0);
    EXPECT_EQ(::dup2(leaked, LEAKED_FD), LEAKED_FD);
    ::close(leaked);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    EXPECT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(sigaction(SIGUSR2, &ignore, &old_usr2_), 0);
  }
  ~InheritanceTraps() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGUSR2, &old_usr2_, nullptr);
    ::close(LEAKED_FD);
  }
  InheritanceTraps(const InheritanceTraps&) = delete;
  InheritanceTraps& operator=(const InheritanceTraps&) = delete;

 private:
  sigset_t old_mask_{};
  struct sigaction old_usr2_ {};
};

}  // namespace test_support
