/*
 * Runs the software update check against a local HTTPS peer and checks the request it sends, what
 * each reply does to the stored URL and the event list, and when a failed attempt is repeated with
 * the other TLS back-end. A test sets the peer's reply, gets a VersionChecker from the fixture's
 * checker(), runs it and reads the results from the shared members. The TLS cache lasts for a
 * whole test, so the back-end noted by one check decides how the next one in that test behaves.
 * The last tests cover the parts that need no server: version texts, the request writer and the
 * event sinks.
 */
#include <gtest/gtest.h>

#include "libs/platform/os_product_version.hpp"
#include "libs/zeb_common/src/fingerprint/fingerprint.hpp"
#include "src/common/version_check.hpp"
#include "tests/support/http_world.hpp"

using namespace http_test;
using namespace libquillmar::common;

namespace {

// The checker gets pointers to clients, update_url and the cache in world, and callbacks that
// capture this, so it must not outlive the fixture. world is declared before clients because
// clients is built from it.
class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world.ready()) GTEST_SKIP() << "needs Debian's python3 with python3-cryptography";
    peer = std::make_unique<HttpPeer>(world.pem("good"), world.key("good"));
    ASSERT_NE(peer->port(), 0);
  }
  // The OS version is read through the fixture when the check asks for it, while device_id is
  // handed over here, so a test has to replace device_id before calling this.
  VersionChecker checker(const std::string& url) {
    return VersionChecker(VersionCheckEnv{
        .url = url,
        .own_version = "1.5.0",
        .os_product_version = [this] { return os_version; },
        .device_id = device_id,
        .clients = &clients,
        .tls_cache = &world.cache,
        .update_url = &update_url,
        .push_event =
            [this](std::string_view channel, const std::string& text) {
              // Records the event in place of delivering it; the order of the list is the order of
              // the pushes.
              events.emplace_back(std::string(channel), text);
              return true;
            },
    });
  }
  std::string reply_url() const { return peer->url("https", "/reply", "localhost"); }

  HttpWorld world;
  HttpClients clients = world.clients();
  std::unique_ptr<HttpPeer> peer;
  std::optional<std::string> os_version = std::string("12.1");
  std::function<std::vector<std::uint8_t>()> device_id = [] { return std::vector<std::uint8_t>{1, 2, 255}; };
  SoftwareUpdateUrl update_url;
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace

