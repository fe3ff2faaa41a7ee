#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/http_world.hpp"

using namespace http_test;
namespace zlog = zeb_common::log;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world.ready()) GTEST_SKIP() << "needs Debian's python3 with python3-cryptography";
  }
  HttpWorld world;
};

std::size_t count_lines(const zlog::Capture& c, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& m : c.messages())
    if (m.starts_with(prefix)) ++n;
  return n;
}

}  // namespace

TEST_F(HttpClientTest, BodiesArriveDecodedAndBothEncodingsAreAdvertised) {
  if (!have("/usr/bin/zstd")) GTEST_SKIP() << "needs the zstd command-line tool";
  HttpPeer peer(world.pem("good"), world.key("good"));
  ASSERT_NE(peer.port(), 0);
  const std::string original(3000, 'z');
  test_support::write_file(peer.dir() / "body", original);
  ASSERT_EQ(std::system(
                ("/usr/bin/zstd -q -f " + (peer.dir() / "body").string() + " -o " + (peer.dir() / "body.zst").string())
                    .c_str()),
            0);
  struct Row {
    const char* path;
    std::string body;
  };
  const Row rows[] = {{"/plain", "hello plain"},
                      {"/gzip",
                       [] {
                         std::string s;
                         for (int i = 0; i < 50; ++i) s += "hello gzip ";
                         return s;
                       }()},
                      {"/zstd", original}};
  auto clients = world.clients();
  for (bool blocking : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.path) + (blocking ? " blocking" : " async"));
      HttpRequest req;
      req.url = peer.url("https", row.path, "localhost");
      HttpResult r = blocking ? clients.create_blocking_http_client(TlsType::BuiltinTls, false).send(req)
                              : run(clients.create_http_client(TlsType::BuiltinTls, false).async_send(req));
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, row.body);
    }
  }
  for (const auto& req : peer.requests()) {
    bool seen = false;
    for (const auto& h : req["headers"])
      if (h[0] == "Accept-Encoding") seen = (h[1] == "gzip, zstd");
    EXPECT_TRUE(seen) << req.dump();
  }
}

TEST_F(HttpClientTest, AsyncRequestDoesNotBlockTheRuntimeThread) {
  HttpPeer peer(world.pem("good"), world.key("good"));
  ASSERT_NE(peer.port(), 0);
  auto clients = world.clients();
  boost::asio::io_context io(1);
  int ticks = 0;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        HttpRequest req;
        req.url = peer.url("https", "/plain", "localhost");
        auto r = co_await clients.create_http_client(TlsType::BuiltinTls, false).async_send(req);
        EXPECT_TRUE(r.has_value());
        done = true;
      },
      boost::asio::detached);
  // A second task keeps running on the same thread while the request is out.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        while (!done) {
          ++ticks;
          boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
          co_await t.async_wait(boost::asio::use_awaitable);
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_GT(ticks, 1);
}

// The walk of http_post_with_tls_fallback driven by the certificate the
// server presents, with the cache checked after each row.
TEST_F(HttpClientTest, PostFallbackWalk) {
  struct Row {
    const char* name;
    const char* cert;
    std::string option;
    bool system_trusts_ca;
    bool ok;
    std::optional<TlsType> cached_type;
    std::optional<bool> cached_accept;  // as the lookup answers with the row's option
    std::size_t retries_logged;
  };
  const Row rows[] = {
      {"trusted by the built-in back-end", "good", "", false, true, TlsType::BuiltinTls, false, 0},
      {"self-signed, fallback allowed", "self", "Y", false, true, TlsType::BuiltinTls, true, 1},
      {"self-signed, fallback not allowed", "self", "", false, false, std::nullopt, false, 1},
      {"expired, not allowed", "expired", "N", false, false, std::nullopt, false, 1},
      {"the CA is trusted, the name is not", "wrongname", "", true, false, std::nullopt, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world.option = row.option;
    world.cache.clear_tls_cache();
    world.system = row.system_trusts_ca ? world.system_trusting_ca.get() : world.system_plain.get();
    HttpPeer peer(world.pem(row.cert), world.key(row.cert));
    ASSERT_NE(peer.port(), 0);
    const std::string url = peer.url("https", "/plain", "localhost");
    auto clients = world.clients();
    zlog::Capture capture;
    auto choice = world.cache.get_cached_tls_danger_accept_invalid_cert(url);
    auto r = run(
        clients.http_post_with_tls_fallback(url, "{}", "", url, world.cache.get_cached_tls_type(url), choice, choice));
    EXPECT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().message);
    EXPECT_EQ(world.cache.get_cached_tls_type(url), row.cached_type);
    EXPECT_EQ(world.cache.get_cached_tls_danger_accept_invalid_cert(url), row.ok ? row.cached_accept : choice);
    EXPECT_EQ(count_lines(capture, "HTTP request failed: "), row.retries_logged);
    EXPECT_EQ(peer.requests().size(), row.ok ? 1u : 0u);
    if (!row.ok) {
      EXPECT_NE(r.error().message.find("HttpError { kind: Request"), std::string::npos) << r.error().message;
    }

    if (row.ok) {
      // The next request starts from the remembered choice: one attempt.
      capture.clear();
      auto again = world.cache.get_cached_tls_danger_accept_invalid_cert(url);
      auto r2 = run(
          clients.http_post_with_tls_fallback(url, "{}", "", url, world.cache.get_cached_tls_type(url), again, again));
      EXPECT_TRUE(r2.has_value());
      EXPECT_EQ(count_lines(capture, "HTTP request failed: "), 0u);
      EXPECT_EQ(peer.requests().size(), 2u);
    }
  }
}

