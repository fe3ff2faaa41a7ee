// WebSocket streams against the python3-websockets peer: the opening
// handshake, sealed and plain messages, control frames, the end of the
// stream and the closing handshake, time-outs that leave a message whole, a
// name lookup that stalls, the TLS fallback order with certificates that
// fail, and URLs that must not become a request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/loopback_namespace.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/ws_world.hpp"

using namespace ws_test;
using test_support::run_until_done;
using namespace zeb_common::websocket;
using zeb_common::IoErrorKind;
using zeb_common::IoResult;
using zeb_common::SecretBytes;
using zeb_common::bytes_codec::frame_nonce;
using zeb_common::bytes_codec::FrameCipher;
namespace zlog = zeb_common::log;

namespace {

using Next = IoResult<std::optional<BytesMut>>;
using Clock = std::chrono::steady_clock;

std::string text_of(const BytesMut& b) { return std::string(b.view()); }

// The key is 32 counting bytes, 0x21 to 0x40, so runs are repeatable. sodium_init returns a
// negative value only on failure; a second call returns 1 and passes.
SecretBytes test_key() {
  if (sodium_init() < 0) std::abort();
  SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(0x21 + i);
  return k;
}

// Builds what a peer with the same key would send: a 16-byte tag followed by the ciphertext, so
// "sealed one" (10 bytes) becomes 26. The nonce comes from `seq` and is not part of the output, so
// the receiver opens it only if its own counter stands at the same number.
std::vector<std::uint8_t> seal(const SecretBytes& key, std::uint64_t seq, std::string_view plain) {
  std::vector<std::uint8_t> out(plain.size() + crypto_secretbox_MACBYTES);
  const auto nonce = frame_nonce(seq);
  crypto_secretbox_easy(out.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce.data(),
                        key.data());
  return out;
}

// GoogleTest makes a new fixture object for each test, so the io_context and the world, with its
// TLS cache, start fresh. The helpers run one coroutine to its end on `io`, which lets the tests
// read as plain sequential code.
class WsStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without the Python
    // modules reports a skip and not a failure.
    if (!world.ready() || !have_python_module("websockets"))
      GTEST_SKIP() << "needs Debian's python3 with python3-websockets and python3-cryptography";
  }
  IoResult<WebSocketFramedStream> connect(const std::string& url, std::uint64_t timeout_ms = 5000) {
    return run_until_done(io, ws_framed_stream_new(world.tls(), url, timeout_ms));
  }
  // ASSERT macros need a function that returns void, and without a connection there is no stream
  // to return, so a failed connect is reported and then aborts the whole test program.
  WebSocketFramedStream open(const WsPeer& peer, const std::string& path) {
    auto made = connect(peer.url("ws", path));
    EXPECT_TRUE(made.has_value()) << made.error().message;
    if (!made) std::abort();
    return std::move(*made);
  }
  // The result has three cases: an error, a value holding a message, or a value holding nothing,
  // which is the end of the stream.
  Next next(WebSocketFramedStream& s) { return run_until_done(io, ws_framed_stream_next(s)); }
  // The deadline is an absolute time fixed before the read starts. With 0 ms it has already passed
  // when the read looks at it.
  Next next_within(WebSocketFramedStream& s, int ms) {
    return run_until_done(io, ws_framed_stream_next_before(s, Clock::now() + std::chrono::milliseconds(ms)));
  }
  IoResult<void> send(WebSocketFramedStream& s, std::string_view text) {
    // The span only views `text`. That is enough because the send is run to its end before this
    // method returns.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return run_until_done(io, ws_framed_stream_send_bytes(s, bytes));
  }
  // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  static void expect_message(const Next& got, std::string_view want) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value()) << "end of stream";
    EXPECT_EQ(text_of(**got), want);
  }
  static void expect_end(const Next& got) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_FALSE(got->has_value());
  }

  test_support::TempDir dir_;
  asio::io_context io;
  TransportWorld world;
};

