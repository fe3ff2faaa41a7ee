// Settings files: the strict TOML mapping, reading with its error texts, the
// atomic write through an exclusive temporary, and write_all_fd.
#include "libs/zeb_common/src/config/settings_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "libs/platform/process_info.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/libs/zeb_common/src/config/toml_checker.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

namespace cfg = zeb_common::config;
using Kind = cfg::SettingsFileError::Kind;
using test_support::entry_names;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// lstat looks at a link itself and not at its target. The mask removes the file type and keeps the
// permission, setuid, setgid and sticky bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Fills every field that is written to the file with something other than its default, so a field
// lost on the way shows up as a difference. At this level the sealed texts are plain strings that
// nothing opens.
cfg::Config2 sample_config2() {
  cfg::Config2 c;
  c.rendezvous_server = "rs.example.net:21116";
  c.nat_type = 1;
  c.serial = -7;
  c.unlock_pin = "00c2Vj";
  c.trusted_devices = "00abc";
  c.socks = cfg::Socks5Server{"127.0.0.1:1080", "user", "00pw"};
  c.options = {{"allow-websocket", "Y"}, {"custom-rendezvous-server", "rs.example.net"}};
  return c;
}

// ---------------------------------------------------------------- write_all_fd

struct ScriptedWriter {
  // Each step: -1 fails with `error`, 0 reports zero bytes, n > 0 accepts at
  // most n bytes. After the script every call accepts everything.
  std::vector<std::pair<long, int>> steps;
  std::string sink;
  // Holds the size offered on each call, including calls that then fail.
  std::vector<std::size_t> asked;
  std::size_t next = 0;
  ssize_t operator()(const char* data, std::size_t size) {
    // Recorded before the script is consulted, so an empty `asked` proves that no call was made.
    asked.push_back(size);
    if (next < steps.size()) {
      auto [n, error] = steps[next++];
      if (n < 0) {
        // Set just before returning -1, as write(2) does, because the caller reads the cause from
        // errno.
        errno = error;
        return -1;
      }
      // A step can take less than was offered but never more. A step of 0 makes the size 0, so
      // nothing is appended and 0 is returned.
      size = std::min<std::size_t>(size, static_cast<std::size_t>(n));
    }
    sink.append(data, size);
    return static_cast<ssize_t>(size);
  }
};

