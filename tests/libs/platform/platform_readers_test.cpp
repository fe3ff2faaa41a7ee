// The text parsers of the platform layer behind the fingerprint, on fixture
// text, and the readers on this machine's own files (read only).
#include <gtest/gtest.h>

#include "libs/platform/cpu_info.hpp"
#include "libs/platform/net_route.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Processors 0 and 1 share the pair (0, 0), 2 has (0, 1) and 3 has (1, 0), which makes four
// logical processors on three physical cores. Processor 1 carries another brand and clock, so a
// parser that lets later blocks overwrite the first is caught.
const char* const X86_CPUINFO =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
    "cpu MHz\t\t: 2199.998\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nmodel name\t: Other Brand\ncpu MHz\t\t: 1000.000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n";

// This text has neither a model name, a clock nor core ids, so only the two processor lines can be
// counted.
const char* const ARM_CPUINFO =
    "processor\t: 0\nBogoMIPS\t: 48.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n\n"
    "processor\t: 1\nBogoMIPS\t: 48.00\n";

TEST(PlatformReaders, CpuInfoParsing) {
  struct Case {
    const char* label;
    const char* text;
    // The values stand in the order logical count, brand, whole MHz. A missing brand is empty and
    // a missing or unreadable clock is 0; 2199.998 is cut to 2199, not rounded.
    sys::CpuSnapshot expected;
    // Empty when the text gives no core ids, which keeps "not known" apart from a count of zero.
    std::optional<std::uint32_t> physical;
  };
  const Case cases[] = {
      // Brand and frequency of the first processor; cores by (physical id, core id).
      {"x86", X86_CPUINFO, {4, "Intel(R) Xeon(R) CPU @ 2.20GHz", 2199}, 3},
      {"arm without brand or clock", ARM_CPUINFO, {2, "", 0}, std::nullopt},
      {"empty", "", {0, "", 0}, std::nullopt},
      {"CRLF and odd spacing",
       "processor : 0\r\nmodel name :  Brand X \r\ncpu MHz : junk\r\n",
       {1, "Brand X", 0},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto snap = sys::parse_cpuinfo(c.text);
    EXPECT_EQ(snap.logical_count, c.expected.logical_count) << c.label;
    EXPECT_EQ(snap.brand, c.expected.brand) << c.label;
    EXPECT_EQ(snap.frequency_mhz, c.expected.frequency_mhz) << c.label;
    EXPECT_EQ(sys::parse_physical_cores(c.text), c.physical) << c.label;
  }
}

TEST(PlatformReaders, DefaultRouteParsing) {
  // The kernel's heading line comes before each body and must not be taken for a route.
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT   \n";
  struct Case {
    const char* label;
    std::string body;
    sys::Result<std::string> expected;
  };
  // A default route has destination 00000000. In the Flags column bit 1 means the route is up and
  // bit 2 that it uses a gateway, so 0003 is usable and 0002 is down. That is why eth9 loses to
  // eth1 although its metric of 0 is lower than 50.
  const Case cases[] = {
      {"one default route",
       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0   \n"
       "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0   \n",
       "eth0"},
      {"lowest metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "en1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "en1"},
      {"route that is down is skipped",
       "eth9\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "eth1"},
      {"no default route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       sys::fail(sys::ErrorKind::NotFound, "interface not found")},
      {"malformed lines", "eth0 00000000\ngarbage\n", sys::fail(sys::ErrorKind::NotFound, "interface not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::parse_default_route_interface(header + c.body), c.expected) << c.label;
  // Text without even the heading is an error as well, not an empty interface name.
  EXPECT_FALSE(sys::parse_default_route_interface("").has_value());
}

TEST(PlatformReaders, InterfaceAddressStaysInsideTheDirectory) {
  test_support::TempDir tmp;
  test_support::write_file(tmp / "net/eth0/address", "a4:83:e7:01:02:03\n");
  // This file lies one level above the directory given to the reader. Joined without a check, ".."
  // and "eth0/../.." would reach it, and "../net/eth0" would lead back to the real address file,
  // so these names must be refused for their form.
  test_support::write_file(tmp / "address", "outside");
  // The text comes back as the file holds it, newline included, so trimming is left to the caller.
  EXPECT_EQ(sys::interface_address_text("eth0", tmp / "net").value(), "a4:83:e7:01:02:03\n");
  for (const char* bad : {"", ".", "..", "../net/eth0", "eth0/../.."})
    EXPECT_FALSE(sys::interface_address_text(bad, tmp / "net").has_value()) << bad;
  // A well-formed name that has no entry also gives an error.
  EXPECT_FALSE(sys::interface_address_text("eth7", tmp / "net").has_value());
}

TEST(PlatformReaders, ThisMachineHasProcessors) { EXPECT_GE(sys::cpu_snapshot().logical_count, 1u); }

}  // namespace
