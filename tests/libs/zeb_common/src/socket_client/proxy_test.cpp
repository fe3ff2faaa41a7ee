// TCP message streams through real proxies (tinyproxy, stunnel4 in front of
// tinyproxy, dante) and through scripted ones: every kind of proxy, the
// HTTPS fallbacks and what they remember, refusals, hostile targets, and
// bytes that follow the proxy's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/tls/tls.hpp"
#include "tests/libs/zeb_common/src/socket_client/world.hpp"
#include "tests/support/privileges.hpp"

using namespace stream_test;
using zeb_common::tls::TlsType;
namespace zlog = zeb_common::log;

namespace {

// The client ports of the connections stunnel4 accepted, in order.
std::vector<int> stunnel_clients(const std::string& log) {
  // Ports are kept in log order and repeats are not removed, because callers use the size of the
  // list as a number of connections.
  std::vector<int> ports;
  static const std::regex accepted("accepted connection from [0-9.]+:([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), accepted); it != std::sregex_iterator(); ++it)
    ports.push_back(std::stoi((*it)[1]));
  return ports;
}

// stunnel4 writes its log from the connections' own threads some time after the fact: wait until
// the list of accepted clients has not changed for a while (bounded), so a late line is not
// counted in the next row.
template <class ReadLog>
std::vector<int> settled_stunnel_clients(ReadLog read_log) {
  using namespace std::chrono_literals;
  auto clients = stunnel_clients(read_log());
  auto stable_since = std::chrono::steady_clock::now();
  // The limit counts from the first read. When it runs out while the list is still changing, the
  // last list read is returned and no error is raised.
  const auto give_up = stable_since + 5s;
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    auto now = stunnel_clients(read_log());
    if (now != clients) {
      clients = std::move(now);
      // A new line restarts the quiet period. With an unchanged log the loop ends after about 400
      // ms, that is after roughly eight polls of 50 ms.
      stable_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stable_since >= 400ms) {
      break;
    }
  }
  return clients;
}

}  // namespace

TEST_F(StreamTest, TunnelsThroughEachKindOfProxy) {
  const int tp = proxies.start_tinyproxy();
  const int socks = proxies.start_dante();
  if (tp == 0 || socks == 0) GTEST_SKIP() << "needs tinyproxy and dante-server";
  // stunnel4 is given tinyproxy's port to forward to, so tinyproxy must be running first. The
  // HTTPS row thus passes through both processes before it reaches the echo server.
  const int tls_proxy = proxies.start_stunnel(tp, world.pem("good"), world.key("good"));
  if (tls_proxy == 0) GTEST_SKIP() << "needs stunnel4";
  struct Row {
    std::string proxy;
    std::string target;
    const char* log;  // the proxy whose log shows the tunnel
  };
  const std::string echo_target = echo_server.target();
  // The second row names the target by host name and leaves resolving it to the proxy side. The
  // last row gives no scheme and points at dante's port: such a setting is expected to work as
  // SOCKS5, and dante's log has to show it.
  const Row rows[] = {
      {"http://127.0.0.1:" + std::to_string(tp), echo_target, "tinyproxy"},
      {"http://127.0.0.1:" + std::to_string(tp), "localhost:" + std::to_string(echo_server.port()), "tinyproxy"},
      {"https://127.0.0.1:" + std::to_string(tls_proxy), echo_target, "stunnel"},
      {"socks5://127.0.0.1:" + std::to_string(socks), echo_target, "danted"},
      {"127.0.0.1:" + std::to_string(socks), echo_target, "danted"},
  };
  // The echo server lives for the whole test, so its count is cumulative: the expected value goes
  // from 1 in the first row to 5 in the last.
  int tunnels = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proxy + " to " + row.target);
    world.use_proxy(row.proxy);
    // Rows that share a proxy also share its log, so the check is that the log grew during this
    // row, not that it holds something.
    const std::size_t log_before = proxies.log(row.log).size();
    auto stream = connect_tcp(row.target);
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    EXPECT_TRUE(stream->is_tcp());
    round_trip(*stream, 7);
    // This is read after the round trip on purpose. The server counts a connection before it
    // starts the thread that echoes, so a reply that has come back proves the count is up to date.
    EXPECT_EQ(echo_server.accepted(), ++tunnels);
    EXPECT_GT(proxies.log(row.log).size(), log_before) << "the proxy did not see the tunnel";
    // Sealed both ways after a key: the echo returns our first frame, which
    // opens as the first received one.
    zeb_common::SecretBytes key(32);
    key.data()[0] = 1;
    ASSERT_TRUE(zeb_common::stream::stream_set_key(*stream, std::move(key), true, {}).has_value());
    // The serial differs from the 7 sent before the key, so a late copy of the first envelope
    // could not pass for this one.
    round_trip(*stream, 8);
  }
  // The HTTPS proxy was verified with the built-in back-end and remembered.
  EXPECT_EQ(world.cache.get_cached_tls_type("https://127.0.0.1:" + std::to_string(tls_proxy)), TlsType::BuiltinTls);
}