// A loopback listener that never answers; it tells whether anything reached it.
class SilentListener {
 public:
  explicit SilentListener(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Empty when no connection is waiting; else what the first one sent.
  std::string reached() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return {};
    pollfd readable{c, POLLIN, 0};
    (void)::poll(&readable, 1, 200);
    char bytes[4096];
    const ssize_t n = ::recv(c, bytes, sizeof bytes, MSG_DONTWAIT);
    ::close(c);
    return "a connection that sent \"" + std::string(bytes, n > 0 ? static_cast<std::size_t>(n) : 0) + "\"";
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(WsStreams, OpeningHandshakeCarriesExactlyTheListedHeaders) {
  WsPeer peer;
  auto s = open(peer, "/ws/id?x=1");
  const auto handshakes = peer.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0]["path"], "/ws/id?x=1");
  std::map<std::string, std::string> headers;
  // Names are kept as spelled on the wire, so the look-ups below also check upper and lower case.
  for (const auto& h : handshakes[0]["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
  // The size is checked before the look-ups because operator[] would add a missing name and change
  // the count.
  ASSERT_EQ(headers.size(), 5u) << handshakes[0].dump();
  EXPECT_EQ(headers["Host"], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(headers["Connection"], "Upgrade");
  EXPECT_EQ(headers["Upgrade"], "websocket");
  EXPECT_EQ(headers["Sec-WebSocket-Version"], "13");
  // The buffer is twice the expected 16 bytes, so a key that is too long still decodes and shows
  // up as a wrong length below.
  std::vector<unsigned char> key(32);
  std::size_t key_len = 0;
  EXPECT_EQ(sodium_base642bin(key.data(), key.size(), headers["Sec-WebSocket-Key"].c_str(),
                              headers["Sec-WebSocket-Key"].size(), nullptr, &key_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(key_len, 16u);
  // The connect time-out is kept as the stream's time-out for sends; 5000 is the default of
  // connect().
  EXPECT_EQ(s.send_timeout_ms(), 5000u);
  EXPECT_EQ(s.peer_addr().port(), peer.port());
}

TEST_F(WsStreams, PlainThenSealedMessagesAndTheTextRule) {
  WsPeer peer;
  const SecretBytes key = test_key();
  // Plain: a text and a binary message with a ping between them; then the
  // peer sends what our cipher expects: a text (refused once sealed) and a
  // binary message sealed with sequence number 1.
  const std::string steps =
      "t" + hex("hello") + ",p,b" + hex("bin") + ",t" + hex("late text") + ",b" + hex(seal(key, 1, "sealed one"));
  auto s = open(peer, "/?do=" + steps);
  expect_message(next(s), "hello");  // text before a key: message bytes
  expect_message(next(s), "bin");    // the ping was skipped
  // Setting the cipher in mid-stream changes how the following messages are read. Its receive
  // counter begins at 1, the number that the script sealed with.
  s.cipher() = FrameCipher::from_key(key);
  auto text = next(s);
  ASSERT_FALSE(text.has_value());
  // The refused text costs one read but no sequence number: the next message, sealed with number
  // 1, still opens.
  EXPECT_EQ(text.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(text.error().message, "WebSocket text frame received after encryption was enabled");
  expect_message(next(s), "sealed one");  // the stream read on
  // Our first sealed message (send sequence 1) comes back as the same bytes,
  // while the receive side expects sequence 2 by now: opening fails.
  ASSERT_TRUE(send(s, "ours").has_value());
  auto echoed = next(s);
  ASSERT_FALSE(echoed.has_value());
  EXPECT_EQ(echoed.error().message, "decryption error");
}

// The send and receive counters move together here: message n goes out with number n and its echo
// arrives when the receive side expects n. The echo opens only because no message was received out
// of turn before it. The 100000-byte message is too long for the 16-bit length field of a single
// WebSocket frame.
TEST_F(WsStreams, SealedEchoOpens) {
  WsPeer peer;
  auto s = open(peer, "/");
  const SecretBytes key = test_key();
  s.cipher() = FrameCipher::from_key(key);
  const std::string messages[] = {"one", "two", std::string(100000, 'z')};
  for (const std::string& m : messages) {
    ASSERT_TRUE(send(s, m).has_value());
    expect_message(next(s), m);
  }
}

TEST_F(WsStreams, CloseAndDropEndTheStream) {
  {
    WsPeer peer;
    // A closing handshake after the last message is a normal end: the reader gets an empty value,
    // not an error.
    auto s = open(peer, "/?do=b" + hex("last") + ",c");
    expect_message(next(s), "last");
    expect_end(next(s));
    expect_end(next(s));  // and stays ended
  }
  {
    WsPeer peer;
    // The capture is set up before the stream opens, so that it is in place whenever the loss of
    // the connection gets logged.
    zlog::Capture capture;
    auto s = open(peer, "/?do=x");
    auto got = next(s);
    ASSERT_FALSE(got.has_value());
    // Losing the connection without a close frame is reported once as an error and logged. Reads
    // after that see a plain end of stream, while sends fail.
    EXPECT_EQ(got.error().kind, IoErrorKind::Other);
    EXPECT_TRUE(got.error().message.starts_with("WebSocket protocol error: ")) << got.error().message;
    EXPECT_FALSE(capture.messages(TARGET).empty());
    expect_end(next(s));
    auto sent = send(s, "after");
    EXPECT_FALSE(sent.has_value());
  }
}

// A time-out must not throw away the fragments read so far. The two short deadlines use up about
// 300 ms, but the last fragment comes at least 500 ms after the first, so both expire before the
// message is complete, and the third read must still return all three parts.
TEST_F(WsStreams, TimeOutLeavesASlowMessageWhole) {
  WsPeer peer;
  // One binary message in three fragments, 250 ms apart.
  auto s = open(peer, "/?do=f250:" + hex("first-") + ":" + hex("second-") + ":" + hex("third"));
  const auto t0 = Clock::now();
  auto early = next_within(s, 100);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, "deadline has elapsed");
  // Shows that the read really waited for its deadline and did not fail at once; the bound leaves
  // 10 ms of slack.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
  auto again = next_within(s, 200);  // now inside the message
  ASSERT_FALSE(again.has_value());
  expect_message(next_within(s, 3000), "first-second-third");
  // A deadline that has passed still gets a message that is already queued.
  ASSERT_TRUE(send(s, "queued").has_value());
  // Gives the peer time to send the echo back. Nothing runs `io` during the sleep, so the bytes
  // wait in the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // An io_context that has run out of work or was stopped runs no handlers until restart() is
  // called. poll() then runs what is ready without blocking, and so moves the echo into the
  // stream's queue with no read waiting for it.
  io.restart();
  io.poll();  // let the reader take it
  expect_message(next_within(s, 0), "queued");
  // The queue is empty now, so the same passed deadline gives an error.
  auto none = next_within(s, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "deadline has elapsed");
}

// A redirect is not followed: 302 gets its own message that hints at missing WebSocket support,
// while 404 gets the general form. Each failed connect leaves one error line in the log.
TEST_F(WsStreams, UpgradeAnsweredWithHttp) {
  WsPeer peer;
  zlog::Capture capture;
  auto moved = connect(peer.url("ws", "/http302"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message,
            "WebSocket connection failed (HTTP error: 302 Found). The server may not support WebSocket.");
  auto missing = connect(peer.url("ws", "/http404"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "WebSocket error: HTTP error: 404 Not Found");
  // A "ws://" URL makes one plain attempt and remembers nothing.
  EXPECT_EQ(peer.connections(), 2u);
  EXPECT_EQ(world.cache.tls_type_cache().size(), 0u);
  const auto errors = capture.messages(TARGET);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("WebSocket connection failed with tls_type Plain: ws://127.0.0.1:")) << errors[0];
}

namespace {

// One case for the fallback test: the server's certificate, what the back-ends trust, what the
// cache knows beforehand, and what must come out. An empty optional means that nothing was
// remembered before or is stored after.
struct FallbackRow {
  const char* name;
  const char* cert;        // the server's certificate; "" for a plain server behind wss
  const char* option;      // "allow-insecure-tls-fallback"
  bool builtin_trusts_ca;  // else it trusts nothing
  bool system_trusts_ca;
  std::optional<TlsType> remembered_type;
  std::optional<bool> remembered_accept;
  bool ok;
  // TCP connections counted by the peer. Each try makes a new one, so this is the number of TLS
  // set-ups tried.
  std::size_t attempts;
  // Each step to another try logs one warning, so this is `attempts` minus one.
  std::size_t warnings;
  std::optional<TlsType> stored_type;  // what is remembered afterwards
  bool stored_accept;
};

}  // namespace

// With an empty cache and the option "Y" the order is: built-in verifying, built-in accepting any
// certificate, then the same two for the system back-end, which gives 4 attempts against a server
// without TLS. Without the option the accepting tries drop out and 2 remain. A remembered type
// limits the tries to that back-end, and a remembered accept decision leaves a single one.
TEST_F(WsStreams, TlsFallbackOrder) {
  using T = TlsType;
  const FallbackRow rows[] = {
      {"verified by the built-in back-end", "good", "", true, false, {}, {}, true, 1, 0, T::BuiltinTls, false},
      {"built-in rejects, system verifies", "good", "", false, true, {}, {}, true, 2, 1, T::NativeTls, false},
      {"self-signed, fallback allowed", "self", "Y", true, true, {}, {}, true, 2, 1, T::BuiltinTls, true},
      {"self-signed, fallback off", "self", "", true, true, {}, {}, false, 2, 1, {}, false},
      {"no TLS at all, fallback allowed", "", "Y", true, true, {}, {}, false, 4, 3, {}, false},
      {"no TLS at all, fallback off", "", "", true, true, {}, {}, false, 2, 1, {}, false},
      {"built-in remembered, undecided", "", "Y", true, true, T::BuiltinTls, {}, false, 2, 1, {}, false},
      {"built-in remembered, decided", "self", "Y", true, true, T::BuiltinTls, false, false, 1, 0, {}, false},
      {"system remembered, undecided", "self", "Y", false, false, T::NativeTls, {}, true, 2, 1, T::NativeTls, true},
      {"remembered accept is used", "self", "Y", true, true, T::BuiltinTls, true, true, 1, 0, T::BuiltinTls, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WsPeer peer = std::string(row.cert).empty() ? WsPeer() : WsPeer(world.pem(row.cert), world.key(row.cert));
    ASSERT_NE(peer.port(), 0);
    world.option = row.option;
    // The rows share one world, so what the row before stored has to go, or it would change the
    // order of tries in this one.
    world.cache.clear_tls_cache();
    // Only the pointers are switched. The world owns the four back-ends, and the next connect
    // picks up the new choice.
    world.builtin = row.builtin_trusts_ca ? world.builtin_trusting_ca.get() : world.builtin_plain.get();
    world.system = row.system_trusts_ca ? world.system_trusting_ca.get() : world.system_plain.get();
    const std::string url = peer.url("wss");
    if (row.remembered_type) {
      // The cache is filled by hand under url_host(url), the same key that the check after the
      // connect uses.
      world.cache.tls_type_cache().insert(std::string(zeb_common::tls::url_host(url)), *row.remembered_type);
      if (row.remembered_accept)
        world.cache.accept_invalid_cache().insert(std::string(zeb_common::tls::url_host(url)), *row.remembered_accept);
    }
    zlog::Capture capture;
    auto s = connect(url);
    EXPECT_EQ(s.has_value(), row.ok) << (s ? "" : s.error().message);
    EXPECT_EQ(peer.connections(), row.attempts);
    std::size_t warnings = 0, errors = 0;
    for (const auto& r : capture.records()) {
      // Other parts of the program may log as well; only the WebSocket target's lines are counted.
      if (r.target != TARGET) continue;
      warnings += r.level == zlog::Level::Warn;
      errors += r.level == zlog::Level::Error;
    }
    EXPECT_EQ(warnings, row.warnings);
    // Failed tries count as warnings. The one error line appears only when the connect as a whole
    // has failed.
    EXPECT_EQ(errors, row.ok ? 0u : 1u);
    if (!s) {
      EXPECT_TRUE(s.error().message.starts_with("WebSocket error: ")) << s.error().message;
    }
    // A failed connect stores nothing and erases nothing: a type remembered before, such as
    // BuiltinTls in the row "built-in remembered, undecided", must still be there.
    EXPECT_EQ(world.cache.get_cached_tls_type(url), row.stored_type ? row.stored_type : row.remembered_type);
    if (row.stored_type) {
      // The accept decision is stored on success even when it is false, so a later connect can
      // tell "verified" from "not decided yet".
      EXPECT_EQ(world.cache.accept_invalid_cache().get(std::string(zeb_common::tls::url_host(url))), row.stored_accept);
      ASSERT_TRUE(s.has_value());
      // A round trip shows that the stream from the winning try carries data both ways, not only
      // that its handshake ended.
      ASSERT_TRUE(send(*s, "over tls").has_value());
      expect_message(next(*s), "over tls");
    }
  }
}

TEST_F(WsStreams, TimeOutEndsTheConnectWithoutFallback) {
  // A listener that takes the TCP connection and never answers the TLS
  // handshake: the first attempt times out and nothing else is tried.
  http_test::Child silent({"/usr/bin/python3", "-c",
                           "import socket,sys,time\n"
                           "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(8)\n"
                           "open(sys.argv[1],'w').write(str(s.getsockname()[1]))\n"
                           "conns=[]\n"
                           "while True:\n"
                           "  c,_=s.accept(); conns.append(c)\n"
                           "  open(sys.argv[1]+'.n','a').write('1\\n')\n",
                           (dir_ / "port").string()});
  // Waits up to 10 seconds for the child to bind and write its port number.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && test_support::read_file(dir_ / "port").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string url = "wss://127.0.0.1:" + test_support::read_file(dir_ / "port") + "/";
  // Allows the further tries, so if none follows, it is the time-out that stopped them and not the
  // setting.
  world.option = "Y";
  zlog::Capture capture;
  const auto t0 = Clock::now();
  auto s = connect(url, 300);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "deadline has elapsed");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  // Leaves time for a further connection, if one were made, to be accepted and written down before
  // the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(test_support::read_file(dir_ / "port.n"), "1\n");
  // Unlike a failed TLS try, a time-out logs neither a warning nor an error, and no TLS type is
  // remembered.
  EXPECT_TRUE(capture.messages(TARGET).empty());
  EXPECT_EQ(world.cache.tls_type_cache().size(), 0u);
  // A time-out of 0 is a deadline that has passed: nothing is even sent.
  auto at_once = connect(url, 0);
  ASSERT_FALSE(at_once.has_value());
  EXPECT_EQ(at_once.error().message, "deadline has elapsed");
  // Again some time for a late connection to show; the count has to stay at the one line from the
  // first connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(test_support::read_file(dir_ / "port.n"), "1\n");
}

TEST_F(WsStreams, UrlsThatCannotBeARequest) {
  // Refused before anything is sent: the listener sees no connection.
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string at = "ws://127.0.0.1:" + std::to_string(listener.port());
  const char* bad_target = "URL error: invalid character in the path or query";
  const std::pair<std::string, const char*> rows[] = {
      {"ws://", "URL error: empty host"},
      {"ws://127.0.0.1:2147483649", "URL error: invalid port number"},
      {"ws://ev\"il:80/", "Target parse error: Target address is invalid: invalid address format"},
      {"ws://bad host/", "URL error: invalid domain character"},
      {"ws://127.0.0.1\x7f:" + std::to_string(listener.port()) + "/", "URL error: invalid domain character"},
      // Bytes that would end the request line or add a header line.
      {at + "/a\r\nX-Injected-1: y/ws/id", bad_target},
      {at + "/a\nb", bad_target},
      {at + "/ws id", bad_target},
      {at + "/a\tb", bad_target},
      {at + std::string("/a\0b", 4), bad_target},
      {at + "/ws/id?x=a b", bad_target},
      {at + "/ws/id?x=\x7f", bad_target},
      {at + "/ws/id?x=\x1b[0m", bad_target},
  };
  zlog::Capture capture;
  for (const auto& [url, error] : rows) {
    SCOPED_TRACE(url);
    auto s = connect(url, 1000);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, IoErrorKind::Other);
    EXPECT_EQ(s.error().message, error);
    EXPECT_EQ(listener.reached(), "");
  }
  EXPECT_TRUE(capture.messages(TARGET).empty());  // no retry, no log line
}

TEST_F(WsStreams, HostileAddressesSendNothing) {
  // A host name's URL has no port ("ws": 80); a network namespace of the
  // test's own has that port free for the listener.
  if (auto why = test_support::enter_loopback_namespace()) {
    QM_SKIP_WITHOUT_PRIVILEGE("network namespace: " << *why);
  }
  SilentListener listener(80);
  ASSERT_EQ(listener.port(), 80);
  world.options["allow-websocket"] = "Y";
  const std::pair<const char*, const char*> rows[] = {
      {"127.0.0.1/a\r\nX-Injected-1:21116", "ws://127.0.0.1/a\r\nX-Injected-1/ws/id"},
      {"127.0.0.1/a b:21116", "ws://127.0.0.1/a b/ws/id"},
      {"127.0.0.1/?x=a b:21117", "ws://127.0.0.1/?x=a b/ws/relay"},
      {"127.0.0.1/?x=\x7f:21117", "ws://127.0.0.1/?x=\x7f/ws/relay"},
  };
  zlog::Capture capture;
  for (const auto& [address, url] : rows) {
    SCOPED_TRACE(address);
    EXPECT_EQ(to_websocket_url(address, world.ws_settings()), url);
    auto s = connect(to_websocket_url(address, world.ws_settings()), 1000);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, IoErrorKind::Other);
    EXPECT_EQ(s.error().message, "URL error: invalid character in the path or query");
    EXPECT_EQ(listener.reached(), "");
  }
  EXPECT_TRUE(capture.messages(TARGET).empty());
}

namespace {

// The close code of the client's close frame at the start of `hex_bytes`
// (masked, two bytes of payload); -1 when it is not one.
int client_close_code(const std::string& hex_bytes) {
  std::vector<int> b;
  for (std::size_t i = 0; i + 1 < hex_bytes.size() && b.size() < 8; i += 2)
    b.push_back(std::stoi(hex_bytes.substr(i, 2), nullptr, 16));
  if (b.size() < 8 || b[0] != 0x88 || b[1] != 0x82) return -1;
  return ((b[6] ^ b[2]) << 8) | (b[7] ^ b[3]);
}

struct ClosingRow {
  const char* name;
  const char* frames;  // what the peer writes, in hex, before it holds the connection
  bool tls;
  const char* error;  // "" for the end of the stream
  int close_code;     // of our close frame; 0 where TLS hides it
};

}  // namespace

TEST_F(WsStreams, CloseAndProtocolErrorsEndAtOnceAndTheClosingHandshakeIsBounded) {
  const ClosingRow rows[] = {
      {"close frame", "880203e8", false, "", 1000},
      {"masked frame from the server", "82830102030460606060", false,
       "WebSocket protocol error: The WebSocket frame was masked", 1002},
      {"invalid UTF-8 in a text frame", "8102c328", false,
       "WebSocket protocol error: The WebSocket frame payload was not valid utf8", 1007},
      {"RSV1 without an extension", "c20161", false,
       "WebSocket protocol error: The WebSocket frame contained illegal reserved bits", 1002},
      {"close frame over TLS", "880203e8", true, "", 0},
      {"RSV1 over TLS", "c20161", true,
       "WebSocket protocol error: The WebSocket frame contained illegal reserved bits", 0},
  };
  // Shortened for the test; streams get the client's suggested 30 s.
  const std::chrono::milliseconds closing_timeout(300);
  world.builtin = world.builtin_trusting_ca.get();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WsPeer peer = row.tls ? WsPeer(world.pem("good"), world.key("good")) : WsPeer();
    ASSERT_NE(peer.port(), 0);
    const std::string url = peer.url(row.tls ? "wss" : "ws", "/?do=r" + std::string(row.frames));
    auto made = run_until_done(io, ws_framed_stream_new(world.tls(), url, 5000, closing_timeout));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    // The peer holds the connection open and never answers our close.
    auto got = next_within(*made, 3000);
    if (std::string(row.error).empty()) {
      expect_end(got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, IoErrorKind::Other);
      EXPECT_EQ(got.error().message, row.error);
    }
    expect_end(next_within(*made, 0));
    // With the stream still kept, our side of TCP ends at once and the
    // socket closes once the bound has passed.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && peer.raw_events().size() < 2) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    const auto events = peer.raw_events();
    ASSERT_EQ(events.size(), 2u) << peer.log();
    EXPECT_EQ(events[0]["event"], "eof");
    if (row.close_code != 0) {
      EXPECT_EQ(client_close_code(events[0]["received"]), row.close_code) << events[0].dump();
    }
    EXPECT_EQ(events[1]["event"], "closed");
  }
}

namespace {

// In a child process (namespaces need a single thread): a name server that
// never answers, then a WebSocket connect to a name it would have to answer.
// One line for the parent: "skip <why>", "fail <why>" or
// "ok <connect ms> <teardown ms>".
std::string connect_while_the_lookup_stalls(const std::filesystem::path& resolv_conf, zeb_common::tls::TlsEnv env) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("skip unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("skip private mounts: ") + std::strerror(errno);
  if (auto why = test_support::enter_loopback_namespace()) return "skip network namespace: " + *why;
  if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("skip bind mount over /etc/resolv.conf: ") + std::strerror(errno);
  // Bound and never read: queries wait instead of being refused.
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::string("fail binding 127.0.0.1:53: ") + std::strerror(errno);
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto runtime = std::make_unique<asio::io_context>(1);
  const auto t0 = Clock::now();
  auto s = run_until_done(*runtime, ws_framed_stream_new(env, "ws://stalled.example.net/ws/id", 300),
                          std::chrono::seconds(90));
  const auto connect_ms = duration_cast<milliseconds>(Clock::now() - t0).count();
  if (s) return "fail connected";
  if (s.error().message != "deadline has elapsed") return "fail " + s.error().message;
  const auto t1 = Clock::now();
  runtime.reset();
  const auto teardown_ms = duration_cast<milliseconds>(Clock::now() - t1).count();
  return "ok " + std::to_string(connect_ms) + " " + std::to_string(teardown_ms);
}

}  // namespace

TEST_F(WsStreams, StalledNameLookupEndsAtTheDeadline) {
  std::ifstream nsswitch("/etc/nsswitch.conf");
  std::string hosts;
  for (std::string line; std::getline(nsswitch, line);)
    if (line.starts_with("hosts:")) hosts = line;
  if (hosts.find("dns") == std::string::npos) {
    QM_SKIP_WITHOUT_PRIVILEGE("names are not looked up in DNS here: \"" << hosts << "\"");
  }
  const std::filesystem::path resolv_conf = dir_ / "resolv.conf";
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const std::string line = connect_while_the_lookup_stalls(resolv_conf, world.tls());
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);  // the stalled lookup's thread goes with the process
  }
  ::close(report[1]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  std::string line;
  pollfd readable{report[0], POLLIN, 0};
  while (::poll(&readable, 1, 120000) == 1) {
    char bytes[512];
    const ssize_t n = ::read(report[0], bytes, sizeof bytes);
    if (n <= 0) break;
    line.append(bytes, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  if (line.starts_with("skip ")) {
    QM_SKIP_WITHOUT_PRIVILEGE(line.substr(5));
  }
  std::istringstream words(line);
  std::string verdict;
  long connect_ms = -1, teardown_ms = -1;
  words >> verdict >> connect_ms >> teardown_ms;
  ASSERT_EQ(verdict, "ok") << line;
  // The resolver would wait 30 s; the attempt ends at its 300 ms deadline.
  EXPECT_GE(connect_ms, 250);
  EXPECT_LT(connect_ms, 5000);
  // And the runtime goes without waiting for the lookup.
  EXPECT_LT(teardown_ms, 5000);
}
