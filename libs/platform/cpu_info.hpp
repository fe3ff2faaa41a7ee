#pragma once
// What the device fingerprint says about the processors: how many logical
// processors there are, and the brand and frequency of the first one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

struct CpuSnapshot {
  std::size_t logical_count = 0;
  std::string brand;                // of the first logical processor; may be empty
  std::uint64_t frequency_mhz = 0;  // of the first; 0 when the system gives none
};

// Linux /proc/cpuinfo text: one block per logical processor, each opened by a
// "processor" line; "model name" is the brand, "cpu MHz" the frequency.
CpuSnapshot parse_cpuinfo(std::string_view text);
// Physical cores: the distinct ("physical id", "core id") pairs; nothing when
// the text has no "core id" lines.
std::optional<std::uint32_t> parse_physical_cores(std::string_view text);

// The running system's processors. Linux: /proc/cpuinfo, with the nominal
// maximum of cpu0's frequency scaling when the kernel exposes it.
CpuSnapshot cpu_snapshot();
// The number of physical cores; nothing when it cannot be read.
std::optional<std::uint32_t> physical_cores();

}  // namespace sys
