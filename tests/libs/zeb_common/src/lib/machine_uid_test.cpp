// The machine UID: start-up retry phase, later single attempts, the cap on
// failure lines and the host public key as last resort.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/platform/fake/fake_host_info.hpp"
#include "libs/platform/fake/fake_machine_id.hpp"
#include "libs/platform/machine_id.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/machine_uid.hpp"
#include "tests/support/temp_dir.hpp"

using sys::fake::FakeHostInfo;
using sys::fake::FakeMachineIdSource;
using zeb_common::MachineUid;

namespace {

// A MachineUid on fakes, with counters for its waits and its uses of the host key. The callbacks
// hold the address of this object, so it must stay where it was built; the atomic members already
// rule out copying. uid is declared last and so destroyed first, while the counters its callbacks
// use still exist.
struct Rig {
  std::shared_ptr<FakeMachineIdSource> source;
  std::shared_ptr<FakeHostInfo> host = std::make_shared<FakeHostInfo>();
  std::atomic<int> sleeps{0};
  std::atomic<int> key_calls{0};
  std::unique_ptr<MachineUid> uid;

  // The source fails the first `failures` reads with "no uuid" and then gives "uuid-text";
  // user_failures does the same for lookups of the user name.
  Rig(int failures, std::string user, int user_failures = 0)
      : source(std::make_shared<FakeMachineIdSource>("uuid-text", failures, "no uuid")) {
    host->user_name = std::move(user);
    host->user_name_failures = user_failures;
    uid = std::make_unique<MachineUid>(MachineUid::Deps{
        .source = source,
        .host = host,
        .sleep =
            [this](std::chrono::milliseconds d) {
              // Checks the length of the wait but does not sleep, so even 16 retries take no time.
              EXPECT_EQ(d.count(), 50);
              ++sleeps;
            },
        .host_public_key =
            [this] {
              ++key_calls;
              // Cannot be confused with the bytes of "uuid-text", so a result shows which way it
              // came.
              return std::vector<std::uint8_t>(32, 0xAB);
            },
    });
  }
};

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(MachineUid, RetryPhaseAttemptsByUser) {
  struct Case {
    const char* name;
    // A name with trailing NULs needs the explicit length, or the string would end at the first
    // NUL.
    std::string user;
    int user_failures;
    // Reads made in the retry phase alone.
    int attempts;
  } cases[] = {
      {"root", "root", 0, 16},
      {"root with trailing NULs", std::string("root\0\0", 6), 0, 16},
      {"other user", "alice", 0, 8},
      {"user database fails (Unknown)", "root", 1, 8},
      {"Root is not root", "Root", 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(FakeMachineIdSource::kAlways, c.user, c.user_failures);
    // In place before the first get, which is the call that runs the phase and writes its lines.
    zeb_common::log::Capture capture;
    EXPECT_EQ(rig.uid->get(), std::vector<std::uint8_t>(32, 0xAB));
    // The phase, then one further attempt.
    EXPECT_EQ(rig.source->calls(), c.attempts + 1);
    // Every failed attempt of the phase is followed by a wait, even the last; the further attempt
    // has none.
    EXPECT_EQ(rig.sleeps, c.attempts);
    std::vector<std::string> expected;
    for (int i = 0; i < c.attempts; ++i) {
      // Retries are numbered from 0, so 8 attempts end with #7.
      expected.push_back("Failed to get machine uid in macOS retry #" + std::to_string(i) + ": no uuid");
    }
    expected.push_back("Failed to get machine uid: no uuid");
    EXPECT_EQ(capture.messages("zeb_common"), expected);
  }
}

TEST(MachineUid, SuccessInsideThePhaseIsKept) {
  Rig rig(3, "alice");
  EXPECT_EQ(rig.uid->get(), text_bytes("uuid-text"));
  // Three failures and the success; there is no wait after the success, hence 3 sleeps.
  EXPECT_EQ(rig.source->calls(), 4);
  EXPECT_EQ(rig.sleeps, 3);
  EXPECT_EQ(rig.uid->get(), text_bytes("uuid-text"));
  EXPECT_EQ(rig.source->calls(), 4);  // never read again
  EXPECT_EQ(rig.key_calls, 0);
}

TEST(MachineUid, LaterAttemptsAfterAFailedPhase) {
  // Reads 1 to 8 are the phase and read 9 is the further attempt of the first get, which falls
  // back to the key. Read 10 fails in the second get, and read 11 succeeds in the third.
  Rig rig(8 + 2, "alice");  // the phase fails, then two more failures
  EXPECT_EQ(rig.uid->get(), std::vector<std::uint8_t>(32, 0xAB));
  EXPECT_EQ(rig.uid->get(), std::vector<std::uint8_t>(32, 0xAB));
  EXPECT_EQ(rig.uid->get(), text_bytes("uuid-text"));
  EXPECT_EQ(rig.source->calls(), 11);
  EXPECT_EQ(rig.sleeps, 8);  // the phase ran once
  EXPECT_TRUE(rig.uid->known());
  EXPECT_EQ(rig.uid->get(), text_bytes("uuid-text"));
  // The value is kept even when it came from a later attempt, so this get reads nothing.
  EXPECT_EQ(rig.source->calls(), 11);
}

TEST(MachineUid, FailureLinesStopAfterThirty) {
  Rig rig(FakeMachineIdSource::kAlways, "alice");
  // Runs before the capture exists, so the lines of the phase are not counted below.
  rig.uid->get();  // the phase
  zeb_common::log::Capture capture;
  for (int i = 0; i < 40; ++i) rig.uid->get();
  // The first later line came with the first call; 29 more are allowed.
  EXPECT_EQ(capture.messages("zeb_common").size(), 29u);
  // One for each get, 1 + 40: the cap silences the lines, but the fallback still serves every
  // call.
  EXPECT_EQ(rig.key_calls, 41);
}

TEST(MachineUid, ConcurrentFirstCallersWaitForThePhase) {
  // Five failures fit into the 8 attempts of this user, so the phase ends in success.
  Rig rig(5, "alice");
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (rig.uid->get() == text_bytes("uuid-text")) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 8);
  // Five failures and one success, shared by all eight threads. A caller that did not wait for the
  // phase would add reads of its own or fall back to the key.
  EXPECT_EQ(rig.source->calls(), 6);
  EXPECT_EQ(rig.key_calls, 0);
}

TEST(MachineIdFile, ReadsTheFileWithoutItsLineBreak) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    // Without a value the file is not created at all, unlike an empty string, which gives an empty
    // file.
    std::optional<std::string> content;
    // Without a value the read must fail: a file with no text before its line break gives an
    // error, not an empty id.
    std::optional<std::string> id;
  } cases[] = {
      {"usual file", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"no line break", "abc", "abc"},
      {"empty file", "", std::nullopt},
      {"only a line break", "\n", std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a path of its own, so the missing file is not one left by an earlier case.
    auto path = dir / ("machine-id-" + std::to_string(n++));
    if (c.content) test_support::write_file(path, *c.content);
    auto got = sys::file_machine_id_source(path)->read_machine_id();
    if (c.id) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.id);
    } else {
      ASSERT_FALSE(got);
      // The message must name the file that could not be used.
      EXPECT_NE(got.error().message.find(path.string()), std::string::npos);
    }
  }
}
