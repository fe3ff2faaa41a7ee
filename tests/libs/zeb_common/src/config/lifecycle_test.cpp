// The configuration store's life cycle in fresh processes (lifecycle_helper)
// over real files under a temporary HOME, read back independently with
// python3's tomllib and python3-nacl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::write_file;

std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int rc = pclose(pipe);
  if (rc != 0) out += "<exit " + std::to_string(rc) + ">";
  return out;
}

bool python_ready() { return std::system("/usr/bin/python3 -c 'import tomllib, nacl' >/dev/null 2>&1") == 0; }

struct FileStamp {
  ino_t inode = 0;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

class Lifecycle : public ::testing::Test {
 protected:
  test_support::TempDir home;
  std::string app = test_support::unique_name("Cfg");
  std::filesystem::path machine_id = home / "machine-id";
  std::filesystem::path dir = home / ("Library/Preferences/com.fenwold." + app);
  std::filesystem::path file1 = dir / (app + ".toml");
  std::filesystem::path file2 = dir / (app + "2.toml");

  void SetUp() override {
    if (!python_ready()) GTEST_SKIP() << "Debian's /usr/bin/python3 with tomllib and python3-nacl is needed";
    write_file(machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  }

  std::string helper(const std::string& args) {
    return run("HOME='" + home.path().string() + "' " LIFECYCLE_HELPER " '" + app + "' '" + machine_id.string() + "' " +
               args + " 2>/dev/null");
  }

  nlohmann::json inspect(const std::filesystem::path& file, const std::filesystem::path& key_file,
                         const std::string& password = "") {
    std::string out = run("/usr/bin/python3 " QUILLMAR_TEST_DIR "/inspect_toml.py '" + file.string() + "' '" +
                          key_file.string() + "'" + (password.empty() ? "" : " '" + password + "'"));
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
  }
  nlohmann::json inspect(const std::filesystem::path& file) { return inspect(file, machine_id); }

  FileStamp stamp(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return FileStamp{st.st_ino, st.st_mtim};
  }
  std::vector<std::string> dir_entries() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

const std::vector<std::string> kConfigKeys = {"enc_id",   "password",      "salt",
                                              "key_pair", "key_confirmed", "keys_confirmed"};

}  // namespace

TEST_F(Lifecycle, PlainIdIsMigratedAndASecondStartWritesNothing) {
  write_file(file1, "id = \"12345\"\n");
  EXPECT_EQ(helper("start"), "id=12345\npassword=\nunlock_pin=\nsocks_password=<none>\n");
  auto j = inspect(file1);
  EXPECT_EQ(j["keys"].get<std::vector<std::string>>(), kConfigKeys);
  EXPECT_FALSE(j["data"].contains("id"));
  EXPECT_EQ(j["opened"]["enc_id"], "12345");
  EXPECT_EQ(j["data"]["key_pair"], nlohmann::json::array({nlohmann::json::array(), nlohmann::json::array()}));
  EXPECT_EQ(std::filesystem::status(file1).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const FileStamp before = stamp(file1);
  EXPECT_EQ(helper("start"), "id=12345\npassword=\nunlock_pin=\nsocks_password=<none>\n");
  EXPECT_EQ(stamp(file1), before);
  EXPECT_EQ(dir_entries(), std::vector<std::string>{app + ".toml"});
}

TEST_F(Lifecycle, ForeignEncIdGivesANewId) {
  // Written by another machine: sealed under a different machine id.
  auto other_id = home / "other-machine-id";
  write_file(other_id, "ffffffffffffffffffffffffffffffff\n");
  auto other_app = home / "other";
  {
    std::string out = run("HOME='" + other_app.string() + "' " LIFECYCLE_HELPER " '" + app + "' '" + other_id.string() +
                          "' set-id 999 2>/dev/null");
    ASSERT_EQ(out, "id=999\n");
  }
  auto foreign = other_app / ("Library/Preferences/com.fenwold." + app) / (app + ".toml");
  ASSERT_EQ(inspect(foreign, other_id)["opened"]["enc_id"], "999");
  write_file(file1, read_file(foreign));

  EXPECT_EQ(helper("start"), "id=66051\npassword=\nunlock_pin=\nsocks_password=<none>\n");
  EXPECT_EQ(inspect(file1)["opened"]["enc_id"], "66051");
  const FileStamp before = stamp(file1);
  helper("start");
  EXPECT_EQ(stamp(file1), before);
}

TEST_F(Lifecycle, MissingFilesGetANewIdAndSealedSecrets) {
  EXPECT_EQ(helper("start"), "id=66051\npassword=\nunlock_pin=\nsocks_password=<none>\n");
  EXPECT_FALSE(std::filesystem::exists(file2));  // nothing to repair in Config2
  EXPECT_EQ(helper("set-pin 4711"), "changed=1\n");
  EXPECT_EQ(helper("set-socks 127.0.0.1:1080 bob s3cret"), "changed=1\n");
  auto j = inspect(file2);
  EXPECT_EQ(j["keys"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices",
                                      "socks", "options"}));
  EXPECT_EQ(j["opened"]["unlock_pin"], "4711");
  EXPECT_EQ(j["opened"]["socks.password"], "s3cret");
  EXPECT_EQ(j["data"]["socks"]["proxy"], "127.0.0.1:1080");
  EXPECT_EQ(j["data"]["socks"]["username"], "bob");
  EXPECT_EQ(read_file(file2).find("4711"), std::string::npos);
  EXPECT_EQ(read_file(file2).find("s3cret"), std::string::npos);

  EXPECT_EQ(helper("start"), "id=66051\npassword=\nunlock_pin=4711\nsocks_password=s3cret\n");
  const FileStamp s1 = stamp(file1), s2 = stamp(file2);
  EXPECT_EQ(helper("set-same"), "changed=00\n");
  EXPECT_EQ(helper("start"), "id=66051\npassword=\nunlock_pin=4711\nsocks_password=s3cret\n");
  EXPECT_EQ(stamp(file1), s1);
  EXPECT_EQ(stamp(file2), s2);
}

TEST_F(Lifecycle, PlainSecretsInConfig2AreSealedOnce) {
  write_file(file1, "");
  write_file(
      file2,
      "unlock_pin = \"1234\"\nnat_type = 1\n[socks]\nproxy = \"p:1\"\npassword = \"pw\"\n[options]\na = \"b\"\n");
  EXPECT_EQ(helper("start"), "id=66051\npassword=\nunlock_pin=1234\nsocks_password=pw\n");
  auto j = inspect(file2);
  EXPECT_EQ(j["keys"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices",
                                      "socks", "options"}));
  EXPECT_EQ(j["opened"]["unlock_pin"], "1234");
  EXPECT_EQ(j["opened"]["socks.password"], "pw");
  EXPECT_EQ(j["data"]["socks"]["username"], "");
  EXPECT_EQ(j["data"]["nat_type"], 1);
  EXPECT_EQ(j["data"]["options"], nlohmann::json({{"a", "b"}}));
  const std::string sealed_pin = j["data"]["unlock_pin"];
  const FileStamp before = stamp(file2);
  EXPECT_EQ(helper("start"), "id=66051\npassword=\nunlock_pin=1234\nsocks_password=pw\n");
  EXPECT_EQ(stamp(file2), before);
  // A changed socks leaves the unchanged PIN's bytes as they were.
  EXPECT_EQ(helper("set-socks p:2 u pw"), "changed=1\n");
  EXPECT_EQ(inspect(file2)["data"]["unlock_pin"], sealed_pin);
}

TEST_F(Lifecycle, GeneratedKeyPairIsStored) {
  write_file(file1, "id = \"5\"\n");
  std::string out = helper("keypair");
  ASSERT_TRUE(out.ends_with("\nstored=yes\n")) << out;
  auto j = inspect(file1);
  auto pair = j["data"]["key_pair"];
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].size(), 64u);
  EXPECT_EQ(pair[1].size(), 32u);
  EXPECT_EQ(j["opened"]["enc_id"], "5");
  // The next process reads the same pair.
  EXPECT_EQ(helper("keypair"), out);
}