// Runs `write_all_with` against scripted writers. An interrupted call is repeated, a short one
// continues with the rest, and a call that takes nothing or another error ends the write. In the
// "zero after three bytes" row the first call takes "enc", the second returns 0, and the result is
// `write_zero_error` with "enc" written.
TEST(WriteAllFd, PartialInterruptedAndFailingWrites) {
  struct Case {
    const char* name;
    std::vector<std::pair<long, int>> steps;
    std::string payload;
    std::optional<std::error_code> error;
    std::string written;
  };
  const std::string text = "enc_id = \"x\"\n";
  // One step for each of the 13 characters, so the whole text has to go through in single bytes.
  std::vector<std::pair<long, int>> one_at_a_time(text.size(), {1, 0});
  const Case cases[] = {
      {"whole at once", {}, text, std::nullopt, text},
      {"one byte at a time", one_at_a_time, text, std::nullopt, text},
      {"interrupted then whole", {{-1, EINTR}, {-1, EINTR}}, text, std::nullopt, text},
      {"zero after three bytes", {{3, 0}, {0, 0}}, text, cfg::write_zero_error(), text.substr(0, 3)},
      {"lasting error after two bytes",
       {{2, 0}, {-1, EIO}},
       text,
       std::error_code(EIO, std::system_category()),
       text.substr(0, 2)},
      {"empty buffer", {{-1, EIO}}, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter writer{c.steps};
    // std::ref makes the calls reach this writer; with a copy, `sink` and `asked` would stay empty
    // here.
    auto result = cfg::write_all_with(std::ref(writer), c.payload);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    EXPECT_EQ(writer.sink, c.written);
    if (c.payload.empty()) {
      EXPECT_TRUE(writer.asked.empty()) << "an empty buffer makes no write";
    }
  }
  EXPECT_EQ(cfg::write_zero_error().message(), "failed to write whole buffer");
}

TEST(WriteAllFd, NeverAsksMoreThanTheSystemLimit) {
  // 2^31 + 5 bytes of address space, never touched: the writer only looks at sizes.
  const std::size_t size = (std::size_t{1} << 31) + 5;
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "cannot reserve 2 GiB of address space";
  std::vector<std::size_t> asked;
  auto result = cfg::write_all_with(
      [&](const char*, std::size_t n) {
        asked.push_back(n);
        // Claims to have taken everything without reading it, so the size of the next request
        // depends only on the limit.
        return static_cast<ssize_t>(n);
      },
      std::string_view(static_cast<const char*>(region), size));
  munmap(region, size);
  EXPECT_TRUE(result);
  // The size is 2147483648 + 5 = 2147483653. After a first request of 2147483646 bytes, 7 are left
  // for the second.
  EXPECT_EQ(asked, (std::vector<std::size_t>{2147483646, 7}));
}

TEST(WriteAllFd, RealDescriptors) {
  TempDir dir;
  // A file gets every byte.
  std::string big(3 * 1024 * 1024 + 17, 'q');
  int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(cfg::write_all_fd(fd, big));
  close(fd);
  EXPECT_EQ(read_file(dir / "out"), big);

  // A pipe read slowly by another thread still receives everything.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string received;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  // Includes a zero byte, so data cut at a terminator would be noticed.
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  std::string expected;
  // Four bytes 50000 times make 200000, more than the 65536 a Linux pipe holds by default, so the
  // writer has to wait for the reader along the way.
  for (int i = 0; i < 50000; ++i) {
    ASSERT_TRUE(cfg::write_all_fd(p[1], std::span<const std::uint8_t>(bytes)));
    expected.append(reinterpret_cast<const char*>(bytes), 4);
  }
  // Closing the write end comes before the join: the reader's loop ends when read returns 0, which
  // needs every writing descriptor to be closed.
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_EQ(received, expected);

  // Lasting errors come back as they are.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  // Writes to this device fail for lack of space. Where it does not exist, this check is left out.
  if (full >= 0) {
    auto r = cfg::write_all_fd(full, std::string_view("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_space_on_device);
    close(full);
  }
  // A valid descriptor that is not open for writing makes write fail with EBADF.
  int read_only = open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  auto r = cfg::write_all_fd(read_only, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::bad_file_descriptor);
  close(read_only);
}

// ---------------------------------------------------------------- errors

TEST(SettingsFileError, DisplayTexts) {
  // Each error is given as kind, system error and detail. The bad directory is the one kind whose
  // text includes its detail; the others show a fixed text, so parser details and system errors do
  // not appear in it.
  const std::pair<cfg::SettingsFileError, const char*> cases[] = {
      {{Kind::BadTomlData, {}, "parser detail"}, "Bad TOML data"},
      {{Kind::DirectoryCreationFailed, std::make_error_code(std::errc::not_a_directory), {}},
       "Failed to create directory"},
      {{Kind::GeneralLoadError, std::make_error_code(std::errc::permission_denied), {}},
       "Failed to load configuration file"},
      {{Kind::BadConfigDirectory, {}, "/ is a root or prefix"}, "Bad configuration directory: / is a root or prefix"},
      {{Kind::SerializeTomlError, {}, "writer detail"}, "Failed to serialize configuration data into TOML"},
      {{Kind::WriteConfigurationFileError, std::make_error_code(std::errc::io_error), {}},
       "Failed to write configuration file"},
      {{Kind::ReadConfigurationFileError, std::make_error_code(std::errc::is_a_directory), {}},
       "Failed to read configuration file"},
      {{Kind::OpenConfigurationFileError, std::make_error_code(std::errc::filename_too_long), {}},
       "Failed to open configuration file"},
      {{Kind::SetPermissionsFileError, std::make_error_code(std::errc::operation_not_permitted), {}},
       "Failed to set configuration file permissions"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// ---------------------------------------------------------------- decoding

TEST(SettingsDecode, Config2StrictTypes) {
  struct Case {
    const char* toml;
    std::optional<cfg::Config2> expected;  // nothing: the whole file fails
  };
  // Builds an expected record from the defaults, so that a row names just the fields it changes
  // and also checks that the others stayed at their defaults.
  auto with = [](auto change) {
    cfg::Config2 c;
    change(c);
    return std::optional<cfg::Config2>(c);
  };
  // Nothing is converted: a quoted "1", 1.0 for an integer or 1234 for a text fails the whole
  // file, not just the field. The integer rows lie on both sides of the 32-bit limits: 2147483647
  // and -2147483648 load, while one step beyond either fails.
  const Case cases[] = {
      {"", cfg::Config2{}},
      {"nat_type = \"1\"\nserial = 4\n", std::nullopt},
      {"nat_type = 1.0\n", std::nullopt},
      {"nat_type = 2147483648\n", std::nullopt},
      {"serial = -2147483649\n", std::nullopt},
      {"nat_type = 2147483647\nserial = -2147483648\n", with([](auto& c) {
         c.nat_type = 2147483647;
         c.serial = -2147483648;
       })},
      {"nat_type = 0x10\n", with([](auto& c) { c.nat_type = 16; })},
      {"unlock_pin = 1234\n", std::nullopt},
      {"rendezvous_server = true\n", std::nullopt},
      // Unknown keys are ignored whatever their value.
      {"serial = 3\nunknown = [1, {a = 2}]\n[whatever]\nx = 1979-05-27\n", with([](auto& c) { c.serial = 3; })},
      // A key given twice fails, also a table defined twice.
      {"serial = 1\nserial = 2\n", std::nullopt},
      {"[options]\na = \"x\"\n[options]\nb = \"y\"\n", std::nullopt},
      {"[options]\na = 1\n", std::nullopt},
      {"[options]\na = \"1\"\nb = \"\"\n", with([](auto& c) {
         // An option with an empty value stays in the map; it is not treated as missing.
         c.options = {{"a", "1"}, {"b", ""}};
       })},
      {"options = { \"x y\" = \"z\" }\n", with([](auto& c) {
         c.options = {{"x y", "z"}};
       })},
      {"options = \"a=b\"\n", std::nullopt},
      {"[socks]\nproxy = \"h:1\"\n", with([](auto& c) {
         // Texts missing from a socks table become empty. The table's presence is what makes the
         // optional present, as the row with an empty table shows as well.
         c.socks = cfg::Socks5Server{"h:1", "", ""};
       })},
      {"[socks]\n", with([](auto& c) { c.socks = cfg::Socks5Server{}; })},
      {"socks = \"h:1\"\n", std::nullopt},
      {"[socks]\nusername = 5\n", std::nullopt},
      // A leading byte-order mark is ignored.
      {"\xEF\xBB\xBFserial = 5\n", with([](auto& c) { c.serial = 5; })},
      {"serial = \n", std::nullopt},
      // Found by fuzzing: the TOML reader asserts on the first in its debug
      // build and reaches an unreachable branch on the second (a non-ASCII
      // letter outside a string); the library we link refuses both plainly.
      {"[@?", std::nullopt},
      {"[keys_confi\xC4\xADmed]\nk = \"true\"\n", std::nullopt},
      {"a\xC2\xA1 = 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    cfg::Config2 out;
    auto result = cfg::decode_settings(c.toml, out);
    if (c.expected) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(out, *c.expected);
    } else {
      EXPECT_FALSE(result);
    }
  }
}

// The value must be an array of two arrays whose items are integers from 0 to 255, so 256, -1 and
// the text "2" are refused. The lengths of the halves are not checked here: three bytes and one
// byte load, and the 64 and 32 byte lengths are checked when the store hands out the pair.
TEST(SettingsDecode, ConfigKeyPairIsExactlyTwoByteArrays) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* toml;
    std::optional<cfg::Config> expected;
  };
  auto pair = [](Bytes a, Bytes b) {
    cfg::Config c;
    c.key_pair = {std::move(a), std::move(b)};
    return std::optional<cfg::Config>(c);
  };
  const Case cases[] = {
      {"key_pair = [[], []]\n", pair({}, {})},
      {"key_pair = [[0, 255, 7], [1]]\n", pair({0, 255, 7}, {1})},
      {"key_pair = [[1], [2], [3]]\n", std::nullopt},
      {"key_pair = [[1]]\n", std::nullopt},
      {"key_pair = []\n", std::nullopt},
      {"key_pair = [[256], []]\n", std::nullopt},
      {"key_pair = [[-1], []]\n", std::nullopt},
      {"key_pair = [[1, \"2\"], []]\n", std::nullopt},
      {"key_pair = [1, 2]\n", std::nullopt},
      {"key_pair = \"AAAA\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    cfg::Config out;
    auto result = cfg::decode_settings(c.toml, out);
    if (c.expected) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(out, *c.expected);
    } else {
      EXPECT_FALSE(result);
    }
  }
}

// An id in the file is accepted on reading, which lets older files load, but encoding the same
// record leaves it out.
TEST(SettingsDecode, ConfigFieldsAndIdReadButNeverWritten) {
  cfg::Config out;
  ASSERT_TRUE(
      cfg::decode_settings("id = \"123456789\"\nenc_id = \"00e\"\npassword = \"01p\"\nsalt = \"s\"\n"
                           "key_confirmed = true\n[keys_confirmed]\n\"rs.example.net\" = true\nother = false\n",
                           out));
  EXPECT_EQ(out.id, "123456789");
  EXPECT_EQ(out.enc_id, "00e");
  EXPECT_EQ(out.password, "01p");
  EXPECT_EQ(out.salt, "s");
  EXPECT_TRUE(out.key_confirmed);
  // The quoted name with dots is a single key. Unquoted, TOML would read it as nested tables.
  EXPECT_EQ(out.keys_confirmed, (std::map<std::string, bool>{{"rs.example.net", true}, {"other", false}}));
  auto text = cfg::encode_settings(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("id = \"123456789\""), std::string::npos) << *text;
  cfg::Config bad;
  EXPECT_FALSE(cfg::decode_settings("[keys_confirmed]\nk = \"true\"\n", bad));
  EXPECT_FALSE(cfg::decode_settings("key_confirmed = \"true\"\n", bad));
}

// ---------------------------------------------------------------- encoding

TEST(SettingsEncode, FieldOrderWithTablesLast) {
  // The tables have to come last: in TOML a plain key written after a table header belongs to that
  // table, so `serial` placed behind [socks] would be read as part of the proxy record.
  auto text = cfg::encode_settings(sample_config2());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "rendezvous_server = \"rs.example.net:21116\"\n"
            "nat_type = 1\n"
            "serial = -7\n"
            "unlock_pin = \"00c2Vj\"\n"
            "trusted_devices = \"00abc\"\n"
            "\n[socks]\n"
            "proxy = \"127.0.0.1:1080\"\n"
            "username = \"user\"\n"
            "password = \"00pw\"\n"
            "\n[options]\n"
            "allow-websocket = \"Y\"\n"
            "custom-rendezvous-server = \"rs.example.net\"\n");
  cfg::Config c;
  c.key_pair = {{1, 2}, {255}};
  auto config_text = cfg::encode_settings(c);
  ASSERT_TRUE(config_text);
  // Empty texts and an empty map are still written, the map as a bare table header. The key pair
  // is written as two arrays of decimal numbers.
  EXPECT_EQ(*config_text,
            "enc_id = \"\"\npassword = \"\"\nsalt = \"\"\nkey_pair = [[1, 2], [255]]\nkey_confirmed = false\n"
            "\n[keys_confirmed]\n");
}

// Texts that strain TOML quoting: control characters, quotes, comment and table signs, words that
// look like other types, and multi-byte characters. They serve as map keys, so a repeated text
// would simply merge with its twin. The one with a zero byte is given its length, 8, because the
// literal alone would end at that byte.
const std::vector<std::string>& awkward_texts() {
  static const std::vector<std::string> texts = {
      "",
      " ",
      "plain",
      "a.b",
      "a b",
      "quote\"inside",
      "back\\slash",
      "tab\there",
      "new\nline",
      "cr\rlf",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "=",
      "#not a comment",
      "[table]",
      "key = \"value\"",
      "'''",
      "\"\"\"",
      "\\u0000",
      "123",
      "-",
      "_",
      "true",
      "1979-05-27",
      "inf",
      "nan",
      "caf\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x94\x91",
      "\xef\xbb\xbf"
      "bom",
      "trailing space ",
      std::string(3000, 'x'),
  };
  return texts;
}

// Every text once as a key and once as a value; tomllib (an independent
// reader) must give back exactly the record, in our field order.
TEST(SettingsEncode, AwkwardKeysAndValuesReadBackByPython) {
  if (!test_support::python_tomllib_available()) GTEST_SKIP() << "/usr/bin/python3 with tomllib is not available";
  TempDir dir;

  cfg::Config2 c2 = sample_config2();
  c2.rendezvous_server = "[::1]:21116 \"x\"";
  c2.socks = cfg::Socks5Server{"socks5://h:1", "us\ter", "p\\w\"d"};
  c2.options.clear();
  std::size_t i = 0;
  // Pairs each key with the text at position (7 * i + 3) modulo the list length: key 0 takes text
  // 3 and key 1 takes text 10. With 32 texts, which share no factor with 7, each text is a value
  // exactly once. A list length divisible by 7 would give every key the same value.
  for (const auto& t : awkward_texts()) c2.options[t] = awkward_texts()[(i++ * 7 + 3) % awkward_texts().size()];
  ASSERT_TRUE(cfg::write_settings_file(dir / "c2.toml", c2));

  // An ordered_json object keeps its keys in the order they were added and compares them in that
  // order, so the sequence of fields here is part of the check.
  nlohmann::ordered_json expected2 = {
      {"rendezvous_server", c2.rendezvous_server},
      {"nat_type", c2.nat_type},
      {"serial", c2.serial},
      {"unlock_pin", c2.unlock_pin},
      {"trusted_devices", c2.trusted_devices},
      {"socks", {{"proxy", c2.socks->proxy}, {"username", c2.socks->username}, {"password", c2.socks->password}}}};
  nlohmann::ordered_json options = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c2.options) options[k] = v;
  expected2["options"] = options;
  auto parsed2 = test_support::python_toml_as_json(dir / "c2.toml");
  ASSERT_TRUE(parsed2) << "tomllib rejected:\n" << read_file(dir / "c2.toml");
  EXPECT_EQ(*parsed2, expected2);

  cfg::Config c;
  c.enc_id = "00\"enc\"";
  c.password = "\n";
  // Covers both ends of the byte range, the step from 127 to 128, and an empty half.
  c.key_pair = {{0, 1, 127, 128, 255}, {}};
  c.key_confirmed = true;
  // True for texts of even length, so both flag values occur.
  for (const auto& t : awkward_texts()) c.keys_confirmed[t] = t.size() % 2 == 0;
  ASSERT_TRUE(cfg::write_settings_file(dir / "c.toml", c));
  nlohmann::ordered_json flags = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.keys_confirmed) flags[k] = v;
  nlohmann::ordered_json expected = {
      {"enc_id", c.enc_id},    {"password", c.password},
      {"salt", c.salt},        {"key_pair", {c.key_pair.first, nlohmann::ordered_json::array()}},
      {"key_confirmed", true}, {"keys_confirmed", flags}};
  auto parsed = test_support::python_toml_as_json(dir / "c.toml");
  ASSERT_TRUE(parsed) << "tomllib rejected:\n" << read_file(dir / "c.toml");
  EXPECT_EQ(*parsed, expected);

  // Our own reader gives the same records back.
  EXPECT_EQ(cfg::read_settings_file<cfg::Config2>(dir / "c2.toml"), c2);
  // Comparing with the record also checks that reading undoes the escapes, independently of the
  // Python result.
  EXPECT_EQ(cfg::read_settings_file<cfg::Config>(dir / "c.toml"), c);

  // The empty record too.
  ASSERT_TRUE(cfg::write_settings_file(dir / "empty.toml", cfg::Config2{}));
  auto parsed_empty = test_support::python_toml_as_json(dir / "empty.toml");
  ASSERT_TRUE(parsed_empty);
  // An absent socks leaves no key behind, whereas an empty options map remains as an empty table.
  EXPECT_EQ(parsed_empty->dump(),
            R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","options":{}})");
}

// Each row puts bytes that are not valid UTF-8 in a different place: an option's value, its key, a
// top-level field and the socks record. All end as a serialization error, with the previous file
// intact and no temporary left behind.
TEST(SettingsEncode, TextThatIsNotUtf8CannotBeWritten) {
  TempDir dir;
  const std::pair<const char*, std::function<void(cfg::Config2&)>> cases[] = {
      {"value", [](cfg::Config2& c) { c.options["k"] = "\xff"; }},
      {"key", [](cfg::Config2& c) { c.options["\xc3("] = "v"; }},
      {"field", [](cfg::Config2& c) { c.unlock_pin = "\xed\xa0\x80"; }},
      {"sub-record",
       [](cfg::Config2& c) {
         c.socks = cfg::Socks5Server{"\x80", "", ""};
       }},
  };
  // Gives the failed write an older file that it must not damage.
  write_file(dir / "c2.toml", "serial = 9\n");
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    cfg::Config2 c;
    change(c);
    EXPECT_FALSE(cfg::encode_settings(c));
    auto written = cfg::write_settings_file(dir / "c2.toml", c);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, Kind::SerializeTomlError);
    EXPECT_EQ(read_file(dir / "c2.toml"), "serial = 9\n");
    EXPECT_EQ(entry_names(dir.path()), std::set<std::string>{"c2.toml"});
  }
}