TEST_F(StreamTest, Ipv6LiteralProxy) {
  const int tp = proxies.start_tinyproxy("", "::1");
  if (tp == 0) GTEST_SKIP() << "needs tinyproxy and ::1";
  world.use_proxy("http://[::1]:" + std::to_string(tp));
  // The echo server listens on 127.0.0.1. A direct connection would therefore have an IPv4 local
  // address, which is what makes the ::1 check below tell the two routes apart.
  auto stream = connect_tcp(echo_server.target());
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  ASSERT_TRUE(stream->local_addr().has_value());
  EXPECT_EQ(stream->local_addr()->address().to_string(), "::1");  // the connection to the proxy
  round_trip(*stream, 1);
}

// Each row seeds the TLS cache, connects once through a proxy with a self-signed certificate, and
// then compares four things: the outcome, the warnings, the number of connections stunnel4
// accepted and what the cache holds afterwards.
TEST_F(StreamTest, HttpsProxyFallbacksAndWhatIsRemembered) {
  const int tp = proxies.start_tinyproxy();
  if (tp == 0) GTEST_SKIP() << "needs tinyproxy";
  const int self_signed = proxies.start_stunnel(tp, world.pem("self"), world.key("self"));
  if (self_signed == 0) GTEST_SKIP() << "needs stunnel4";
  const std::string proxy = "https://127.0.0.1:" + std::to_string(self_signed);
  // The TLS type is cached under the URL with its scheme, while the accept-invalid flag is looked
  // up further down by host and port alone. The two lookups need different strings.
  const std::string key = "https://127.0.0.1:" + std::to_string(self_signed);
  struct Row {
    const char* name;
    const char* option;
    std::optional<TlsType> remembered_type;
    std::optional<bool> remembered_accept;
    bool ok;
    std::size_t connections;
    std::vector<std::string> warnings;
    std::optional<TlsType> stored_type;
    bool stored_accept;
  };
  // In the first row the built-in attempt rejects the certificate and the system TLS does too: two
  // connections, one warning, nothing stored. With the option at "Y" the second attempt is the
  // built-in one again, now accepting the certificate, and that choice is stored. A remembered
  // type with a decided flag goes straight to its own attempt, so no warning is expected.
  const Row rows[] = {
      {"nothing remembered, fallback off",
       "",
       {},
       {},
       false,
       2,
       {"Falling back to system TLS for HTTPS proxy server."},
       {},
       false},
      {"nothing remembered, fallback allowed",
       "Y",
       {},
       {},
       true,
       2,
       {"Falling back to built-in TLS (accept invalid cert) for HTTPS proxy server."},
       TlsType::BuiltinTls,
       true},
      {"accepting remembered", "Y", TlsType::BuiltinTls, true, true, 1, {}, TlsType::BuiltinTls, true},
      {"built-in remembered and decided", "Y", TlsType::BuiltinTls, false, false, 1, {}, TlsType::BuiltinTls, false},
      // The system TLS opens a connection of its own after the first one.
      {"system remembered, accepting", "Y", TlsType::NativeTls, true, true, 2, {}, TlsType::NativeTls, true},
  };
  world.use_proxy(proxy);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world.option = row.option;
    // Without this, the type stored by the second row would still be there for later rows, and a
    // row that expects nothing remembered would depend on its position in the table.
    world.cache.clear_tls_cache();
    // value() throws on an empty optional, so a row that gives a remembered type must give the
    // accept flag as well.
    if (row.remembered_type) world.cache.upsert_tls_cache(key, *row.remembered_type, row.remembered_accept.value());
    // The log is not cut between rows, so a row's connections are a difference: 4 clients before
    // and 6 after make 2.
    const std::size_t before = settled_stunnel_clients([&] { return proxies.log("stunnel"); }).size();
    // The capture is created anew for each row, so the warnings compared below belong to this
    // row's connect.
    zlog::Capture capture;
    auto stream = connect_tcp(echo_server.target());
    EXPECT_EQ(stream.has_value(), row.ok) << (stream ? "" : stream.error().message);
    std::vector<std::string> warnings;
    for (const auto& r : capture.records())
      if (r.target == "zeb_common::proxy" && r.level == zlog::Level::Warn) warnings.push_back(r.message);
    // The whole vector is compared, so an extra, missing or reordered warning fails the row as
    // well as a changed text.
    EXPECT_EQ(warnings, row.warnings);
    const auto clients = settled_stunnel_clients([&] { return proxies.log("stunnel"); });
    EXPECT_EQ(clients.size() - before, row.connections);
    // A failed connect must leave the cache as it was: the first row still finds nothing, and the
    // row with a decided flag of false keeps the type it was seeded with.
    EXPECT_EQ(world.cache.get_cached_tls_type(key), row.stored_type);
    if (row.stored_type) {
      EXPECT_EQ(world.cache.accept_invalid_cache().get("127.0.0.1:" + std::to_string(self_signed)), row.stored_accept);
    }
    if (!stream) {
      // A remembered type means the built-in attempt was the last one, and its error has another
      // prefix than that of the system TLS.
      if (row.remembered_type) {
        EXPECT_TRUE(stream.error().message.starts_with("IO Error: ")) << stream.error().message;
      } else {
        // The last attempt was the system TLS's.
        EXPECT_TRUE(stream.error().message.starts_with("The native tls error: ")) << stream.error().message;
      }
      continue;
    }
    // The stream's local address is that of one of this row's connections; stunnel's threads may log
    // them out of order, so the last line need not be the one that succeeded.
    ASSERT_GT(clients.size(), before);
    // The slice starts at the old count and so holds just the ports added by this row. The
    // assertion above keeps it from being empty.
    const std::vector<int> added(clients.begin() + static_cast<std::ptrdiff_t>(before), clients.end());
    EXPECT_NE(std::ranges::find(added, int{stream->local_addr()->port()}), added.end());
    round_trip(*stream, 3);
  }
  world.cache.clear_tls_cache();
  // An HTTPS proxy cannot be spoken to without TLS. A remembered Plain type must therefore end in
  // an error, not in an unencrypted connection.
  world.cache.upsert_tls_cache(key, TlsType::Plain, false);
  auto plain = connect_tcp(echo_server.target());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, "Unreachable, TlsType::Plain in HTTPS proxy");
}

