#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "libs/zeb_common/src/bytes_codec/codec.hpp"
#include "src/ipc/ipc_connection.hpp"
#include "tests/src/ipc/connection_pair.hpp"
#include "tests/support/coroutine_runner.hpp"

namespace asio = boost::asio;
namespace ipc = libquillmar::ipc;
namespace data = libquillmar::ipc::data;

namespace {

using test_support::run_until_idle;

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(MessageText, TopLevelReadingRules) {
  struct Row {
    std::string text;
    std::string variant;  // "" for none
  };
  const Row rows[] = {
      {R"({"t":"Close"})", "Close"},
      {R"({"t":"Close","c":null})", "Close"},
      {R"({"t":"ChatMessage"})", ""},  // its payload is not optional
      {R"({"t":"SyncConfig"})", "SyncConfig"},
      {R"({"t":"SocksWs","c":null})", "SocksWs"},
      {R"(["SocksWs",null])", "SocksWs"},
      {R"(["SocksWs"])", ""},
      {R"([])", ""},
      {R"(["Close",null,1])", ""},
      {R"({"x":[1,{"y":2}],"t":"Close","z":"q"})", "Close"},
      {R"({"t":"Close","x":[1,)", ""},  // an ignored member must still be well-formed
      {R"({"t":"Close","t":"Close"})", ""},
      {R"({"t":"Options","c":null,"c":null})", ""},
      {"{\"t\":\"Close\"} \n\t\r", "Close"},
      {"\n {\"t\":\"Close\"}", "Close"},
      {R"({"t":"Close"}x)", ""},
      {R"({"t":"Close"}{})", ""},
      {"", ""},
      {"   ", ""},
      {R"("Close")", ""},
      {"null", ""},
      {"7", ""},
      {R"({"t":"close"})", ""},
      {R"({"t":"Nope"})", ""},
      {R"({"t":7})", ""},
      {R"({})", ""},
      {R"({"c":null})", ""},
      {R"({"t":"Options","c":{"a":"b"}})", "Options"},
      // 127 levels of nesting are read, 128 are not (the outer object counts).
      {R"({"t":"Close","x":)" + nested(126) + "}", "Close"},
      {R"({"t":"Close","x":)" + nested(127) + "}", ""},
      {"{\"t\":\"Close\",\"x\":\"\xff\"}", ""},  // not UTF-8
      // Brackets inside strings are no nesting, escaped quotes do not end them.
      {R"({"t":"Close","x":"\")" + std::string(200, '[') + R"("})", "Close"},
  };
  for (const Row& row : rows) {
    auto got = ipc::read_ipc_message(row.text);
    if (row.variant.empty()) {
      EXPECT_FALSE(got) << row.text.substr(0, 80) << " read as " << ipc::data_variant_name(*got);
    } else {
      ASSERT_TRUE(got) << row.text.substr(0, 80);
      EXPECT_EQ(ipc::data_variant_name(*got), row.variant) << row.text.substr(0, 80);
    }
  }
  auto options = ipc::read_ipc_message(R"({"t":"Options","c":{"a":"b"}})");
  ASSERT_TRUE(options);
  EXPECT_EQ(std::get<data::Options>(*options).value, (std::map<std::string, std::string>{{"a", "b"}}));
  auto socks = ipc::read_ipc_message(R"(["SocksWs",null])");
  ASSERT_TRUE(socks);
  EXPECT_FALSE(std::get<data::SocksWs>(*socks).value.has_value());
}

// The frame is checked by the one read: bytes that are not UTF-8 make it
// unreadable wherever they stand (a text, a name, a skipped member, a raw
// byte string), and so do encodings that UTF-8 forbids.
TEST(MessageText, ReadOnlyAsUtf8) {
  const std::string bad[] = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"};
  for (const std::string& b : bad) {
    const std::string texts[] = {
        R"({"t":"Theme","c":")" + b + R"("})",
        R"({"t":"Close","x":{")" + b + R"(":1}})",
        R"({")" + b + R"(":1,"t":"Close"})",
        R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":")" + b + R"(","compressed":false}}})",
        R"({"c":")" + b + R"(","t":"Theme"})",
        R"({"t":"Close"})" + b,
    };
    for (const std::string& text : texts) EXPECT_FALSE(ipc::read_ipc_message(text)) << text;
  }
  // The same places with valid multi-byte text read.
  auto theme = ipc::read_ipc_message("{\"t\":\"Theme\",\"c\":\"\xe2\x82\xac\xf0\x9f\x98\x80\"}");
  ASSERT_TRUE(theme);
  EXPECT_EQ(std::get<data::Theme>(*theme).value, "\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_TRUE(ipc::read_ipc_message("{\"t\":\"Close\",\"x\":{\"\xc3\xa9\":\"\xc3\xa9\"}}"));
}

// The one read reports the deepest nesting of the whole text, skipped
// values and the buffered content included, and the fields that fell back.
TEST(MessageText, OneReadReportsNestingAndFallbacks) {
  struct Row {
    std::string text;
    std::size_t deepest;
  };
  const Row rows[] = {
      {R"({"t":"Close"})", 1},
      {R"(["Close",null])", 1},
      {R"({"t":"Close","x":[[],{"a":[{}]}]})", 5},
      {R"({"t":"RawMessage","c":[1,2]})", 2},
      {R"({"c":[[[1]]],"t":"Close","z":[]})", 4},
      {R"({"t":"Close","x":)" + nested(126) + "}", 127},
      {R"({"t":"Close","x":)" + nested(200) + "}", 201},
  };
  for (const Row& row : rows) {
    ipc::ReadReport report;
    (void)ipc::data_from_json(row.text, report);
    EXPECT_EQ(report.deepest_nesting, row.deepest) << row.text.substr(0, 60);
  }
  ipc::ReadReport report;
  auto push = ipc::read_ipc_message(
      R"({"t":"SyncConfig","c":[{"id":5,"salt":[1]},{"nat_type":1.5,"socks":{"proxy":7},"options":{"a":1}}]})", report);
  ASSERT_TRUE(push);
  EXPECT_EQ(report.defaulted_fields, 5u);  // id, salt, nat_type, proxy, options
}