// The body is compared as text, so member order, spacing and the device id as an array of numbers
// are all fixed by this test.
TEST_F(VersionCheckTest, SendsTheExactRequestBody) {
  peer->set_reply(R"({"url":"https://dl.example.net/r/1.5.0"})");
  auto r = run(checker(reply_url()).check_software_update());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto reqs = peer->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/reply");
  EXPECT_EQ(reqs[0]["body"],
            R"({"os":"macos","os_version":"12.1","arch":"aarch64","device_id":[1,2,255],"typ":"quillmar-client"})");
  // Both spellings are counted, so a second content type header would be noticed whichever way it
  // is written.
  int types = 0;
  for (const auto& h : reqs[0]["headers"]) {
    if (h[0] == "content-type" || h[0] == "Content-Type") {
      ++types;
      EXPECT_EQ(h[1], "application/json");
    }
  }
  EXPECT_EQ(types, 1);
  // A successful check notes which back-end worked for this URL; later checks start from that
  // entry.
  EXPECT_EQ(world.cache.get_cached_tls_type(reply_url()), TlsType::BuiltinTls);
}

// The version is the text after the last slash, or the whole text without one, compared with the
// checker's own 1.5.0: ".../1.5.1" is stored and announced, while 1.5.0 and 1.4.9 count as success
// but clear the stored URL. The HTTP status plays no part, since a 500 with a valid body is
// accepted; the 502 row fails because its body is not JSON.
TEST_F(VersionCheckTest, RepliesDecideTheStoredUrl) {
  struct Row {
    const char* name;
    std::string reply;
    int status;
    bool ok;
    std::string stored;  // SOFTWARE_UPDATE_URL afterwards ("old" kept on failure)
    bool event;
  };
  const std::string newer = "https://dl.example.net/quillmar/releases/1.5.1";
  const Row rows[] = {
      {"newer", R"({"url":")" + newer + R"("})", 200, true, newer, true},
      {"equal", R"({"url":"https://dl.example.net/r/1.5.0"})", 200, true, "", false},
      {"older", R"({"url":"https://dl.example.net/r/1.4.9"})", 200, true, "", false},
      {"extra members", R"({"a":1,"url":")" + newer + R"(","b":[true]})", 200, true, newer, true},
      {"array form", R"([")" + newer + R"("])", 200, true, newer, true},
      {"status 500, valid body", R"({"url":")" + newer + R"("})", 500, true, newer, true},
      {"trailing white space", R"({"url":")" + newer + "\"} \r\n\t", 200, true, newer, true},
      {"no slash: the whole text", R"({"url":"2.0.0"})", 200, true, "2.0.0", true},
      {"trailing garbage", R"({"url":")" + newer + R"("}x)", 200, false, "old", false},
      {"duplicate url", R"({"url":"a/9.0.0","url":"b/9.0.0"})", 200, false, "old", false},
      {"url is a number", R"({"url":150})", 200, false, "old", false},
      {"missing url", R"({"link":"a/9.0.0"})", 200, false, "old", false},
      {"array of two", R"(["a/9.0.0","b"])", 200, false, "old", false},
      {"not json", "<html>", 502, false, "old", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A known old value separates the two outcomes without a new URL: a valid reply clears it, a
    // bad reply leaves it.
    update_url.set("old");
    events.clear();
    peer->set_reply(row.reply, row.status);
    auto r = run(checker(reply_url()).check_software_update());
    EXPECT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message);
    EXPECT_EQ(update_url.get(), row.stored);
    ASSERT_EQ(events.size(), row.event ? 1u : 0u);
    if (row.event) {
      EXPECT_EQ(events[0].first, "main");
      auto event = nlohmann::json::parse(events[0].second);
      EXPECT_EQ(event, (nlohmann::json{{"name", "check_software_update_finish"}, {"url", row.stored}}));
      // The comparison above parses the text and so ignores spacing, hence the separate look for
      // blanks.
      EXPECT_EQ(events[0].second.find(' '), std::string::npos);  // compact
    }
  }
  auto trailing = parse_version_check_response(R"({"url":"x"} y)");
  // Calls the parser directly to check the wording, which the table leaves open.
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().message.starts_with("trailing characters")) << trailing.error().message;
}

TEST_F(VersionCheckTest, OneRetryWithTheSystemBackEndWhenNothingIsCached) {
  peer->set_reply(R"({"url":"https://dl.example.net/r/1.5.1"})");
  world.builtin = world.builtin_plain.get();
  world.system = world.system_trusting_ca.get();
  // The clients are built again after both back-ends were replaced. The result is assigned to the
  // member because checker() hands out that member's address.
  HttpClients local = world.clients();
  clients = std::move(local);
  auto r = run(checker(reply_url()).check_software_update());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(world.cache.get_cached_tls_type(reply_url()), TlsType::NativeTls);
  // The first attempt failed before a request reached the server, so the peer saw only the one
  // from the second back-end.
  EXPECT_EQ(peer->requests().size(), 1u);

  // With a choice cached, a sending failure ends the check at once.
  world.cache.upsert_tls_cache(reply_url(), TlsType::BuiltinTls, false);
  update_url.set("kept");
  auto failed = run(checker(reply_url()).check_software_update());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(update_url.get(), "kept");
  EXPECT_EQ(world.cache.get_cached_tls_type(reply_url()), TlsType::BuiltinTls);
  EXPECT_EQ(peer->requests().size(), 1u);
}

// A body error is no send failure: no retry with the system back-end (which
// would be trusted here), and the stored URL stays.
TEST_F(VersionCheckTest, AnEndlessOrOversizedReplyEndsWithTheBodyBound) {
  world.system = world.system_trusting_ca.get();
  const std::string rows[] = {"/endless", "/sized/" + std::to_string(WHOLE_BODY_LIMIT + 1) + "/gzip"};
  std::size_t sent = 0;
  for (const auto& path : rows) {
    SCOPED_TRACE(path);
    // Each row must start with nothing cached, as that is the state in which a send failure would
    // be retried; only then does a single request per row prove that a body error is not.
    world.cache.clear_tls_cache();
    update_url.set("kept");
    const std::string url = peer->url("https", path, "localhost");
    auto r = run(checker(url).check_software_update());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "response body from " + url + " broke off: body exceeds the bound of 16 MiB (16777216 bytes)");
    // The peer's list grows over both rows, so the expected count rises by exactly one for each.
    EXPECT_EQ(peer->requests().size(), ++sent);
    EXPECT_EQ(update_url.get(), "kept");
    EXPECT_TRUE(events.empty());
  }
}

// A server that takes the request and never answers: each attempt ends at
// the bound given through the clients' post_limits; a time-out is a send
// failure, so with nothing cached the system back-end gets its one try.
TEST_F(VersionCheckTest, ASilentServerEndsEachAttemptAtTheApiPostBound) {
  world.system = world.system_trusting_ca.get();
  auto env = world.clients().env();
  // Shortened so that the test ends quickly; the limits in real use are compared at the end of
  // this test.
  env.post_limits = {std::chrono::milliseconds(500), {}, std::chrono::milliseconds(500)};
  clients = HttpClients(env);
  const std::string url = peer->url("https", "/silent", "localhost");
  update_url.set("kept");
  auto r = run(checker(url).check_software_update());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("request to " + url + " could not be sent: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  // One request from each back-end: both connected and sent, and both waited in vain.
  EXPECT_EQ(peer->requests().size(), 2u);
  // Only a success is noted, so after two time-outs the next check would again be free to try
  // both.
  EXPECT_EQ(world.cache.get_cached_tls_type(url), std::nullopt);

  world.cache.upsert_tls_cache(url, TlsType::BuiltinTls, false);
  auto cached = run(checker(url).check_software_update());
  ASSERT_FALSE(cached.has_value());
  EXPECT_NE(cached.error().message.find("timed out"), std::string::npos) << cached.error().message;
  // With a choice cached there is one attempt and no retry, which takes the total from 2 to 3.
  EXPECT_EQ(peer->requests().size(), 3u);
  EXPECT_EQ(update_url.get(), "kept");

  // The service's check goes through the clients that carry the API posts' bound.
  const auto& production = process_version_checker().env();
  // Must hold before the lines below follow the pointer. Nothing is sent here; only the wiring of
  // the process-wide checker is compared.
  ASSERT_EQ(production.clients, &process_http_clients());
  EXPECT_EQ(production.clients->env().post_limits.connect, API_POST_LIMITS.connect);
  EXPECT_EQ(production.clients->env().post_limits.total, API_POST_LIMITS.total);
}

TEST_F(VersionCheckTest, DeviceIdComesFromTheFingerprintCache) {
  namespace fp = zeb_common::fingerprint;
  // Fixed sources make the fingerprint independent of the machine that runs the test.
  fp::FingerprintSources sources;
  sources.host_id = [] { return std::string("123456789"); };
  sources.cpu = [] { return sys::CpuSnapshot{8, "Test CPU", 3200}; };
  sources.physical_cores = [] { return std::optional<std::uint32_t>(4); };
  sources.primary_address_text = [] { return sys::Result<std::string>("a4:83:e7:01:02:03\n"); };
  sources.link_layer_addresses = [] {
    return sys::Result<std::vector<sys::MacAddress>>(std::vector<sys::MacAddress>{});
  };
  fp::Fingerprinter fingerprinter(sources, fp::Block{});
  // Captures the local fingerprinter by reference, which is fine because each check here runs to
  // its end before the test returns.
  device_id = [&] { return version_check_device_id(fingerprinter); };
  auto sent = [&](std::size_t i) {
    auto body = nlohmann::json::parse(peer->requests().at(i)["body"].get<std::string>());
    return body["device_id"].get<std::vector<std::uint8_t>>();
  };
  peer->set_reply(R"(["x/1.0.0"])");

  ASSERT_TRUE(run(checker(reply_url()).check_software_update()).has_value());
  const auto& names = fp::ALL_COMPONENTS;
  // Computed with the same component list for comparison; the bytes sent must equal it in full,
  // all 96 of them.
  const auto computed = fingerprinter.get_fingerprint(std::span<const std::string_view>(names.data(), names.size()));
  ASSERT_TRUE(computed.has_value());
  EXPECT_EQ(computed->size(), 96u);
  EXPECT_EQ(sent(0), *computed);
  // The cache key is the component names joined in order without a separator, so adding, renaming
  // or reordering a component changes this text.
  const std::string key = "eolendiannessbrandspeed_maxcoresphysical_coresmem_totalplatformarchidaddr";
  EXPECT_EQ(fingerprinter.cache().get(key), *computed) << "stored under the joined names";

  // The next check takes the stored bytes without computing them again.
  fingerprinter.cache().put(key, {7, 7, 7});
  ASSERT_TRUE(run(checker(reply_url()).check_software_update()).has_value());
  EXPECT_EQ(sent(1), (std::vector<std::uint8_t>{7, 7, 7}));
}

// A version that can't be determined is sent as an empty string; the member is neither left out
// nor null.
TEST_F(VersionCheckTest, UnknownOsVersionIsSentEmpty) {
  os_version = std::nullopt;
  peer->set_reply(R"(["x/1.0.0"])");
  ASSERT_TRUE(run(checker(reply_url()).check_software_update()).has_value());
  auto body = nlohmann::json::parse(peer->requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["os_version"], "");
}

// The raw value is cut at the first NUL, and a text that is not valid UTF-8 is dropped as a whole:
// "14" followed by the byte 0xff gives "", not "14". The explicit length of 9 in the NUL row is
// needed because a string built from the literal alone would end at the NUL.
TEST(VersionCheckParts, OsVersionText) {
  struct Row {
    std::optional<std::string> raw;
    std::string text;
  };
  const Row rows[] = {
      {std::nullopt, ""},
      {std::string(""), ""},
      {std::string("14.5"), "14.5"},
      {std::string("14.5\0junk", 9), "14.5"},
      {std::string("14\xff"), ""},
  };
  for (const auto& row : rows) EXPECT_EQ(os_version_text(row.raw), row.text);
}

// VERSION_ID is read with or without quotes. An empty value, a missing line and a missing file all
// give no value, so callers need not tell them apart.
TEST(VersionCheckParts, OsReleaseStandIn) {
  test_support::TempDir dir;
  struct Row {
    std::string file;
    std::optional<std::string> version;
  };
  const Row rows[] = {
      {"NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "12"},
      {"VERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID=\"\"\n", std::nullopt},
      {"NAME=x\n", std::nullopt},
  };
  for (const auto& row : rows) {
    test_support::write_file(dir / "os-release", row.file);
    EXPECT_EQ(sys::os_product_version_from((dir / "os-release").string()), row.version) << row.file;
  }
  EXPECT_EQ(sys::os_product_version_from((dir / "missing").string()), std::nullopt);
}

// A content type already present is left alone and no second one is added; the body is written in
// any case. An unfilled request still has all its members, with an empty version and an empty
// device id array.
TEST(VersionCheckParts, RequestWriterKeepsACallersContentType) {
  libquillmar::zebs_http::http_client::HttpRequest req;
  req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  VersionCheckRequest body;
  ASSERT_TRUE(write_version_check_request(req, body).has_value());
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(*req.body, R"({"os":"macos","os_version":"","arch":"aarch64","device_id":[],"typ":"quillmar-client"})");
}

TEST(VersionCheckParts, EventsWithoutASinkAreDropped) {
  EXPECT_FALSE(push_global_event("main", "{}"));
  std::vector<std::string> got;
  {
    // The lock ends with this block, so the pushes below run without this thread still holding the
    // mutex.
    std::unique_lock lock(GLOBAL_EVENT_SINKS().mutex);
    GLOBAL_EVENT_SINKS().sinks["main"] = [&](const std::string& t) {
      got.push_back(t);
      return true;
    };
  }
  EXPECT_TRUE(push_global_event("main", "{\"a\":1}"));
  // Channel names are matched exactly, including case, so "Main" finds no sink and the text is not
  // delivered.
  EXPECT_FALSE(push_global_event("Main", "{}"));
  EXPECT_EQ(got, std::vector<std::string>{"{\"a\":1}"});
}