// ---------------------------------------------------------------- reading

TEST(SettingsRead, FailuresGiveDefaultsAndOneLine) {
  TempDir dir;
  // Just `nat_type` has the wrong type. The other two keys are valid and must be lost with it.
  write_file(dir / "bad_type.toml", "nat_type = \"1\"\nserial = 4\nrendezvous_server = \"kept?\"\n");
  write_file(dir / "bad_utf8.toml", "rendezvous_server = \"\xff\"\n");
  write_file(dir / "a_file", "x");
  std::filesystem::create_directory(dir / "a_dir.toml");
  write_file(dir / "extra.toml", "serial = 4\nnot_a_field = { deep = [1, 2] }\n");

  struct Case {
    std::filesystem::path path;
    std::optional<Kind> kind;  // nothing: read normally
    const char* line;          // the logged display text, or nullptr for no line
    bool kept = false;         // a file is there: the line says where it will be kept
  };
  // The first three rows fail with the same kind, but a missing file or directory is normal and
  // stays silent, while a path that leads through a plain file is logged. The kind alone therefore
  // does not decide whether a line appears. The directory row can be opened but not read, and its
  // line promises no copy.
  const Case cases[] = {
      {dir / "missing.toml", Kind::GeneralLoadError, nullptr},
      {dir / "missing_dir" / "x.toml", Kind::GeneralLoadError, nullptr},
      {dir / "a_file" / "x.toml", Kind::GeneralLoadError, "Failed to load configuration file"},
      {dir / "a_dir.toml", Kind::ReadConfigurationFileError, "Failed to read configuration file"},
      {dir / "bad_utf8.toml", Kind::ReadConfigurationFileError, "Failed to read configuration file", true},
      {dir / "bad_type.toml", Kind::BadTomlData, "Bad TOML data", true},
      {dir / "extra.toml", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = cfg::read_settings_file<cfg::Config2>(c.path);
    if (c.kind) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, *c.kind);
    } else {
      ASSERT_TRUE(read);
    }
    // Begins after the plain read above, so the captured lines come from `load_settings_file`
    // alone.
    zeb_common::log::Capture capture;
    cfg::Config2 loaded = cfg::load_settings_file<cfg::Config2>(c.path);
    if (c.kind) {
      EXPECT_EQ(loaded, cfg::Config2{}) << "the whole file is lost, every key";
    }
    if (c.line) {
      // The whole line is compared, including the name of the copy, for the rows where a regular
      // file could be opened.
      std::string line = "Failed to load config '" + c.path.string() + "': " + c.line;
      if (c.kept) line += " (kept as '" + c.path.string() + ".unreadable' before the next store replaces it)";
      EXPECT_EQ(capture.messages(), std::vector<std::string>{line});
      ASSERT_EQ(capture.records().size(), 1u);
      EXPECT_EQ(capture.records()[0].level, zeb_common::log::Level::Error);
      EXPECT_EQ(capture.records()[0].target, "zeb_common::config");
    } else {
      EXPECT_TRUE(capture.messages().empty());
    }
  }
  // The extra key is gone after the next store.
  auto extra = cfg::load_settings_file<cfg::Config2>(dir / "extra.toml");
  EXPECT_EQ(extra.serial, 4);
  ASSERT_TRUE(cfg::write_settings_file(dir / "extra.toml", extra));
  EXPECT_EQ(read_file(dir / "extra.toml").find("not_a_field"), std::string::npos);
}

