// The platform facts the paths rest on: home directory, program path, thread
// numbers and ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "libs/platform/home_dir.hpp"
#include "libs/platform/process_info.hpp"

namespace {

TEST(PlatformHomeDir, UnknownUserHasNoHome) {
  // A uid far outside any allocated range has no entry.
  EXPECT_EQ(sys::password_db_home_dir(3999999999u), std::nullopt);
}

TEST(PlatformProcessInfo, FileStem) {
  // Only the last extension is removed, so archive.tar.gz keeps its .tar. A dot at the start of a
  // name begins no extension, a slash at the end is ignored, and a path with no final name, such
  // as "/" or "/x/..", gives an empty stem.
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Quillmar.app/Contents/MacOS/service", "service"},
      {"service", "service"},
      {"./build/service.bin", "service"},
      {"/x/archive.tar.gz", "archive.tar"},
      {"/x/.hidden", ".hidden"},
      {"/x/name.", "name"},
      {"/x/dir/", "dir"},
      {"/x/..", ""},
      {"/", ""},
      {"", ""},
  };
  for (auto [path, stem] : cases) EXPECT_EQ(sys::file_stem(path), stem) << path;
}

TEST(PlatformProcessInfo, ProgramPathDefaultsToKernelCommandLineThenRecorded) {
  // Has to be read before set_program_path below, because the recorded path then takes the place
  // of the kernel's answer.
  std::string from_kernel = sys::program_path();
  EXPECT_FALSE(from_kernel.empty());
  // This is the name of the test binary itself, so renaming that binary means changing this text.
  EXPECT_EQ(sys::program_stem(), "test_platform");
  sys::set_program_path("/Applications/Quillmar.app/Contents/MacOS/service");
  EXPECT_EQ(sys::program_path(), "/Applications/Quillmar.app/Contents/MacOS/service");
  EXPECT_EQ(sys::program_stem(), "service");
}

TEST(PlatformProcessInfo, ThreadNumbersAreUniqueAndStable) {
  // The test body runs on the main thread.
  EXPECT_EQ(sys::thread_number(), 1u);
  // Starts with the main thread's own number, so a new thread that is given 1 counts as a
  // duplicate.
  std::set<std::uint64_t> seen{sys::thread_number()};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t first = 0, second = 0;
    // Each thread is joined before the next one starts, so the system may reuse its thread id. The
    // number must still be new, which a value derived from the system's id would not ensure.
    std::thread([&] {
      first = sys::thread_number();
      second = sys::thread_number();
    }).join();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(seen.insert(first).second) << "number " << first << " given twice";
  }
  EXPECT_EQ(sys::thread_number(), 1u);
}

TEST(PlatformProcessInfo, Ids) {
  EXPECT_EQ(sys::process_id(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(sys::effective_uid(), static_cast<std::uint32_t>(geteuid()));
  EXPECT_EQ(sys::real_uid(), static_cast<std::uint32_t>(getuid()));
}

}  // namespace