TEST_F(StreamTest, HttpsProxyHandshakeTimeOutIsFinal) {
  // A proxy that takes TCP connections and never answers the TLS handshake.
  LoopbackServer silent([](int fd) {
    char c;
    // The bytes of the handshake are read and dropped, which keeps the connection open without an
    // answer. The loop ends when the client closes; the server's destructor joins this thread and
    // needs it to return.
    while (::recv(fd, &c, 1, 0) > 0) {}
  });
  // The fallback is allowed here, so its absence below comes from the time-out and not from the
  // option.
  world.option = "Y";
  world.use_proxy("https://127.0.0.1:" + std::to_string(silent.port()));
  zlog::Capture capture;
  auto stream = connect_tcp(echo_server.target(), 300);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message, "deadline has elapsed");
  // Another attempt would have needed a connection of its own, so a count of 1 shows that the
  // handshake was not tried again.
  EXPECT_EQ(silent.accepted(), 1);
  for (const auto& r : capture.records()) EXPECT_NE(r.level, zlog::Level::Warn) << r.message;  // no fallback
  EXPECT_EQ(world.cache.tls_type_cache().size(), 0u);
}

TEST_F(StreamTest, ProxyCredentialsAndRefusals) {
  const int tp = proxies.start_tinyproxy("BasicAuth quill s3cret-pw\n");
  if (tp == 0) GTEST_SKIP() << "needs tinyproxy";
  const std::string at = "127.0.0.1:" + std::to_string(tp);
  struct Row {
    std::string proxy, user, password;
    std::string error;  // empty: the tunnel stands
  };
  const Row rows[] = {
      {"http://" + at, "quill", "s3cret-pw", ""},
      {"http://quill:s3cret-pw@" + at, "", "", ""},                               // the URL's own credentials
      {"http://quill:s3cret-pw@" + at, "quill", "", ""},                          // the record's only with both texts
      {"http://quill:wrong@" + at, "quill", "s3cret-pw", ""},                     // the record's replace the URL's
      {"http://" + at, "quill", "", "The HTTP code is not equal 200: 407"},       // password empty: none offered
      {"http://" + at, "quill", "wrong", "The HTTP code is not equal 200: 401"},  // tinyproxy's answer
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proxy + " " + row.user + "/" + row.password);
    world.use_proxy(row.proxy, row.user, row.password);
    auto stream = connect_tcp(echo_server.target());
    if (row.error.empty()) {
      ASSERT_TRUE(stream.has_value()) << stream.error().message;
      round_trip(*stream, 2);
    } else {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().message, row.error);
      // The error text is likely to be logged or shown, so the password that was tried must not be
      // in it.
      EXPECT_EQ(stream.error().message.find("wrong"), std::string::npos);
    }
  }
}