// The first store over a file that does not load keeps its bytes beside it;
// later ones of the same process are replaced without a copy.
TEST(SettingsWrite, UnreadableFileIsKeptOnceBeforeItIsReplaced) {
  TempDir dir;
  const auto file = dir / "Q2.toml";
  const auto kept = dir / "Q2.toml.unreadable";
  const std::string first = "serial = 4\nunlock_pin = \"00pin\"\nrendezvous_server = \"\xff half-edited\n";
  write_file(file, first);
  // A copy from an earlier run does not count as this run's copy and is overwritten. Its mode of
  // 0644 lets the check for 0600 show that the old permissions do not survive.
  write_file(kept, "left by an earlier run\n");
  ASSERT_EQ(chmod(kept.c_str(), 0644), 0);
  zeb_common::log::Capture capture;
  EXPECT_EQ(cfg::load_settings_file<cfg::Config2>(file), cfg::Config2{});
  ASSERT_TRUE(cfg::store_settings_file_at(file, "2", sample_config2()));
  EXPECT_EQ(read_file(kept), first) << "kept byte for byte";
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_EQ(cfg::read_settings_file<cfg::Config2>(file), sample_config2());
  EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"Q2.toml", "Q2.toml.unreadable"}));

  // A readable file is replaced as always; a second unreadable one of this
  // run does not replace the first copy.
  ASSERT_TRUE(cfg::store_settings_file_at(file, "2", cfg::Config2{}));
  // Unreadable for another reason than the first time, a wrong type instead of bad UTF-8, and
  // still not copied because this run already has its copy.
  write_file(file, "nat_type = \"1\"\n");
  EXPECT_EQ(cfg::load_settings_file<cfg::Config2>(file), cfg::Config2{});
  ASSERT_TRUE(cfg::store_settings_file_at(file, "2", sample_config2()));
  EXPECT_EQ(read_file(kept), first);
  EXPECT_EQ(cfg::read_settings_file<cfg::Config2>(file), sample_config2());
  const std::string p = file.string();
  // The two load lines differ: the first announces a copy, the second says that the file will be
  // replaced and that the earlier copy stays.
  EXPECT_EQ(capture.messages("zeb_common::config"),
            (std::vector<std::string>{
                "Failed to load config '" + p + "': Failed to read configuration file (kept as '" + p +
                    ".unreadable' before the next store replaces it)",
                "Kept '" + p + "', which does not load, as '" + p + ".unreadable'",
                "Failed to load config '" + p + "': Bad TOML data (the next store replaces it; '" + p +
                    ".unreadable' keeps the one found earlier)",
            }));
}

