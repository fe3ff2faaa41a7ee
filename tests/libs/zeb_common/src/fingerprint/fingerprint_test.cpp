/*
 * Checks how a machine's readings become a device fingerprint. A FingerprintSources of lambdas
 * stands in for the machine, build_fingerprint_info turns its readings into named text components,
 * and compute_fingerprint joins the requested components and applies the key. For non-empty data
 * the result has 96 bytes: a 64-byte SHA-512 digest, then two 16-byte AES blocks. With the full
 * component list, id and addr fill those two blocks and the earlier components go into the digest.
 * Further tests compare with a Python reference, check that concurrent callers share one
 * collection, and run the process-wide instance on the real host.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libs/zeb_common/src/config/id.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/fingerprint/fingerprint.hpp"
#include "libs/zeb_common/src/fingerprint/fingerprint_key.hpp"
#include "tests/support/temp_dir.hpp"

namespace fp = zeb_common::fingerprint;
using fp::Block;
using fp::Bytes;

namespace {

// Two lower-case digits per byte, so 0x0A gives "0a" and a 64-byte digest gives 128 characters.
// Comparing whole strings therefore also compares lengths.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}
// Views the characters as unsigned bytes, so a value such as 0xC3 prints as "c3" and is not
// sign-extended on platforms where char is signed.
std::string hex(std::string_view text) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Needs at least 32 hex digits and ignores further ones. Shorter text makes substr or stoi throw,
// which would end the program for TEST_KEY, since that is built during static initialization.
Block block_from_hex(std::string_view h) {
  Block b{};
  for (std::size_t i = 0; i < 16; ++i)
    b[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return b;
}

const Block TEST_KEY = block_from_hex("2b7e151628aed2a6abf7158809cf4f3c");
// This is the complete output for empty data, and also the first 64 bytes when the data is so
// short that it goes wholly into the AES blocks.
const std::string SHA512_OF_EMPTY =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a5"
    "38327af927da3e";

// A machine with every reading known.
fp::FingerprintSources fixed_sources(std::string id = "123456789") {
  // Only the id varies between callers. The interface list is empty, so a case that makes the
  // primary address fail has to supply its own list to get a non-zero address.
  fp::FingerprintSources s;
  // The id is captured by copy because the returned sources outlive the parameter.
  s.host_id = [id] { return id; };
  s.cpu = [] { return sys::CpuSnapshot{8, "Test CPU @ 3.20GHz", 3200}; };
  s.physical_cores = [] { return std::optional<std::uint32_t>(4); };
  // The text ends in a newline, as command output does. The addr component must pick out the
  // address, drop the colons and append four zeros: 12 digits become the 16 characters
  // "a483e70102030000".
  s.primary_address_text = [] { return sys::Result<std::string>("a4:83:e7:01:02:03\n"); };
  s.link_layer_addresses = [] { return sys::Result<std::vector<sys::MacAddress>>(std::vector<sys::MacAddress>{}); };
  return s;
}

// Other tests build their expected blocks with aes128_encrypt_block itself, so this known answer
// is what anchors them.
TEST(Fingerprint, AesMatchesTheFips197Vector) {
  auto out = fp::aes128_encrypt_block(block_from_hex("000102030405060708090a0b0c0d0e0f"),
                                      block_from_hex("00112233445566778899aabbccddeeff"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(hex(*out), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(Fingerprint, ComponentsOfAKnownMachine) {
  fp::FingerprintInfo info = fp::build_fingerprint_info(fixed_sources());
  const std::pair<const char*, const char*> expected[] = {
      {"eol", "\n"},
      {"endianness", "LE"},
      {"brand", "Test CPU @ 3.20GHz"},
      {"speed_max", "3200"},
      {"cores", "8"},
      {"physical_cores", "4"},
      {"mem_total", "0"},
      {"platform", "macos"},
      {"arch", "aarch64"},
      {"id", "123456789       "},
      {"addr", "a483e70102030000"},
  };
  for (const auto& [name, text] : expected) EXPECT_EQ(fp::fingerprint_component(&info, name), text) << name;
  // Lookup is exact, including case and trailing spaces. An unknown name gives nullopt, which
  // differs from a known component with empty text, such as brand on a machine without processors.
  for (const char* unknown : {"ID", "", "eol ", "hostname"})
    EXPECT_EQ(fp::fingerprint_component(&info, unknown), std::nullopt) << unknown;
  EXPECT_EQ(fp::fingerprint_component(nullptr, "eol"), std::nullopt);
}

TEST(Fingerprint, SubstitutesForFailedReadings) {
  struct Case {
    const char* label;
    // Applied to a fresh copy of the fixed sources, so each case departs from the known machine
    // only in the readings it replaces.
    std::function<void(fp::FingerprintSources&)> change;
    const char* component;
    std::string expected;
  };
  using Addrs = sys::Result<std::vector<sys::MacAddress>>;
  using Text = sys::Result<std::string>;
  const Case cases[] = {
      {"no processors: empty brand", [](auto& s) { s.cpu = [] { return sys::CpuSnapshot{}; }; }, "brand", ""},
      {"no processors: empty speed", [](auto& s) { s.cpu = [] { return sys::CpuSnapshot{}; }; }, "speed_max", ""},
      {"no processors: zero cores", [](auto& s) { s.cpu = [] { return sys::CpuSnapshot{}; }; }, "cores", "0"},
      {"no frequency", [](auto& s) { s.cpu = [] {
                                       // A processor is present here, so a zero frequency is
                                       // reported as "0". The empty speed text belongs to a
                                       // snapshot with no processors at all.
                                       return sys::CpuSnapshot{2, "B", 0};
                                     }; }, "speed_max", "0"},
      {"physical cores unknown", [](auto& s) { s.physical_cores = [] { return std::optional<std::uint32_t>(); }; },
       "physical_cores", "1"},
      {"id of 20 characters", [](auto& s) { s.host_id = [] { return std::string("abcdefghijklmnopqrst"); }; }, "id",
       "abcdefghijklmnop"},
      {"short id", [](auto& s) { s.host_id = [] { return std::string("42"); }; }, "id", "42              "},
      {"empty id", [](auto& s) { s.host_id = [] { return std::string(); }; }, "id", std::string(16, ' ')},
      // Cut and padded by bytes: always 16 bytes, even when a character is split.
      {"non-ASCII id", [](auto& s) { s.host_id = [] { return std::string("\xC3\xA9"); }; }, "id",
       "\xC3\xA9" + std::string(14, ' ')},
      {"non-ASCII id split", [](auto& s) { s.host_id = [] { return std::string("abcdefghijklmno\xC3\xA9"); }; }, "id",
       "abcdefghijklmno\xC3"},
      {"upper-case output kept",
       [](auto& s) { s.primary_address_text = [] { return Text("ether A4:83:E7:0A:0B:0C brd"); }; }, "addr",
       "A483E70A0B0C0000"},
      {"primary fails: first non-zero interface address",
       [](auto& s) {
         s.primary_address_text = [] { return Text(sys::fail("interface not found")); };
         // The all-zero address is skipped and the second entry taken. Addresses from this list
         // are written in upper case (0x0f becomes "0F"), whereas text from the primary source
         // keeps the case it came in.
         s.link_layer_addresses = [] {
           return Addrs(std::vector<sys::MacAddress>{{0, 0, 0, 0, 0, 0}, {0xa4, 0x83, 0xe7, 1, 2, 0x0f}});
         };
       },
       "addr", "A483E701020F0000"},
      {"primary output without an address",
       [](auto& s) {
         // The reading succeeds but holds no address, and that leads to the interface list just as
         // a failed reading does.
         s.primary_address_text = [] { return Text("no address here"); };
         s.link_layer_addresses = [] { return Addrs(std::vector<sys::MacAddress>{{2, 0, 0, 0, 0, 1}}); };
       },
       "addr", "0200000000010000"},
      {"nothing known: zeros",
       [](auto& s) {
         // Five pairs do not make an address, so the list is tried next. It fails too, and addr
         // becomes sixteen zeros, keeping its usual length.
         s.primary_address_text = [] { return Text("a4:83:e7:01:02"); };
         s.link_layer_addresses = [] { return Addrs(sys::fail("no interfaces")); };
       },
       "addr", "0000000000000000"},
  };
  for (const auto& c : cases) {
    auto sources = fixed_sources();
    c.change(sources);
    fp::FingerprintInfo info = fp::build_fingerprint_info(sources);
    EXPECT_EQ(fp::fingerprint_component(&info, c.component), c.expected) << c.label;
    // The id must fill exactly one AES block whatever the host reports. A different length would
    // shift addr off its block boundary in the full component list.
    EXPECT_EQ(info.id.size(), 16u) << c.label;
    EXPECT_EQ(info.mem_total, "0") << c.label;
  }
}

TEST(Fingerprint, MacTextCheckAndSearch) {
  // Valid text is six two-digit hex pairs joined by colons, in either case. Several rejected
  // entries, such as "a4:83:e7:01:0203:", also have 17 characters, so checking the length alone
  // would not be enough.
  const std::pair<const char*, bool> checks[] = {
      {"A4:83:E7:01:02:03", true},  {"a4:83:e7:01:02:03", true},
      {"a4:83:e7:01:02", false},    {"a4-83-e7-01-02-03", false},
      {"a4:83:e7:01:02:0g", false}, {"a4:83:e7:01:02:03:", false},
      {"a4:83:e7:01:0203:", false}, {"", false},
  };
  for (const auto& [text, valid] : checks) EXPECT_EQ(fp::is_valid_mac_text(text), valid) << text;
  // With two addresses in the output, the first one wins.
  EXPECT_EQ(fp::mac_from_output("ether 02:fc:00:00:00:01 and 11:22:33:44:55:66").value(), "02:fc:00:00:00:01");
  EXPECT_EQ(fp::mac_from_output("a4:83:e7:01:02").error().message, "wrong mac format");
  // The address in this text is well formed, yet the encoding error is reported: the UTF-8 check
  // covers the whole output and takes precedence over the search.
  EXPECT_EQ(fp::mac_from_output("\xFF a4:83:e7:01:02:03").error().message, "output is not UTF-8");
}

TEST(Fingerprint, EmptyDataIsTheDigestOfNothing) {
  fp::FingerprintInfo info = fp::build_fingerprint_info(fixed_sources());
  // Unknown names are passed over without an error and add no bytes, so all three lists produce
  // empty data. The output is then the bare 64-byte digest, with no AES blocks after it.
  const std::vector<std::vector<std::string_view>> cases = {{}, {"unknown"}, {"ID", "nope"}};
  for (const auto& names : cases) {
    auto out = fp::compute_fingerprint(&info, names, TEST_KEY);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(hex(*out), SHA512_OF_EMPTY);
  }
  // Without collected information every component is empty.
  std::vector<std::string_view> all(fp::ALL_COMPONENTS.begin(), fp::ALL_COMPONENTS.end());
  EXPECT_EQ(hex(fp::compute_fingerprint(nullptr, all, TEST_KEY).value()), SHA512_OF_EMPTY);
}

TEST(Fingerprint, OnlyEolEncryptsOneByteAndAZeroBlock) {
  fp::FingerprintInfo info = fp::build_fingerprint_info(fixed_sources());
  std::vector<std::string_view> names = {"eol"};
  auto out = fp::compute_fingerprint(&info, names, TEST_KEY).value();
  ASSERT_EQ(out.size(), 96u);
  // The single data byte goes to the AES part, padded with zeros to 16 bytes. Nothing is left for
  // the digest, so the first 64 bytes are those of empty input.
  Block first{};
  first[0] = 0x0A;
  EXPECT_EQ(hex(std::span(out).first(64)), SHA512_OF_EMPTY);
  EXPECT_EQ(hex(std::span(out).subspan(64, 16)), hex(fp::aes128_encrypt_block(TEST_KEY, first).value()));
  // The second block is the encryption of plain zeros, not of zeros mixed with the first block's
  // output. Two blocks are written even when the data would fit in one.
  EXPECT_EQ(hex(std::span(out).subspan(80, 16)), hex(fp::aes128_encrypt_block(TEST_KEY, Block{}).value()));
}

TEST(Fingerprint, ChangingTheIdChangesOnlyItsBlock) {
  std::vector<std::string_view> all(fp::ALL_COMPONENTS.begin(), fp::ALL_COMPONENTS.end());
  // "first-id" is padded with 8 spaces and "second-id" with 7, so both ids take 16 bytes and
  // everything after them keeps its position.
  auto a_info = fp::build_fingerprint_info(fixed_sources("first-id"));
  auto b_info = fp::build_fingerprint_info(fixed_sources("second-id"));
  auto a = fp::compute_fingerprint(&a_info, all, TEST_KEY).value();
  auto b = fp::compute_fingerprint(&b_info, all, TEST_KEY).value();
  ASSERT_EQ(a.size(), 96u);
  ASSERT_EQ(b.size(), 96u);
  // The id is not part of the hashed bytes, so the digest stays equal. The addr block stays equal
  // too, because each block is encrypted separately and a change in one does not carry into the
  // next.
  EXPECT_EQ(hex(std::span(a).first(64)), hex(std::span(b).first(64)));
  EXPECT_NE(hex(std::span(a).subspan(64, 16)), hex(std::span(b).subspan(64, 16)));
  EXPECT_EQ(hex(std::span(a).subspan(80, 16)), hex(std::span(b).subspan(80, 16)));
}

// Every tail length that matters, and the version check's eleven names,
// against the reference computed by Debian's python3 (hashlib, cryptography).
TEST(Fingerprint, MatchesAnIndependentReference) {
  // A non-zero status means that the interpreter or the module is missing. The test is then
  // skipped, because it has nothing to compare with.
  if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Debian's /usr/bin/python3 with python3-cryptography is not available";
  struct Case {
    std::string label;
    fp::FingerprintInfo info;
    std::vector<std::string_view> names;
  };
  std::vector<Case> cases;
  fp::FingerprintInfo machine = fp::build_fingerprint_info(fixed_sources());
  cases.push_back({"eleven names", machine, {fp::ALL_COMPONENTS.begin(), fp::ALL_COMPONENTS.end()}});
  // A repeated name is added each time it appears: 16 + 1 + 16 gives 33 bytes, with the second id
  // starting off a block boundary.
  cases.push_back({"a name twice", machine, {"id", "eol", "id"}});
  // The lengths lie just below, at and above one block (16) and two blocks (32), where padding and
  // the split between digest and AES part change. 48 and 200 leave longer input for the digest.
  for (std::size_t n : {1, 15, 16, 17, 31, 32, 33, 48, 200}) {
    fp::FingerprintInfo info = machine;
    info.brand.clear();
    // The letters run A to Z and start again at i = 26, so neighbouring bytes differ and a byte
    // taken from the wrong place changes the result.
    for (std::size_t i = 0; i < n; ++i) info.brand += static_cast<char>('A' + i % 26);
    cases.push_back({"brand of " + std::to_string(n), info, {"brand"}});
  }
  // The production key too.
  const Block& production_key = fp::FINGERPRINT_KEY;

  test_support::TempDir tmp;
  std::string input;
  for (const auto& c : cases) {
    std::string data;
    for (auto name : c.names)
      if (auto t = fp::fingerprint_component(&c.info, name)) data += *t;
    // One line per case and key: the key, a space, then the data in hex, or "-" when there is
    // none. Hex keeps the newline of eol from breaking the line. The comparison loop below must
    // use the same order, since replies are matched by position.
    for (const Block* key : {&TEST_KEY, &production_key})
      input += hex(*key) + " " + (data.empty() ? "-" : hex(data)) + "\n";
  }
  // A pipe opened with "r" only carries the script's output, so its input comes from a file
  // redirected by the shell.
  test_support::write_file(tmp / "input.txt", input);
  std::string command =
      "/usr/bin/python3 '" QUILLMAR_TEST_DIR "/reference_fingerprint.py' < '" + (tmp / "input.txt").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> reference;
  // A reply of 96 bytes is 192 hex digits, so it fits in one fgets call. A line longer than the
  // buffer would be split into two entries and upset the count below.
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) reference.emplace_back(std::string(line, std::strcspn(line, "\n")));
  // pclose waits for the script and returns its status, so a script that failed halfway is caught
  // before its replies are used.
  ASSERT_EQ(::pclose(pipe), 0);
  // 11 cases with two keys need 22 replies. Stopping here on a mismatch keeps reference[i++]
  // within bounds.
  ASSERT_EQ(reference.size(), cases.size() * 2);

  std::size_t i = 0;
  for (const auto& c : cases) {
    for (const Block* key : {&TEST_KEY, &production_key}) {
      auto ours = fp::compute_fingerprint(&c.info, c.names, *key);
      ASSERT_TRUE(ours.has_value()) << c.label;
      EXPECT_EQ(hex(*ours), reference[i++]) << c.label;
      EXPECT_EQ(ours->size(), 96u) << c.label;
    }
  }
}

TEST(Fingerprint, CollectsOnceAndCachesForTheVersionCheck) {
  std::atomic<int> collections{0};
  auto sources = fixed_sources();
  // The reader is copied before sources.cpu is replaced, so that the counting wrapper can still
  // call the original.
  auto cpu = sources.cpu;
  sources.cpu = [&collections, cpu] {
    ++collections;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the other callers arrive
    return cpu();
  };
  fp::Fingerprinter fingerprinter(sources, TEST_KEY);
  // The cache key is the requested names joined in order without a separator.
  const std::string cache_key = "eolendiannessbrandspeed_maxcoresphysical_coresmem_totalplatformarchidaddr";
  EXPECT_EQ(fingerprinter.info(), nullptr);
  // Before the first collection the cache does not exist: nothing is kept.
  fingerprinter.cache().put(cache_key, Bytes{1, 2, 3});
  EXPECT_EQ(fingerprinter.cache().get(cache_key), std::nullopt);

  std::vector<std::string_view> all(fp::ALL_COMPONENTS.begin(), fp::ALL_COMPONENTS.end());
  // Sized before the threads start, so each thread writes to its own element and no reallocation
  // moves the elements under them.
  std::vector<Bytes> results(6);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = fingerprinter.get_fingerprint(all).value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(collections.load(), 1);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  ASSERT_NE(fingerprinter.info(), nullptr);

  // get_fingerprint computes the value but does not store it. The entry appears only after
  // cached_fingerprint has run.
  EXPECT_EQ(fingerprinter.cache().get(cache_key), std::nullopt);
  auto first = fingerprinter.cached_fingerprint(all).value();
  EXPECT_EQ(first, results[0]);
  EXPECT_EQ(fingerprinter.cache().get(cache_key), first);
  // A planted entry proves the second call reads the cache.
  fingerprinter.cache().put(cache_key, Bytes{9});
  EXPECT_EQ(fingerprinter.cached_fingerprint(all).value(), Bytes{9});
  EXPECT_EQ(collections.load(), 1);
}

TEST(Fingerprint, DeviceIdIsAnArrayOfByteValues) {
  // 128 and 255 would turn negative if the bytes were treated as signed. Empty input must give an
  // empty array, not null.
  const Bytes bytes = {0, 1, 127, 128, 255};
  EXPECT_EQ(fp::device_id_json(bytes).dump(), "[0,1,127,128,255]");
  EXPECT_EQ(fp::device_id_json({}).dump(), "[]");
}

}  // namespace

namespace {

// The process-wide fingerprinter over this machine, with CONFIG under a
// temporary home. CTest runs each case in its own process.
TEST(FingerprintProcess, UsesTheHostIdAndTheBuiltInKey) {
  test_support::TempDir home;
  // The home directory and the application name must be set before the first fingerprint call,
  // because the readings are collected then and kept for the rest of the process.
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  zeb_common::config::app_name_global().set(test_support::unique_name("FpApp"));
  std::vector<std::string_view> all(fp::ALL_COMPONENTS.begin(), fp::ALL_COMPONENTS.end());
  auto first = fp::get_fingerprint(all);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->size(), 96u);
  EXPECT_EQ(fp::get_fingerprint(all).value(), *first);

  // info() is null until something has been collected, so it is read after get_fingerprint.
  const fp::FingerprintInfo* info = fp::process_fingerprinter().info();
  ASSERT_NE(info, nullptr);
  std::string id = zeb_common::config::get_id();
  // Repeats the rule for the id component on the real id: cut to 16 bytes, then padded with
  // spaces.
  std::string expected_id = id.substr(0, std::min<std::size_t>(id.size(), 16));
  expected_id.resize(16, ' ');
  EXPECT_EQ(info->id, expected_id);
  EXPECT_EQ(info->addr.size(), 16u);
  EXPECT_EQ(info->mem_total, "0");
  EXPECT_NE(info->cores, "0");

  Block id_block{};
  std::copy(info->id.begin(), info->id.end(), id_block.begin());
  // With the full list the id sits at bytes 64 to 79. Encrypting it here with the built-in key
  // shows that the process-wide instance uses that key.
  EXPECT_EQ(hex(std::span(*first).subspan(64, 16)),
            hex(fp::aes128_encrypt_block(fp::FINGERPRINT_KEY, id_block).value()));
}

}  // namespace