TEST_F(HttpClientTest, SystemBackEndIsTheLastResort) {
  // The server's CA is known to the system back-end only: attempt 1 fails,
  // attempt 3 (system, no) succeeds and is remembered.
  world.builtin = world.builtin_plain.get();
  world.system = world.system_trusting_ca.get();
  HttpPeer peer(world.pem("good"), world.key("good"));
  ASSERT_NE(peer.port(), 0);
  const std::string url = peer.url("https", "/status500", "localhost");
  auto clients = world.clients();
  zlog::Capture capture;
  auto r = run(clients.http_post_with_tls_fallback(url, "{}", "", url, std::nullopt, false, false));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 500);  // a 500 answer is a success here
  EXPECT_EQ(world.cache.get_cached_tls_type(url), TlsType::NativeTls);
  ASSERT_EQ(count_lines(capture, "HTTP request failed: "), 1u);
  EXPECT_EQ(count_lines(capture, "HTTP request failed: HttpError { kind: Request"), 1u);
  bool named = false;
  for (const auto& m : capture.messages("libquillmar::common")) named |= m.ends_with("try again with NativeTls");
  EXPECT_TRUE(named);
}

TEST_F(HttpClientTest, HeaderTextAndContentType) {
  HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  struct Row {
    std::string header;
    std::vector<std::pair<std::string, std::string>> extra;  // what the server sees besides our own
    int content_types;
  };
  const Row rows[] = {
      {"", {}, 1},
      {"X-Token: abc", {{"X-Token", "abc"}}, 1},
      {"X-Token: a: b", {}, 1},  // three pieces: no header
      {"Content-Type: text/plain", {{"Content-Type", "text/plain"}}, 2},
  };
  auto clients = world.clients();
  std::size_t seen = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header);
    const std::string url = peer.url("http", "/echo");
    auto r = run(clients.http_post_with_tls_fallback(url, "{\"a\":1}", row.header, url, TlsType::Plain, false, false));
    ASSERT_TRUE(r.has_value());
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), ++seen);
    const auto& req = reqs.back();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["body"], "{\"a\":1}");
    int content_types = 0;
    bool json_type = false;
    for (const auto& h : req["headers"]) {
      if (h[0] == "Content-Type") {
        ++content_types;
        json_type |= h[1] == "application/json";
      }
      if (h[0] == "X-Token") {
        EXPECT_EQ(row.extra.size(), 1u);
      }
    }
    EXPECT_EQ(content_types, row.content_types);
    EXPECT_TRUE(json_type);
    for (const auto& [name, value] : row.extra) {
      bool found = false;
      for (const auto& h : req["headers"]) found |= h[0] == name && h[1] == value;
      EXPECT_TRUE(found) << name;
    }
  }
  // Plain URLs are never remembered.
  EXPECT_EQ(world.cache.tls_type_cache().size(), 0u);
}