std::string frame(std::string_view payload) {
  zeb_common::bytes_codec::BytesMut out;
  auto r = zeb_common::bytes_codec::length_prefix_encode(
      false, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), out);
  EXPECT_TRUE(r);
  return std::string(out.view());
}

class Messages : public ipc_connection_test::ConnectionPair {};

TEST_F(Messages, UnreadableFramesAreSkippedAndTheConnectionGoesOn) {
  peer_writes(frame("\xff\xfe") + frame("not json") + frame(R"({"t":"Nope"})") + frame(R"({"t":"Close"})"));
  for (int i = 0; i < 3; ++i) {
    auto none = run_until_idle(io, ipc::ipc_next(*conn));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);
  }
  auto close = run_until_idle(io, ipc::ipc_next(*conn));
  ASSERT_TRUE(close && *close);
  EXPECT_TRUE(std::holds_alternative<data::Close>(**close));
}

TEST_F(Messages, EndOfStreamBetweenAndInsideFrames) {
  peer_writes(frame(R"({"t":"Close"})"));
  peer_closes();
  ASSERT_TRUE(run_until_idle(io, ipc::ipc_next(*conn)));
  for (int i = 0; i < 2; ++i) {
    auto end = run_until_idle(io, ipc::ipc_next(*conn));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "reset by the peer");
  }
  SetUp();
  peer_writes(frame(R"({"t":"Close"})").substr(0, 5));
  peer_closes();
  auto inside = run_until_idle(io, ipc::ipc_next(*conn));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().text(), "bytes remaining on stream");
  auto after = run_until_idle(io, ipc::ipc_next(*conn));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "reset by the peer");
}

TEST_F(Messages, PartialFrameThenTimeOutThenTheRest) {
  std::string whole = frame(R"({"t":"Options","c":{"k":"v"}})");
  peer_writes(whole.substr(0, 7));
  auto timed_out = run_until_idle(io, ipc::ipc_next_timeout(*conn, 30));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "deadline has elapsed");
  peer_writes(whole.substr(7));
  auto got = run_until_idle(io, ipc::ipc_next_timeout(*conn, 1000));
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().text());
  EXPECT_EQ(std::get<data::Options>(**got).value, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST_F(Messages, SentMessagesAreOneCompactFrameEach) {
  ASSERT_TRUE(run_until_idle(io, ipc::ipc_send(*conn, ipc::Data(data::SyncConfig{}))));
  ASSERT_TRUE(run_until_idle(io, ipc::ipc_send(*conn, ipc::Data(data::Close{}))));
  std::string expected = frame(R"({"t":"SyncConfig","c":null})") + frame(R"({"t":"Close"})");
  std::string got(expected.size(), '\0');
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, expected);
}

// A configuration push carries the host's key pair: its text and framed copy
// are wiped once the send ends, which must not cost a byte of it or of the
// message after it, also when the frame is far larger than the socket buffer.
TEST_F(Messages, SecretMessagesArriveWholeAndAFailedOneLeavesTheConnectionFailed) {
  zeb_common::config::Config c;
  c.id = "123456789";
  c.key_pair.first.assign(64, 0xAB);
  c.key_pair.second.assign(32, 0xCD);
  zeb_common::config::Config2 c2;
  for (int i = 0; i < 4000; ++i) c2.options["option-" + std::to_string(i)] = std::string(100, 'v');
  const ipc::Data push = data::SyncConfig{ipc::ConfigPair{c, c2}};
  const ipc::Data key =
      data::ConfirmedKey{{{std::vector<std::uint8_t>(64, 0xEE), std::vector<std::uint8_t>(32, 0x11)}}};
  const std::string expected =
      frame(ipc::data_to_json(push)) + frame(ipc::data_to_json(key)) + frame(R"({"t":"Close"})");
  ASSERT_GT(expected.size(), 400000u);

  // A short stream must fail the test, not hang it.
  const timeval patience{10, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  std::string got(expected.size(), '\0');
  std::size_t received = 0;
  std::thread reader([&] {
    while (received < got.size()) {
      ssize_t n = ::recv(peer, got.data() + received, got.size() - received, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
  });
  auto sent_push = run_until_idle(io, ipc::ipc_send(*conn, push));
  auto sent_key = run_until_idle(io, ipc::ipc_send(*conn, key));
  auto sent_close = run_until_idle(io, ipc::ipc_send(*conn, ipc::Data(data::Close{})));
  reader.join();
  ASSERT_TRUE(sent_push) << sent_push.error().text();
  ASSERT_TRUE(sent_key) << sent_key.error().text();
  ASSERT_TRUE(sent_close) << sent_close.error().text();
  ASSERT_EQ(received, expected.size());
  EXPECT_TRUE(got == expected);

  // The peer is gone: the push fails, its unsent rest is dropped with the
  // wiped copy, and the connection keeps reporting the failure.
  peer_closes();
  EXPECT_FALSE(run_until_idle(io, ipc::ipc_send(*conn, push)));
  EXPECT_FALSE(run_until_idle(io, ipc::ipc_send(*conn, ipc::Data(data::Close{}))));
}

}  // namespace
