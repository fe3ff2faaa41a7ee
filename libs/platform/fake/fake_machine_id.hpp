#pragma once
// Test stand-in for the machine identifier: a fixed text after a given number
// of failed reads (or failing for ever).
#include <atomic>
#include <limits>
#include <string>

#include "libs/platform/machine_id.hpp"

namespace sys::fake {

class FakeMachineIdSource final : public MachineIdSource {
 public:
  static constexpr int kAlways = std::numeric_limits<int>::max();

  explicit FakeMachineIdSource(std::string value, int failures = 0, std::string error = "machine id unavailable")
      : value_(std::move(value)), failures_(failures), error_(std::move(error)) {}

  Result<std::string> read_machine_id() override {
    int n = calls_.fetch_add(1);
    if (n < failures_) return fail(error_);
    return value_;
  }

  int calls() const { return calls_.load(); }

 private:
  std::string value_;
  int failures_;
  std::string error_;
  std::atomic<int> calls_{0};
};

}  // namespace sys::fake