TEST_F(HttpClientTest, BlockingProbe) {
  HttpPeer peer(world.pem("self"), world.key("self"));
  ASSERT_NE(peer.port(), 0);
  const std::string url = peer.url("https", "/image.dmg", "localhost");
  auto clients = world.clients();

  // Fixed type and a decided choice: no request at all.
  auto fixed = clients.blocking_request_with_tls_fallback(url, url, TlsType::BuiltinTls, true, false, false);
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_EQ(fixed.tls_type(), TlsType::BuiltinTls);
  EXPECT_TRUE(fixed.blocking());
  EXPECT_EQ(fixed.limits().connect, std::chrono::seconds(30));
  EXPECT_EQ(fixed.limits().stall, std::chrono::seconds(30));

  // Undecided: built-in fails, built-in accepting succeeds with one HEAD.
  world.option = "Y";
  zlog::Capture capture;
  auto chosen =
      clients.blocking_request_with_tls_fallback(url, url, TlsType::BuiltinTls, false, std::nullopt, std::nullopt);
  EXPECT_TRUE(chosen.accept_invalid());
  EXPECT_EQ(chosen.tls_type(), TlsType::BuiltinTls);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "HEAD");
  EXPECT_EQ(world.cache.get_cached_tls_type(url), TlsType::BuiltinTls);
  EXPECT_EQ(world.cache.get_cached_tls_danger_accept_invalid_cert(url), true);
  const auto key = "https://localhost:" + std::to_string(peer.port()) + "/image.dmg";
  EXPECT_TRUE(capture.contains("Successfully connected to server " + key + " with BuiltinTls"));
  EXPECT_EQ(count_lines(capture, "Failed to connect to server " + key + " with BuiltinTls: HttpError"), 1u);

  // The chosen client downloads in pieces.
  HttpRequest get;
  get.url = url;
  auto stream = chosen.open(get);
  ASSERT_TRUE(stream.has_value()) << stream.error().debug();
  EXPECT_EQ((*stream)->status(), 200);
  std::string body;
  char buf[1];
  for (;;) {
    auto n = (*stream)->read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  EXPECT_EQ(body, "ok");

  // Decided "no" with an unfixed type: built-in, then system; both fail; the
  // last client comes back and nothing is remembered.
  world.cache.clear_tls_cache();
  capture.clear();
  auto last = clients.blocking_request_with_tls_fallback(url, url, TlsType::BuiltinTls, false, false, false);
  EXPECT_EQ(last.tls_type(), TlsType::NativeTls);
  EXPECT_FALSE(last.accept_invalid());
  EXPECT_EQ(count_lines(capture, "Failed to connect to server " + key + " with NativeTls, err: HttpError"), 1u);
  EXPECT_EQ(world.cache.get_cached_tls_type(url), std::nullopt);
}

TEST_F(HttpClientTest, StreamedBodyComesWholeThroughTheReadBuffer) {
  HttpPeer peer(world.pem("good"), world.key("good"));
  ASSERT_NE(peer.port(), 0);
  HttpRequest get;
  get.url = peer.url("https", "/big", "localhost");
  auto client =
      world.clients().create_blocking_http_client(TlsType::BuiltinTls, false).with_total_timeout(std::chrono::hours(1));
  EXPECT_EQ(client.limits().total, std::chrono::hours(1));
  auto stream = client.open(get);
  ASSERT_TRUE(stream.has_value()) << stream.error().debug();
  EXPECT_EQ((*stream)->status(), 200);
  // Read slowly at first, so the transfer has to pause and resume.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<char> buf(65536);
  std::size_t total = 0;
  bool pattern = true;
  for (;;) {
    auto n = (*stream)->read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().debug();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) pattern &= static_cast<unsigned char>(buf[i]) == (total + i) % 251;
    total += *n;
  }
  EXPECT_EQ(total, 3u * 1024 * 1024 + 7);
  EXPECT_TRUE(pattern);
}