TEST_F(StreamTest, ScriptedProxyReplies) {
  struct Row {
    std::string reply;  // what the proxy answers to CONNECT; then it echoes
    bool close;         // the proxy closes after its reply
    std::string error;  // empty: the tunnel stands
  };
  // A frame of the length-prefix codec: the 1-byte header (length << 2), then the payload.
  const std::string early_frame = std::string(1, static_cast<char>(5 << 2)) + "early";
  // The third proxy closes without a word. The fourth ends its lines with bare line feeds, which
  // do not count as the end of the head, so the close is again an early end of file. The last one
  // sends 5000 bytes without an empty line and must be stopped by the length limit, not by the
  // time-out.
  const Row rows[] = {
      {"HTTP/1.0 200 Fine by me\r\nX-Proxy: scripted\r\n\r\n", false, ""},
      {"HTTP/1.1 200 OK\r\n\r\n" + early_frame, false, ""},
      {"", true, "The end of file is reached"},
      {"HTTP/1.1 200 OK\n\n", true, "The end of file is reached"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", false, "The HTTP code is not equal 200: 502"},
      {"HTTP/1.1 200 OK\r\n" + std::string(5000, 'x'), false, "The maximum response header length is exceeded: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.substr(0, 40));
    // Declared before the proxy so that it is destroyed after it: the proxy's thread writes to
    // this string until the destructor has joined it.
    std::string seen;
    LoopbackServer proxy([&](int fd) {
      read_head(fd, seen);
      send_text(fd, row.reply);
      if (!row.close) echo(fd);
    });
    world.use_proxy("http://127.0.0.1:" + std::to_string(proxy.port()));
    // The host does not have to exist, because the scripted proxy plays the far end itself. The
    // name has to arrive unresolved in the CONNECT line.
    auto stream = connect_tcp("rs.example.net:21116", 2000);
    EXPECT_EQ(seen, "CONNECT rs.example.net:21116 HTTP/1.1\r\nHost: rs.example.net:21116\r\n\r\n");
    if (!row.error.empty()) {
      ASSERT_FALSE(stream.has_value());
      EXPECT_TRUE(stream.error().message.starts_with(row.error)) << stream.error().message;
      continue;
    }
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    // This frame has to be taken before the round trip, which would otherwise receive "early" in
    // place of its own envelope.
    if (row.reply.ends_with(early_frame)) {
      // The bytes behind the reply are the stream's first frame.
      auto first = test_support::run_until_done(io, zeb_common::stream::stream_next_timeout(*stream, 2000));
      ASSERT_TRUE(first.has_value() && first->has_value());
      EXPECT_EQ((*first)->view(), "early");
    }
    round_trip(*stream, 5);
  }
}

TEST_F(StreamTest, HostileTargetsNeverReachTheProxy) {
  const int tp = proxies.start_tinyproxy();
  const int socks = proxies.start_dante();
  if (tp == 0 || socks == 0) GTEST_SKIP() << "needs tinyproxy and dante-server";
  // It closes each connection at once; what matters is its count, which would reveal even a
  // connection that sent no bytes.
  LoopbackServer watcher([](int) {});
  // The name has 256 characters, one more than the one-byte length of a SOCKS5 request can
  // express.
  const std::string overlong = std::string(256, 'a') + ":443";
  const std::pair<std::string, std::string> targets[] = {
      {"evil.example\r\nX-Injected: yes:443", "invalid address format"},
      {"evil.example\n:443", "invalid address format"},
      {"two words:443", "invalid address format"},
      {":443", "invalid address format"},
      {"no-port.example", "invalid address format"},
      {overlong, "overlong domain"},
  };
  const std::string proxies_in_use[] = {"http://127.0.0.1:" + std::to_string(tp),
                                        "socks5://127.0.0.1:" + std::to_string(socks),
                                        "http://127.0.0.1:" + std::to_string(watcher.port())};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the proxies' start-up lines
  const std::string tinyproxy_log = proxies.log("tinyproxy"), dante_log = proxies.log("danted");
  for (const auto& proxy : proxies_in_use) {
    world.use_proxy(proxy);
    for (const auto& [target, why] : targets) {
      SCOPED_TRACE(proxy + " " + target.substr(0, 30));
      // Each of the three proxies gets the same six targets and must give the same reason, so the
      // outcome may not depend on the kind of proxy.
      auto stream = connect_tcp(target);
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().message, "Target parse error: Target address is invalid: " + why);
    }
  }
  // The proxies write their logs on their own time. Comparing at once could miss a line caused by
  // the last target.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(proxies.log("tinyproxy"), tinyproxy_log);
  EXPECT_EQ(proxies.log("danted"), dante_log);
  EXPECT_EQ(watcher.accepted(), 0);
  EXPECT_EQ(echo_server.accepted(), 0);
}

TEST_F(StreamTest, UnusableProxyIsNeverBypassed) {
  struct Row {
    std::string proxy;
    std::string error_start;
  };
  const Row rows[] = {
      {"quill:s3cret@proxy.example.net:3128", "The url is error: ***@proxy.example.net:3128"},
      {"ftp://127.0.0.1:21", "The url is error: ftp"},
      {"http://127.0.0.1:1", "Connection refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proxy);
    world.use_proxy(row.proxy);
    // The echo server can be reached directly, so a silent fallback to a direct connection would
    // succeed here and show up in its count below.
    auto stream = connect_tcp(echo_server.target());
    ASSERT_FALSE(stream.has_value());
    EXPECT_TRUE(stream.error().message.starts_with(row.error_start)) << stream.error().message;
    EXPECT_EQ(stream.error().message.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(echo_server.accepted(), 0);
}

TEST_F(StreamTest, Socks5WithCredentials) {
  if (!http_test::ProxyPeers::can_run_dante_with_user()) {
    QM_SKIP_WITHOUT_PRIVILEGE("needs dante-server, unshare and a mount namespace");
  }
  const int port = proxies.start_dante_with_user("quillsocks", "sock-pw");
  // Once the machine is known to be able to run this proxy, a failed start is a test failure and
  // no longer a reason to skip.
  ASSERT_NE(port, 0) << proxies.log("danted");
  struct Row {
    std::string user, password;
    std::string error;
  };
  const Row rows[] = {
      {"quillsocks", "sock-pw", ""},
      {"quillsocks", "not-it", "SOCKS5 proxy refused the username and password"},
      {"", "", "SOCKS5 proxy accepts none of the offered authentication methods"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user + "/" + row.password);
    world.use_proxy("socks5://127.0.0.1:" + std::to_string(port), row.user, row.password);
    auto stream = connect_tcp(echo_server.target());
    if (row.error.empty()) {
      ASSERT_TRUE(stream.has_value()) << stream.error().message;
      round_trip(*stream, 9);
    } else {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().message, row.error);
    }
  }
  // Of the three rows only the first may get a tunnel; a refused login must not reach the target.
  EXPECT_EQ(echo_server.accepted(), 1);
  // The proxy's login user must not have been added to the machine's own account file.
  EXPECT_EQ(test_support::read_file("/etc/passwd").find("quillsocks"), std::string::npos);
}
