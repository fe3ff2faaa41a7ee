// The WebRTC data stream on the fake stack: pieces, reassembly and its
// limits, the three stages of a send with their time-outs, the send gate,
// the closes that failures start, and streams sharing one peer.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <numeric>

#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/webrtc_rig.hpp"

namespace {

using namespace webrtc_test;
using namespace boost::asio::experimental::awaitable_operators;
namespace zlog = zeb_common::log;
using webrtc::WebRtcDataStream;
using Next = zeb_common::IoResult<std::optional<zeb_common::bytes_codec::BytesMut>>;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const Next& r) {
  if (!r) return "error: " + r.error().message;
  if (!*r) return "end";
  return std::string((*r)->view());
}

// The offering side's own channel, and the answering side's end of it.
std::shared_ptr<fake::FakeChannel> bootstrap(Rig& rig, const WebRtcDataStream& offer) {
  return rig.peer(offer)->channels().at(0);
}
void inject(Rig& rig, const WebRtcDataStream& offer, std::vector<std::uint8_t> message, bool binary = true) {
  ASSERT_TRUE(bootstrap(rig, offer)->send(message, binary).has_value());
}

template <class T>
T finish(Rig& rig, std::future<T>& future) {
  EXPECT_TRUE(eventually(
      [&] {
        rig.caller.restart();
        rig.caller.run_for(1ms);
        return future.wait_for(0s) == std::future_status::ready;
      },
      20s));
  return future.get();
}

TEST(WebRtcStream, MessagesAreCutIntoFlaggedPiecesAndReassembled) {
  Rig rig;
  auto pair = rig.open_pair();
  auto& [offer, answer] = pair;
  auto received = bootstrap(rig, offer)->partner();
  struct Row {
    std::size_t size;
    std::vector<std::size_t> pieces;
    std::vector<std::uint8_t> flags;
  };
  const Row rows[] = {
      {0, {1}, {0}},
      {1, {2}, {0}},
      {60000, {60001}, {0}},
      {60001, {60001, 2}, {1, 0}},
      {120000, {60001, 60001}, {1, 0}},
      {120001, {60001, 60001, 2}, {1, 1, 0}},
  };
  std::size_t seen = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const auto message = pattern(row.size, static_cast<std::uint8_t>(row.size));
    const auto pieces_before = offer.shared->sent_pieces.load();
    const auto bytes_before = offer.shared->sent_bytes.load();
    const auto received_before = answer.shared->received_bytes.load();
    ASSERT_TRUE(rig.run(webrtc::webrtc_stream_send(offer, message)));
    const auto got = rig.run(webrtc::webrtc_stream_next(answer));
    ASSERT_TRUE(got && *got) << text_of(got);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), (*got)->data(), (*got)->data() + (*got)->size()));
    EXPECT_EQ((*got)->size(), message.size());
    const auto sizes = received->received_sizes();
    const auto flags = received->received_flags();
    EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + seen, sizes.end()), row.pieces);
    EXPECT_EQ(std::vector<std::uint8_t>(flags.begin() + seen, flags.end()), row.flags);
    seen = sizes.size();
    const auto total = std::accumulate(row.pieces.begin(), row.pieces.end(), std::size_t{0});
    EXPECT_EQ(offer.shared->sent_pieces.load() - pieces_before, row.pieces.size());
    EXPECT_EQ(offer.shared->sent_bytes.load() - bytes_before, total);
    EXPECT_EQ(answer.shared->received_bytes.load() - received_before, total);
  }
}

TEST(WebRtcStream, AnOverlongMessageIsRefusedBeforeAnythingIsSent) {
  Rig rig;
  auto pair = rig.open_pair();
  const std::size_t size = std::size_t{1} << 30;  // one byte over the limit; mapped, never touched
  void* area = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) GTEST_SKIP() << "cannot map 1 GiB of address space";
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(area), size);
  auto sent = rig.run(webrtc::webrtc_stream_send(pair.offer, huge));
  ::munmap(area, size);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, sys::ErrorKind::InvalidInput);
  EXPECT_EQ(sent.error().message, "Overflow");
  EXPECT_EQ(pair.offer.shared->sent_pieces.load(), 0u);
  EXPECT_TRUE(bootstrap(rig, pair.offer)->partner()->received_sizes().empty());
  ASSERT_TRUE(rig.run(webrtc::webrtc_stream_send(pair.offer, bytes("still usable"))));
  EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(pair.answer))), "still usable");
}