TEST(SettingsWrite, StoreIsRefusedWhenTheUnreadableFileCannotBeKept) {
  TempDir dir;
  const auto file = dir / "Q.toml";
  write_file(file, "key_pair = 7\n");
  // A non-empty directory where the copy would go: the rename onto it fails.
  write_file(dir / "Q.toml.unreadable" / "inside", "x");
  zeb_common::log::Capture capture;
  // When the copy cannot be made, the store returns false and leaves the file alone, so its bytes
  // are never lost for want of a copy.
  EXPECT_FALSE(cfg::store_settings_file_at(file, "", cfg::Config{}));
  EXPECT_EQ(read_file(file), "key_pair = 7\n");
  const std::string p = file.string();
  EXPECT_EQ(capture.messages("zeb_common::config"),
            (std::vector<std::string>{
                "Not replacing '" + p + "', which does not load: keeping it as '" + p +
                    ".unreadable' failed: Failed to write configuration file",
                "Failed to store  config: Failed to write configuration file",
            }));
  // Once the copy can be made, the store goes through.
  std::filesystem::remove_all(dir / "Q.toml.unreadable");
  // The failed attempt has not used up the one copy of this run, so the bytes are still kept now.
  EXPECT_TRUE(cfg::store_settings_file_at(file, "", cfg::Config{}));
  EXPECT_EQ(read_file(dir / "Q.toml.unreadable"), "key_pair = 7\n");
}

