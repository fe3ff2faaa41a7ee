/*
 * Dispatches each operation on a message stream to the transport held in its variant. Sending
 * turns the envelope into bytes once and hands them to that transport; receiving gives back
 * message bytes, with an optional time limit that reads as an absent message. Installing a key
 * fills the cipher slot of a TCP or WebSocket stream, while a WebRTC stream at most gets a flag.
 * Closing a WebRTC peer connection takes a spawned task, so assignment, destruction and an
 * explicit drop share one helper.
 */
#include "libs/zeb_common/src/stream/stream.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zeb_common/src/webrtc/context.hpp"
#include "libs/zeb_common/src/webrtc/runtime.hpp"

namespace zeb_common::stream {

namespace asio = boost::asio;
using bytes_codec::FrameCipher;

namespace {

using Message = std::optional<BytesMut>;

// A time-out reads as nothing, like the end of the stream.
IoResult<Message> nothing_on_time_out(IoResult<Message> got) {
  // Only the error made for a caller's deadline is swallowed; a time-out reported by the operating
  // system stays an error.
  if (!got && tcp::is_deadline_elapsed(got.error())) return Message{};
  return got;
}

// Replaces the cipher of a TCP or WebSocket stream; the old one's keys are
// wiped as it goes.
void install(std::optional<FrameCipher>& slot, FrameCipher cipher) {
  // With the slot emptied first, the old cipher is destroyed and the new one constructed in its
  // place, not move-assigned over it.
  slot.reset();
  slot = std::move(cipher);
}

// Spawns the close of a WebRTC stream's peer connection (once: the stream
// lets go of its shared part).
void close_webrtc(webrtc::WebRtcDataStream& rtc) {
  // An empty shared part means there is nothing left to close, so stream_drop followed by the
  // destructor spawns one close.
  if (!rtc.shared) return;
  async::IoRuntime* runtime = rtc.shared->context ? rtc.shared->context->runtime : nullptr;
  webrtc::spawn_webrtc_close(runtime, rtc.shared->peer_connection);
  rtc.shared.reset();
}

// The next message of a WebRTC stream before `deadline`; a message that
// arrives as the deadline passes is kept by the stream for the next call.
asio::awaitable<IoResult<Message>> webrtc_next_before(webrtc::WebRtcDataStream& rtc, tcp::Deadline deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever finishes first decides: index 0 carries a message, the end or an error, index 1
  // means the timer fired. An error is an ordinary value here, so it ends the race too.
  auto raced =
      co_await (webrtc::webrtc_stream_next(rtc) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return Message{};
  co_return std::move(std::get<0>(raced));
}

}  // namespace

MessageStream& MessageStream::operator=(MessageStream&& other) noexcept {
  if (this != &other) {
    // The connection being replaced is closed before its handle is overwritten. Assigning a stream
    // to itself must skip this, or it would close its own live connection.
    if (auto* rtc = std::get_if<webrtc::WebRtcDataStream>(&kind_)) close_webrtc(*rtc);
    kind_ = std::move(other.kind_);
  }
  return *this;
}

MessageStream::~MessageStream() {
  if (auto* rtc = std::get_if<webrtc::WebRtcDataStream>(&kind_)) close_webrtc(*rtc);
}

std::optional<Endpoint> MessageStream::local_addr() const noexcept {
  if (const auto* tcp = std::get_if<tcp::TcpFramedStream>(&kind_)) return tcp->local_addr();
  return std::nullopt;
}

asio::awaitable<IoResult<void>> stream_send(MessageStream& stream, protos::RendezvousEnvelope message) {
  // These bytes live in the coroutine's frame, so a view of them stays valid until the awaited
  // send completes.
  std::vector<std::uint8_t> bytes = protos::write_rendezvous_envelope(message);
  if (auto* tcp = std::get_if<tcp::TcpFramedStream>(&stream.kind())) {
    co_return co_await tcp::framed_stream_send_bytes(*tcp, bytes);
  }
  if (auto* ws = std::get_if<websocket::WebSocketFramedStream>(&stream.kind())) {
    co_return co_await websocket::ws_framed_stream_send_bytes(*ws, bytes);
  }
  auto& rtc = std::get<webrtc::WebRtcDataStream>(stream.kind());
  co_return co_await webrtc::webrtc_stream_send(rtc, bytes);
}

asio::awaitable<IoResult<std::optional<BytesMut>>> stream_next(MessageStream& stream) {
  if (auto* tcp = std::get_if<tcp::TcpFramedStream>(&stream.kind())) co_return co_await tcp::framed_stream_next(*tcp);
  if (auto* ws = std::get_if<websocket::WebSocketFramedStream>(&stream.kind())) {
    co_return co_await websocket::ws_framed_stream_next(*ws);
  }
  co_return co_await webrtc::webrtc_stream_next(std::get<webrtc::WebRtcDataStream>(stream.kind()));
}

asio::awaitable<IoResult<std::optional<BytesMut>>> stream_next_timeout(MessageStream& stream, std::uint64_t ms) {
  const std::optional<tcp::Deadline> deadline = tcp::deadline_after(ms);
  // Without a deadline the limit was too large for the clock, and the wait is unbounded. With `ms`
  // 0 the deadline is the present moment: a TCP stream still decodes what it has buffered and
  // reads what the socket already holds before it gives up.
  if (!deadline) co_return co_await stream_next(stream);
  if (auto* tcp = std::get_if<tcp::TcpFramedStream>(&stream.kind())) {
    co_return nothing_on_time_out(co_await tcp::framed_stream_next_before(*tcp, *deadline));
  }
  if (auto* ws = std::get_if<websocket::WebSocketFramedStream>(&stream.kind())) {
    co_return nothing_on_time_out(co_await websocket::ws_framed_stream_next_before(*ws, *deadline));
  }
  co_return co_await webrtc_next_before(std::get<webrtc::WebRtcDataStream>(stream.kind()), *deadline);
}

IoResult<void> stream_set_key(MessageStream& stream, SecretBytes secret, bool role,
                              const bytes_codec::KeyExchangeTranscript& transcript) {
  // Stays null for a WebRTC stream, so both versions must deal with `rtc` and return before
  // `*slot` is used.
  std::optional<FrameCipher>* slot = nullptr;
  if (auto* tcp = std::get_if<tcp::TcpFramedStream>(&stream.kind())) slot = &tcp->cipher();
  if (auto* ws = std::get_if<websocket::WebSocketFramedStream>(&stream.kind())) slot = &ws->cipher();
  auto* rtc = std::get_if<webrtc::WebRtcDataStream>(&stream.kind());
  switch (transcript.version) {
    case 0:
      if (rtc) {
        // No cipher is installed here; the flag alone records the key exchange. The release store
        // makes earlier writes visible to a thread that reads the flag with acquire.
        rtc->shared->key_set.store(true, std::memory_order_release);
        secret.wipe();
        return {};
      }
      install(*slot, FrameCipher::from_key(std::move(secret)));
      return {};
    case 1: {
      if (rtc) {
        secret.wipe();
        return std::unexpected(IoError(IoErrorKind::InvalidInput, "key exchange version 1 does not apply to WebRTC"));
      }
      auto split = bytes_codec::derive_split_keys(std::move(secret), role, transcript);
      if (!split) return std::unexpected(IoError(IoErrorKind::InvalidInput, split.error().message));
      install(*slot, std::move(*split));
      return {};
    }
    default:
      secret.wipe();
      return std::unexpected(
          IoError(IoErrorKind::InvalidInput, fmt::format("unsupported key exchange version {}", transcript.version)));
  }
}

void stream_drop(MessageStream stream) {
  if (auto* rtc = std::get_if<webrtc::WebRtcDataStream>(&stream.kind())) close_webrtc(*rtc);
  if (auto* ws = std::get_if<websocket::WebSocketFramedStream>(&stream.kind())) {
    ws->close();
    ws->cipher().reset();
  }
  if (auto* tcp = std::get_if<tcp::TcpFramedStream>(&stream.kind())) tcp->cipher().reset();
  // Leaving here releases the connection: the socket closes.
}

}  // namespace zeb_common::stream