// A body read whole ends with the bound's error as soon as its decoded size
// would pass the bound (a small gzip body expands past it too); a streamed
// body is handed on in pieces and is not bound.
TEST_F(HttpClientTest, BodiesReadWholeAreBoundedStreamedOnesAreNot) {
  HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  const std::string at = std::to_string(WHOLE_BODY_LIMIT);
  const std::string over = std::to_string(WHOLE_BODY_LIMIT + 1);
  struct Row {
    std::string path;
    bool ok;
  };
  const Row rows[] = {
      {"/sized/" + at, true},
      {"/sized/" + at + "/gzip", true},
      {"/sized/" + over, false},
      {"/sized/" + over + "/gzip", false},
      {"/endless", false},
  };
  auto clients = world.clients();
  for (bool blocking : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.path + (blocking ? " blocking" : " async"));
      HttpRequest req;
      req.url = peer.url("http", row.path);
      HttpResult r = blocking ? clients.create_blocking_http_client(TlsType::Plain, false).send(req)
                              : run(clients.create_http_client(TlsType::Plain, false).async_send(req));
      if (row.ok) {
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        EXPECT_EQ(r->body, std::string(WHOLE_BODY_LIMIT, 'a'));
        continue;
      }
      ASSERT_FALSE(r.has_value()) << "a body of " << r->body.size() << " bytes was read";
      EXPECT_EQ(r.error().kind, HttpErrorKind::Body);
      EXPECT_FALSE(r.error().is_request());
      EXPECT_EQ(r.error().display(),
                "response body from " + req.url + " broke off: body exceeds the bound of 16 MiB (16777216 bytes)");
    }
  }

  HttpRequest get;
  get.url = peer.url("http", "/sized/" + over + "/gzip");
  auto stream = clients.create_blocking_http_client(TlsType::Plain, false).open(get);
  ASSERT_TRUE(stream.has_value()) << stream.error().debug();
  std::vector<char> buf(65536);
  std::size_t total = 0;
  for (;;) {
    auto n = (*stream)->read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().debug();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, WHOLE_BODY_LIMIT + 1);
}

TEST(HeartbeatQuiet, CountsWithinTheIntervalAndLogsOtherUrlsAlways) {
  HeartbeatLogCounters counters;
  zlog::Capture capture;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string hb = "https://api.example.net/api/heartbeat";
  auto warn = [&](const std::string& url, std::chrono::seconds at) {
    log_heartbeat_quiet(counters.post_retry_accept_invalid, url, zlog::Level::Warn, "libquillmar::common", "failed",
                        t0 + at);
  };
  warn(hb, std::chrono::seconds(0));
  warn(hb, std::chrono::seconds(5));
  warn(hb, std::chrono::seconds(10));
  warn("https://api.example.net/api/other", std::chrono::seconds(11));
  warn("not a url", std::chrono::seconds(12));
  warn(hb, std::chrono::seconds(601));
  EXPECT_EQ(capture.messages("libquillmar::common"),
            (std::vector<std::string>{"failed", "failed", "failed", "failed (x3)"}));
  EXPECT_TRUE(is_heartbeat_url("https://h.example.net:21114/x/api/heartbeat?x=1"));
  EXPECT_FALSE(is_heartbeat_url("https://h.example.net/api/heartbeat/"));
}

TEST(RedactUrl, DropsUserInformationQueryAndFragment) {
  struct Row {
    std::string_view in, out;
  };
  const Row rows[] = {
      {"https://user:secret@h.example.net:8443/p/q?token=1#frag", "https://h.example.net:8443/p/q"},
      {"http://h.example.net/?a", "http://h.example.net/"},
      {"https://h.example.net", "https://h.example.net"},
      {"https://h.example.net/a@b", "https://h.example.net/a@b"},
  };
  for (const auto& row : rows) EXPECT_EQ(redact_url(row.in), row.out);
}

// An option that libcurl refuses fails the request before anything is sent,
// naming the option; nothing goes out with the option left unset.
TEST(HttpClientOptions, RefusedOptionFailsTheRequest) {
  HttpPeer peer;
  ASSERT_NE(peer.port(), 0);
  libquillmar::zebs_http::http_client::HttpClient::Settings plain;
  plain.tls_type = TlsType::Plain;
  libquillmar::zebs_http::http_client::HttpClient client(plain);
  libquillmar::zebs_http::http_client::HttpRequest request;
  request.url = peer.url("http", "/echo");

  auto unknown_redirect = client.with_redirects({"https,nosuchscheme", 5}).send(request);
  ASSERT_FALSE(unknown_redirect.has_value());
  EXPECT_EQ(unknown_redirect.error().kind, libquillmar::zebs_http::http_client::HttpErrorKind::Builder);
  EXPECT_TRUE(unknown_redirect.error().message.starts_with("cannot set the libcurl option REDIR_PROTOCOLS_STR: "))
      << unknown_redirect.error().message;

  // Longer than libcurl takes any text option (8000000 bytes).
  libquillmar::zebs_http::http_client::HttpRequest huge = request;
  huge.url += "?" + std::string(8'000'000, 'q');
  auto too_long = client.send(huge);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message,
            "cannot set the libcurl option URL: A libcurl function was given a bad argument");
  EXPECT_TRUE(peer.requests().empty());

  ASSERT_TRUE(client.send(request).has_value()) << "the same client sends a request it can set up";
}