TEST(SettingsRead, UnreadableFileByPermissions) {
  TempDir dir;
  write_file(dir / "locked.toml", "serial = 1\n");
  ASSERT_EQ(chmod((dir / "locked.toml").c_str(), 0600), 0);
  // The child that drops its privileges must be able to enter the directory, so that the refusal
  // comes from the file's own mode of 0600.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Returns a code instead of using test macros, because it may run in a forked child whose
  // recorded failures would not reach the parent: 0 is success, 1 a wrong result, 2 a wrong text.
  auto check = [&]() -> int {
    auto read = cfg::read_settings_file<cfg::Config2>(dir / "locked.toml");
    if (read || read.error().kind != Kind::GeneralLoadError || read.error().system != std::errc::permission_denied) {
      return 1;
    }
    return read.error().display() == "Failed to load configuration file" ? 0 : 2;
  };
  if (geteuid() != 0) {
    // The owner passes a mode of 0600, so without root all permission bits have to go.
    ASSERT_EQ(chmod((dir / "locked.toml").c_str(), 0), 0);
    EXPECT_EQ(check(), 0);
    return;
  }
  // Root reads anything: look from an unprivileged child instead.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The groups are dropped before the user id, since after setuid the process no longer has the
    // right to change them. Code 77 lies outside the codes of `check` and means that dropping was
    // not possible.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    // _exit ends the child without running exit handlers or the destructors of this test, which
    // belong to the parent.
    _exit(check());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    QM_SKIP_WITHOUT_PRIVILEGE("cannot drop to uid 65534");
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- writing

class UmaskGuard {
 public:
  // umask sets the new mask and returns the previous one, so a single call both changes and saves
  // it.
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  // The mask belongs to the whole process. Restoring it in the destructor also covers a test that
  // leaves early through an ASSERT.
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

TEST(SettingsWrite, CreatesMissingDirectoriesPrivatelyAndFile0600) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Under this mask directories made with the usual 0777 would end as 0755, so 0700 below shows
  // that they were made private on purpose.
  UmaskGuard mask(022);
  auto target = dir / "Library/Preferences/com.fenwold.Q/Q2.toml";
  ASSERT_TRUE(cfg::write_settings_file(target, sample_config2()));
  for (const char* d : {"Library", "Library/Preferences", "Library/Preferences/com.fenwold.Q"}) {
    EXPECT_EQ(mode_of(dir / d), 0700u) << d;
  }
  EXPECT_EQ(mode_of(dir.path()), 0755u) << "an existing directory keeps its mode";
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target), *cfg::encode_settings(sample_config2()));
  EXPECT_EQ(entry_names(target.parent_path()), std::set<std::string>{"Q2.toml"});
  EXPECT_EQ(cfg::read_settings_file<cfg::Config2>(target), sample_config2());
}