TEST_F(Lifecycle, UnreadableConfig2StartsFromDefaults) {
  write_file(file1, "");
  write_file(file2, "unlock_pin = \"1234\"\n[options]\nx = 1\n");
  EXPECT_EQ(helper("start"), "id=66051\npassword=\nunlock_pin=\nsocks_password=<none>\n");
  EXPECT_EQ(helper("set-pin 9"), "changed=1\n");
  auto j = inspect(file2);
  EXPECT_EQ(j["opened"]["unlock_pin"], "9");
  EXPECT_EQ(j["data"]["options"], nlohmann::json::object());
  EXPECT_EQ(read_file(dir / (app + "2.toml.unreadable")), "unlock_pin = \"1234\"\n[options]\nx = 1\n");
}

// One bad byte in the identity file: the host gets a new id at once, and the
// old file (id, key pair, password) is kept beside it, once per run.
TEST_F(Lifecycle, CorruptedConfigIsKeptBeforeTheNewIdReplacesIt) {
  write_file(file1, "id = \"12345\"\n");
  ASSERT_EQ(helper("keypair").substr(0, 7), "public=");
  std::string damaged = read_file(file1);
  damaged[damaged.find("key_pair")] = '\x01';
  write_file(file1, damaged);
  EXPECT_EQ(helper("corrupt-again"), "id=66051\nkept=yes\n");
  const auto kept = dir / (app + ".toml.unreadable");
  EXPECT_EQ(read_file(kept), damaged) << "the second corruption of the run did not replace the first copy";
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(inspect(file1)["opened"]["enc_id"], "777");
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{app + ".toml", app + ".toml.unreadable"}));
}

TEST_F(Lifecycle, PermanentPasswordIsStoredAsItsSealedSaltedHash) {
  write_file(file1, "id = \"5\"\n");
  EXPECT_EQ(helper("start"), "id=5\npassword=\nunlock_pin=\nsocks_password=<none>\n");
  EXPECT_EQ(helper("set-password hunter2"), "accepted=1\nhas=1\n");
  auto j = inspect(file1, machine_id, "hunter2");
  EXPECT_TRUE(j["password_matches"].get<bool>()) << j.dump();
  EXPECT_EQ(j["data"]["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(read_file(file1).find("hunter2"), std::string::npos);
  EXPECT_FALSE(inspect(file1, machine_id, "hunter3")["password_matches"].get<bool>());
  // A new process finds it usable; the file stays as it is.
  const FileStamp before = stamp(file1);
  std::string out = helper("start");
  EXPECT_TRUE(out.starts_with("id=5\npassword=01")) << out;
  EXPECT_EQ(stamp(file1), before);
}