TEST(WebRtcStream, BadPiecesEndTheStreamAndCloseThePeer) {
  Rig rig;
  struct Row {
    const char* what;
    std::vector<std::vector<std::uint8_t>> pieces;
    std::string result;
    sys::ErrorKind kind;
    bool closes;
  };
  std::vector<std::uint8_t> too_long(65537, 0);
  const Row rows[] = {
      {"bad flag",
       {{2, 'x'}},
       "error: WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE",
       sys::ErrorKind::InvalidData,
       true},
      {"lone FRAG_MORE",
       {{1}},
       "error: WebRTC FRAG_MORE fragment carries no payload",
       sys::ErrorKind::InvalidData,
       true},
      {"empty piece ends two", {{1, 'a'}, {1, 'b'}, {0}}, "ab", sys::ErrorKind::Other, false},
      {"empty message", {{}}, "end", sys::ErrorKind::Other, true},
      {"over the read window",
       {too_long},
       "error: data channel read error: message of 65537 bytes exceeds the 65536 byte read buffer",
       sys::ErrorKind::Other,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    zlog::Capture capture;
    auto pair = rig.open_pair();
    for (const auto& piece : row.pieces) inject(rig, pair.offer, piece);
    const auto got = rig.run(webrtc::webrtc_stream_next(pair.answer));
    EXPECT_EQ(text_of(got), row.result);
    if (!got) {
      EXPECT_EQ(got.error().kind, row.kind);
    }
    EXPECT_TRUE(pair.answer.shared->receive.reassembly.empty());
    if (row.closes) {
      EXPECT_TRUE(eventually([&] { return rig.ended(pair.answer); }));
      EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(pair.answer))), "error: WebRTC connection closed: closed");
    } else {
      EXPECT_FALSE(rig.peer(pair.answer)->is_closed());
    }
    EXPECT_EQ(capture.contains("WebRTC data channel ended (reset or empty message)"), row.result == "end");
  }

  // A text message is read like a binary one.
  auto pair = rig.open_pair();
  inject(rig, pair.offer, {0, 'h', 'i'}, false);
  EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(pair.answer))), "hi");
}

TEST(WebRtcStream, TheChannelBoundsWhatWaitsUnreadAndRefusesDetaching) {
  Rig rig;
  auto pair = rig.open_pair();
  // The answering side's end of the bootstrap channel, taken over again with small limits.
  auto remote_end = bootstrap(rig, pair.offer)->partner();
  auto bounded = webrtc::Channel::adopt(remote_end, webrtc::EventBridge(rig.runtime.get()), {true, 10});
  auto refusing = webrtc::Channel::adopt(remote_end, webrtc::EventBridge(rig.runtime.get()), {false, 10});
  auto refused = refusing->detach();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "data channel detaching is not enabled");
  auto placeholder = webrtc::Channel::placeholder()->detach();
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(placeholder.error().message, "data channel is not open");

  bounded = webrtc::Channel::adopt(remote_end, webrtc::EventBridge(rig.runtime.get()), {true, 10});
  auto raw = bounded->detach();
  ASSERT_TRUE(raw);
  for (int i = 0; i < 3; ++i) inject(rig, pair.offer, {0, 1, 2, 3, 4});
  rig.fake->drain();
  std::vector<std::uint8_t> buffer(64);
  std::vector<std::string> reads;
  for (int i = 0; i < 3; ++i) {
    auto r = rig.run(webrtc::raw_channel_read(*raw, std::span<std::uint8_t>(buffer)));
    reads.push_back(r ? std::to_string(*r) : r.error().message);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"5", "5", "more than 10 received bytes left unread"}));
}

TEST(WebRtcStream, ReassemblyStopsAtTheMaximumMessageSize) {
  Rig rig;
  auto pair = rig.open_pair();
  pair.answer.shared->max_message_size = 5;
  inject(rig, pair.offer, {1, 'a', 'b', 'c'});
  inject(rig, pair.offer, {0, 'd', 'e'});
  EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(pair.answer))), "abcde");  // exactly the limit
  inject(rig, pair.offer, {1, 'a', 'b', 'c'});
  inject(rig, pair.offer, {0, 'd', 'e', 'f'});
  const auto over = rig.run(webrtc::webrtc_stream_next(pair.answer));
  EXPECT_EQ(text_of(over), "error: WebRTC reassembled message exceeded maximum frame size");
  EXPECT_TRUE(pair.answer.shared->receive.reassembly.empty());
  EXPECT_TRUE(eventually([&] { return rig.peer(pair.answer)->is_closed(); }));
}