// The mode given to open can only be narrowed by the umask: 0600 under 0277 leaves 0400, and under
// 0777 leaves 0. Ending at 0600 each time therefore needs the mode to be set explicitly after the
// file is created. The second and third passes also replace an existing file.
TEST(SettingsWrite, ModeIs0600WhateverTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{0277}, mode_t{0777}}) {
    UmaskGuard guard(mask);
    ASSERT_TRUE(cfg::write_settings_file(dir / "Q.toml", cfg::Config{}));
    EXPECT_EQ(mode_of(dir / "Q.toml"), 0600u) << "umask " << std::oct << mask;
  }
}

TEST(SettingsWrite, ReplacesByRenameNeverInPlace) {
  TempDir dir;
  write_file(dir / "Q2.toml", "serial = 1\n");
  // A second name for the old file shows whether its bytes were touched.
  ASSERT_EQ(link((dir / "Q2.toml").c_str(), (dir / "old").c_str()), 0);
  ASSERT_TRUE(cfg::write_settings_file(dir / "Q2.toml", sample_config2()));
  // Both names were links to one inode. A write in place would have changed the text seen here
  // too, while a rename moves just the target name to a new file.
  EXPECT_EQ(read_file(dir / "old"), "serial = 1\n");
  EXPECT_EQ(cfg::read_settings_file<cfg::Config2>(dir / "Q2.toml"), sample_config2());
  EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"Q2.toml", "old"}));
}

// The process id, thread number and time stamp take the place of the last extension. Earlier dots
// stay, as in "My.App_local", and a name without an extension gets them appended.
TEST(SettingsWrite, TemporaryNamePattern) {
  const std::tuple<const char*, std::uint32_t, std::uint64_t, std::int64_t, const char*> cases[] = {
      {"/c/Quillmar2.toml", 812, 3, 1734245567123456789, "/c/Quillmar2.812_ThreadId(3)_1734245567123456789"},
      {"/c/Quillmar.toml", 1, 1, 1, "/c/Quillmar.1_ThreadId(1)_1"},
      {"/c/My.App_local.toml", 9, 12, 5, "/c/My.App_local.9_ThreadId(12)_5"},
      {"/c/noext", 9, 2, 7, "/c/noext.9_ThreadId(2)_7"},
  };
  for (auto [target, pid, thread, stamp, expected] : cases) {
    EXPECT_EQ(cfg::temporary_path(target, pid, thread, stamp).string(), expected);
  }
}

