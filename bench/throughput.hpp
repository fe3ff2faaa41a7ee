#pragma once
// The throughput counters of a benchmark that moves the same bytes two ways
// in one run: ours against its baseline.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

namespace bench {

struct TimedWay {
  const char* name;  // the counter is "<name>_MBps"
  double seconds;    // summed over all iterations
};

// Writes "<baseline>_MBps", "<measured>_MBps" and "ratio", the measured
// throughput over the baseline's.
inline void report_throughput(benchmark::State& state, std::size_t bytes_per_iteration, TimedWay baseline,
                              TimedWay measured) {
  const double total = static_cast<double>(bytes_per_iteration) * static_cast<double>(state.iterations());
  state.counters[std::string(baseline.name) + "_MBps"] = total / baseline.seconds / 1e6;
  state.counters[std::string(measured.name) + "_MBps"] = total / measured.seconds / 1e6;
  state.counters["ratio"] = baseline.seconds / measured.seconds;
}

}  // namespace bench