TEST(WebRtcStream, AnAbandonedReceiveKeepsThePiecesItRead) {
  Rig rig;
  auto pair = rig.open_pair();
  inject(rig, pair.offer, {1, 'a'});
  auto first = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (webrtc::webrtc_stream_next(pair.answer) || webrtc::sleep_ms(200));
    co_return r.index();
  };
  EXPECT_EQ(rig.run(first()), 1u);  // the deadline won, with "a" stored
  EXPECT_EQ(pair.answer.shared->receive.reassembly.view(), "a");
  inject(rig, pair.offer, {0, 'b'});
  EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(pair.answer))), "ab");
  EXPECT_FALSE(rig.peer(pair.answer)->is_closed());
}

// A message completed just as its reader stopped waiting is kept for the next
// read, which gets it even when the peer connection closed meanwhile; the
// read after it sees the close.
TEST(WebRtcStream, AMessageCompletedAfterItsReaderStoppedComesBeforeTheClose) {
  Rig rig;
  struct Row {
    const char* closing;
    bool own_side;
    std::string after;
  };
  const Row rows[] = {
      {"the reader's own peer connection", true, "error: WebRTC connection closed: closed"},
      {"the other peer", false, "end"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.closing);
    auto pair = rig.open_pair();
    inject(rig, pair.offer, {1, 'a'});
    asio::cancellation_signal stop;
    auto abandoned = asio::co_spawn(rig.caller, webrtc::webrtc_stream_next(pair.answer),
                                    asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // The read has taken the first piece and waits for the last.
    ASSERT_TRUE(eventually([&] {
      rig.caller.restart();
      rig.caller.run_for(1ms);
      return pair.answer.shared->receive.reassembly.view() == "a";
    }));
    // On the caller's thread, between two of its handlers: the read's
    // completion is posted, then the caller stops waiting before it runs.
    asio::post(rig.caller, [&] {
      inject(rig, pair.offer, {0, 'b'});
      rig.fake->drain();
      stop.emit(asio::cancellation_type::terminal);
    });
    EXPECT_EQ(text_of(finish(rig, abandoned)), "error: operation aborted");

    const auto& closing = row.own_side ? pair.answer : pair.offer;
    rig.peer(closing)->close([](sys::Result<void>) {});
    rig.fake->drain();
    if (row.own_side) {
      ASSERT_TRUE(eventually([&] { return rig.ended(pair.answer); }));
    }
    EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(pair.answer))), "ab");
    EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(pair.answer))), row.after);
  }
}

TEST(WebRtcStream, ASendWaitsForTheConnectionAtMostItsTimeOut) {
  Rig rig;
  auto lonely = rig.must_new("", 1000);
  const auto started = std::chrono::steady_clock::now();
  auto sent = rig.run(webrtc::webrtc_stream_send(lonely, bytes("x")));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, sys::ErrorKind::TimedOut);
  EXPECT_EQ(sent.error().message, "WebRTC connect timeout");
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 5000ms);

  // Without a time-out the send waits until the connection opens.
  auto offer = rig.must_new("", 0);
  auto answer = rig.must_new(offer.local_endpoint(), 0);
  auto message = std::vector<std::uint8_t>{'l', 'a', 't', 'e'};
  auto pending = asio::co_spawn(rig.caller, webrtc::webrtc_stream_send(offer, message), asio::use_future);
  rig.caller.restart();
  rig.caller.run_for(300ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(rig.connect(offer, answer));
  EXPECT_TRUE(finish(rig, pending));
  EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(answer))), "late");
}

