/*
 * Answers each host query from public fields that a test fills in, after failing it as often as
 * that query's failure field asks. Each query has its own call counter, guarded by the mutex;
 * writes to the fields take no lock, so set them before other threads start asking.
 */
#pragma once
// Test stand-in for the host facts: fixed values, each of which can fail a
// given number of times before it answers.
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "libs/platform/host_info.hpp"

namespace sys::fake {

class FakeHostInfo final : public HostInfo {
 public:
  static constexpr int kAlways = std::numeric_limits<int>::max();

  std::string user_name = "root";
  int user_name_failures = 0;
  std::string host = "fake-host";
  int host_failures = 0;
  std::string host_error = "host name unavailable";
  std::vector<MacAddress> addresses;
  int address_failures = 0;

  Result<std::string> effective_user_name() override {
    std::lock_guard lock(mutex_);
    // Compares the count from before this call, then raises it, so failed calls count too: with 2
    // failures, counts 0 and 1 fail and the third call answers.
    if (user_calls_++ < user_name_failures) return fail("user database unavailable");
    return user_name;
  }
  Result<std::string> host_name() override {
    std::lock_guard lock(mutex_);
    if (host_calls_++ < host_failures) return fail(host_error);
    return host;
  }
  Result<std::vector<MacAddress>> link_layer_addresses() override {
    std::lock_guard lock(mutex_);
    if (address_calls_++ < address_failures) return fail("interface list unavailable");
    return addresses;
  }

  int host_calls() const {
    std::lock_guard lock(mutex_);
    return host_calls_;
  }
  int address_calls() const {
    std::lock_guard lock(mutex_);
    return address_calls_;
  }

 private:
  mutable std::mutex mutex_;
  int user_calls_ = 0;
  int host_calls_ = 0;
  int address_calls_ = 0;
};

}  // namespace sys::fake