// Whatever sits at a candidate name (a stale file, a link to elsewhere) is
// left alone and the next candidate is used.
TEST(SettingsWrite, ExistingCandidatesAreSkippedNotFollowed) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "victim", "precious");
  const auto target = dir / "Q2.toml";
  // The writer builds its candidate names from these same two values, so the obstacles below lie
  // exactly where it will look. That works because the write runs on this thread.
  const auto pid = sys::process_id();
  const auto thread = sys::thread_number();
  struct Case {
    const char* name;
    cfg::EpochNanosClock clock;
    // The stamp the writer tries first: the clock's value, or 1 when the clock gives none.
    std::int64_t first_stamp;
  };
  const Case cases[] = {
      {"clock standing still", [] { return std::optional<std::int64_t>(1000); }, 1000},
      {"clock before the epoch", [] { return std::optional<std::int64_t>(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stale = cfg::temporary_path(target, pid, thread, c.first_stamp);
    // The next candidate has a stamp one higher. With 1000 and 1001 both taken, the writer has to
    // move past a file and a link before it can create its own.
    auto link_name = cfg::temporary_path(target, pid, thread, c.first_stamp + 1);
    write_file(stale, "stale");
    // If the link were followed, the write would land in the file outside the directory, which is
    // compared below.
    ASSERT_EQ(symlink((outside / "victim").c_str(), link_name.c_str()), 0);
    ASSERT_TRUE(cfg::write_settings_file(target, sample_config2(), c.clock));
    EXPECT_EQ(read_file(stale), "stale");
    EXPECT_EQ(read_file(outside / "victim"), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(link_name));
    EXPECT_EQ(cfg::read_settings_file<cfg::Config2>(target), sample_config2());
    EXPECT_EQ(entry_names(dir.path()),
              (std::set<std::string>{"Q2.toml", stale.filename().string(), link_name.filename().string()}));
    // The next row compares the complete directory listing, so leftovers would make it fail.
    // Removing the link does not touch its target.
    std::filesystem::remove(stale);
    std::filesystem::remove(link_name);
  }
}

// Makes the write fail at four different stages, each with its own kind: the rename, the writing,
// opening the temporary, and creating the directory. Where a target already exists it stays as it
// was, and the listings show that no temporary remains.
TEST(SettingsWrite, FailuresLeaveTheOldFileAndNoTemporary) {
  TempDir dir;
  // rename over a non-empty directory fails after the temporary was written.
  write_file(dir / "Q2.toml" / "inside", "x");
  auto renamed = cfg::write_settings_file(dir / "Q2.toml", sample_config2());
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind, Kind::WriteConfigurationFileError);
  EXPECT_EQ(entry_names(dir.path()), std::set<std::string>{"Q2.toml"});

  // A write cut short by the file-size limit.
  TempDir dir2;
  write_file(dir2 / "Q2.toml", "serial = 1\n");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises this signal, which would end the process by default. Ignored, it
  // lets the write fail with EFBIG instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Far shorter than the encoded record, so the write has to fail partway. Lowering just the soft
  // limit allows it to be raised again without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = cfg::write_settings_file(dir2 / "Q2.toml", sample_config2());
  // The limit and the handler are restored before the first ASSERT on the result, so an early
  // return cannot leave them in place for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Kind::WriteConfigurationFileError);
  EXPECT_EQ(written.error().system, std::errc::file_too_large);
  EXPECT_EQ(read_file(dir2 / "Q2.toml"), "serial = 1\n");
  EXPECT_EQ(entry_names(dir2.path()), std::set<std::string>{"Q2.toml"});

  // A temporary name beyond the file-name limit cannot be opened.
  std::string long_name(250, 'n');
  // The target name has 250 + 5 = 255 characters, which is still within the usual limit. The
  // temporary replaces the five characters of ".toml" with a longer ending and goes over it, so
  // opening fails before anything is written.
  auto open_failed = cfg::write_settings_file(dir2 / (long_name + ".toml"), sample_config2());
  ASSERT_FALSE(open_failed);
  EXPECT_EQ(open_failed.error().kind, Kind::OpenConfigurationFileError);
  EXPECT_EQ(open_failed.error().display(), "Failed to open configuration file");

  // A parent that is a file cannot become a directory.
  write_file(dir2 / "plain", "x");
  auto no_dir = cfg::write_settings_file(dir2 / "plain" / "sub" / "Q2.toml", sample_config2());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, Kind::DirectoryCreationFailed);
  EXPECT_EQ(read_file(dir2 / "plain"), "x");
}

TEST(SettingsWrite, TargetWithoutParentAndTheStoreLogLine) {
  // Neither path has a parent directory. The text repeats the path as given, so the empty one
  // leaves two spaces in a row.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Bad configuration directory:  is a root or prefix"},
      {"/", "Bad configuration directory: / is a root or prefix"},
  };
  for (auto [target, display] : cases) {
    auto written = cfg::write_settings_file(target, cfg::Config2{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, Kind::BadConfigDirectory);
    EXPECT_EQ(written.error().display(), display);
  }
  zeb_common::log::Capture capture;
  // The store functions log the failure themselves, with the suffix they were given; an empty
  // suffix leaves two spaces before "config".
  cfg::store_settings_file_at("", "2", cfg::Config2{});
  cfg::store_settings_file_at("", "", cfg::Config{});
  EXPECT_EQ(capture.messages("zeb_common::config"),
            (std::vector<std::string>{"Failed to store 2 config: Bad configuration directory:  is a root or prefix",
                                      "Failed to store  config: Bad configuration directory:  is a root or prefix"}));
}

TEST(SettingsWrite, StoreUnderTheConfigurationDirectory) {
  TempDir home;
  ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
  std::string app = test_support::unique_name("Files");
  // The path is built from HOME and this name, so both have to be set before the store. The unique
  // name keeps the path apart from those of other tests.
  cfg::app_name_global().set(app);
  zeb_common::log::Capture capture;
  cfg::store_settings_file("2", sample_config2());
  EXPECT_TRUE(capture.messages().empty());
  auto expected_path = home / ("Library/Preferences/com.fenwold." + app + "/" + app + "2.toml");
  EXPECT_EQ(cfg::config_file_path("2"), expected_path);
  EXPECT_EQ(cfg::load_settings_file<cfg::Config2>(expected_path), sample_config2());
}

// Four threads replace one target 25 times each. Every write must succeed, and the file left at
// the end must equal one of the four records completely, whichever rename came last.
TEST(SettingsWrite, ConcurrentWritersNeverMixFiles) {
  TempDir dir;
  std::vector<cfg::Config2> records;
  for (int t = 0; t < 4; ++t) {
    auto r = sample_config2();
    r.serial = t;
    // The fillers are 5000 to 8000 characters long, each of one letter from a to d, so a cut or
    // mixed file would match none of the records.
    r.options["filler"] = std::string(5000 + t * 1000, static_cast<char>('a' + t));
    records.push_back(r);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Failures are counted in an atomic and checked after the join, so one failed write does
        // not stop the remaining ones.
        if (!cfg::write_settings_file(dir / "Q2.toml", records[t])) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto final_record = cfg::read_settings_file<cfg::Config2>(dir / "Q2.toml");
  ASSERT_TRUE(final_record);
  EXPECT_NE(std::find(records.begin(), records.end(), *final_record), records.end());
  EXPECT_EQ(entry_names(dir.path()), std::set<std::string>{"Q2.toml"});
}

}  // namespace