TEST(WebRtcStream, AGateHeldByAnotherSenderTimesOutWithoutSending) {
  Rig rig;
  auto pair = rig.open_pair(300);
  auto held = pair.offer.shared->send_gate.try_acquire();
  ASSERT_TRUE(held);
  auto sent = rig.run(webrtc::webrtc_stream_send(pair.offer, bytes("x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, sys::ErrorKind::TimedOut);
  EXPECT_EQ(sent.error().message, "WebRTC send gate timeout");
  EXPECT_EQ(pair.offer.shared->sent_pieces.load(), 0u);
  held->release();
  ASSERT_TRUE(rig.run(webrtc::webrtc_stream_send(pair.offer, bytes("y"))));
  EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(pair.answer))), "y");

  pair.offer.shared->send_gate.close();
  sent = rig.run(webrtc::webrtc_stream_send(pair.offer, bytes("z")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, sys::ErrorKind::BrokenPipe);
  EXPECT_EQ(sent.error().message, "WebRTC send gate closed: semaphore closed");
}

TEST(WebRtcStream, ATimedOutSendKeepsTheGateUntilThePeerIsClosed) {
  Rig rig;
  auto pair = rig.open_pair(300);
  bootstrap(rig, pair.offer)->pause_delivery();
  rig.fake->hold_closes();
  const auto big = pattern(2 << 20);
  auto sent = rig.run(webrtc::webrtc_stream_send(pair.offer, big));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "WebRTC send timeout");
  EXPECT_GT(pair.offer.shared->sent_pieces.load(), 0u);
  auto& gate = pair.offer.shared->send_gate;
  EXPECT_TRUE(eventually([&] { return rig.peer(pair.offer)->close_calls() == 1u; }));
  EXPECT_EQ(gate.available_permits(), 0u);
  auto second = rig.run(webrtc::webrtc_stream_send(pair.offer, bytes("x")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "WebRTC send gate timeout");
  EXPECT_FALSE(rig.peer(pair.offer)->is_closed());
  rig.fake->release_closes();
  EXPECT_TRUE(eventually([&] { return gate.available_permits() == 1u; }));
  EXPECT_TRUE(rig.peer(pair.offer)->is_closed());
  EXPECT_TRUE(eventually([&] { return rig.ended(pair.offer); }));
  auto third = rig.run(webrtc::webrtc_stream_send(pair.offer, bytes("x")));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "WebRTC connection closed: closed");
}

TEST(WebRtcStream, AFailedWriteClosesThePeerOnlyWhenAPieceWentOut) {
  Rig rig;
  for (const auto& [good_pieces, size, closes] :
       {std::tuple<std::size_t, std::size_t, bool>{0, 10, false}, {1, 130000, true}}) {
    SCOPED_TRACE(good_pieces);
    auto pair = rig.open_pair();
    bootstrap(rig, pair.offer)->fail_sends_after(good_pieces);
    auto sent = rig.run(webrtc::webrtc_stream_send(pair.offer, pattern(size)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "fake send failure");
    if (closes) {
      EXPECT_TRUE(eventually([&] { return rig.peer(pair.offer)->is_closed(); }));
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(rig.peer(pair.offer)->close_calls(), 0u);
      EXPECT_EQ(pair.offer.shared->send_gate.available_permits(), 1u);
    }
  }
}

TEST(WebRtcStream, StreamsOnOneCachedPeerReadWholeMessages) {
  Rig rig;
  auto offer = rig.must_new("");
  auto one = rig.must_new(offer.local_endpoint());
  auto two = rig.must_new(offer.local_endpoint());
  ASSERT_EQ(one.peer_connection(), two.peer_connection());
  EXPECT_TRUE(rig.candidates(two).empty());  // the candidates went with the first stream
  ASSERT_TRUE(rig.connect(offer, one));
  ASSERT_TRUE(rig.wait_open(two));
  auto read_one = asio::co_spawn(rig.caller, webrtc::webrtc_stream_next(one), asio::use_future);
  auto read_two = asio::co_spawn(rig.caller, webrtc::webrtc_stream_next(two), asio::use_future);
  rig.caller.restart();
  rig.caller.run_for(50ms);
  const auto first = std::vector<std::uint8_t>(150000, 'a');
  const auto second = std::vector<std::uint8_t>(150000, 'b');
  ASSERT_TRUE(rig.run(webrtc::webrtc_stream_send(offer, first)));
  ASSERT_TRUE(rig.run(webrtc::webrtc_stream_send(offer, second)));
  std::vector<std::string> got{text_of(finish(rig, read_one)), text_of(finish(rig, read_two))};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], std::string(150000, 'a'));
  EXPECT_EQ(got[1], std::string(150000, 'b'));
}

}  // namespace
