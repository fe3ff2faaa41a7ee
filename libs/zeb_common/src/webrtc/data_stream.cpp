/*
 * Cuts messages into flagged pieces on the way out and joins them on the way in. A send waits for
 * the channel to open, takes the send gate, then writes its pieces through the detached channel; a
 * receive holds the receive lock throughout while it reads, checks and joins pieces. Streams on
 * one peer share the same PeerShared, so a close begun through one ends the connection for the
 * others too.
 */
#include "libs/zeb_common/src/webrtc/data_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstring>
#include <variant>
#include <vector>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/webrtc/awaiting.hpp"
#include "libs/zeb_common/src/webrtc/runtime.hpp"

namespace zeb_common::webrtc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view TARGET = "zeb_common::webrtc";

void close_stream(const WebRtcDataStream& stream) {
  spawn_webrtc_close(stream.shared->context->runtime, stream.shared->peer_connection);
}

// Ends a receive with `error`: the partial message is dropped and the peer
// connection closed.
std::unexpected<IoError> receive_failure(const WebRtcDataStream& stream, IoErrorKind kind, std::string message) {
  // Touches the reassembly, so the caller must hold the receive lock. Without the clear, a later
  // message would be joined to the dropped one.
  stream.shared->receive.reassembly.clear();
  close_stream(stream);
  return std::unexpected(IoError(kind, std::move(message)));
}

// Keeps at least READ_WINDOW bytes committed, so that the caller can take a full window from the
// front. Refills only below that mark: with 65535 bytes left, 196609 more bring the buffer back to
// 262144.
void fill_window(bytes_codec::BytesMut& buffer) {
  if (buffer.size() >= READ_WINDOW) return;
  const std::size_t grow = RECV_BUFFER_SIZE - buffer.size();
  buffer.reserve(grow);
  auto room = buffer.spare();
  std::memset(room.data(), 0, grow);
  buffer.commit(grow);
}

}  // namespace

// The two mutexes are taken one after the other, never nested, and detach runs with neither held.
// A failure stores nothing, so a later call tries again.
IoResult<std::shared_ptr<RawChannel>> detached_data_channel(const WebRtcDataStream& stream) {
  auto& shared = *stream.shared;
  {
    std::lock_guard lock(shared.raw_mutex);
    if (shared.raw_channel) return shared.raw_channel;
  }
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(shared.channel_slot->mutex);
    channel = shared.channel_slot->channel;
  }
  if (!channel) return io_error(IoErrorKind::Other, "data channel is not open");
  auto raw = channel->detach();
  if (!raw) return std::unexpected(std::move(raw).error());
  std::lock_guard lock(shared.raw_mutex);
  shared.raw_channel = *raw;
  return *raw;
}

boost::asio::awaitable<IoResult<void>> webrtc_send_chunks(WebRtcDataStream& stream,
                                                          std::span<const std::uint8_t> message, bool& partial) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (message.size() > MAX_MESSAGE_SIZE) co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "Overflow"));
  auto state = stream.channel_state;
  auto opened = co_await webrtc_connection_watch(state);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto raw = detached_data_channel(stream);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  auto& shared = *stream.shared;
  std::vector<std::uint8_t> piece;
  piece.reserve(1 + std::min(MAX_PIECE_PAYLOAD, message.size()));
  bool sent_any = false;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t end = std::min(offset + MAX_PIECE_PAYLOAD, message.size());
    // A message that ends on a piece boundary gets no empty trailer: 60000 bytes go out as one
    // FRAG_END piece, 130000 as 60000, 60000 and 10000. An empty message still sends its flag
    // byte, because a zero-length read means the end to the receiver.
    const std::uint8_t flag = offset + MAX_PIECE_PAYLOAD < message.size() ? FRAG_MORE : FRAG_END;
    piece.assign(1, flag);
    piece.insert(piece.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                 message.begin() + static_cast<std::ptrdiff_t>(end));
    std::span<const std::uint8_t> bytes(piece);
    auto written = co_await raw_channel_write(*raw, bytes);
    if (!written) {
      // A failure on the first piece leaves this false, and the connection is then kept.
      partial = partial || sent_any;
      co_return std::unexpected(std::move(written).error());
    }
    shared.sent_bytes += piece.size();
    shared.sent_pieces += 1;
    sent_any = true;
    if (flag == FRAG_END) co_return IoResult<void>();
    offset = end;
  }
}

boost::asio::awaitable<IoResult<void>> webrtc_stream_send(WebRtcDataStream& stream,
                                                          std::span<const std::uint8_t> message) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::uint64_t timeout = stream.stream_timeout_ms;
  auto& shared = *stream.shared;
  if (timeout > 0) {
    auto state = stream.channel_state;
    // Whichever finishes first cancels the other; index 1 is the sleep. A connection that closes
    // during the wait finishes as index 0 with an error.
    auto opened = co_await (webrtc_connection_watch(state) || sleep_ms(timeout));
    if (opened.index() == 1) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "WebRTC connect timeout"));
    if (auto& r = std::get<0>(opened); !r) co_return std::unexpected(std::move(r).error());
  }
  boost::system::error_code gate_error;
  async::Permit permit;
  if (timeout > 0) {
    // The sleep starts anew for each stage, so with a timeout of 5000 a send may take about 15000
    // ms.
    auto got = co_await (shared.send_gate.async_acquire(use_tuple) || sleep_ms(timeout));
    if (got.index() == 1) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "WebRTC send gate timeout"));
    std::tie(gate_error, permit) = std::move(std::get<0>(got));
  } else {
    std::tie(gate_error, permit) = co_await shared.send_gate.async_acquire(use_tuple);
  }
  if (gate_error == asio::error::operation_aborted) co_return std::unexpected(aborted_error());
  if (gate_error)
    co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, "WebRTC send gate closed: " + gate_error.message()));

  bool partial = false;
  bool expired = false;
  IoResult<void> result;
  if (timeout > 0) {
    auto sent = co_await (webrtc_send_chunks(stream, message, partial) || sleep_ms(timeout));
    if (sent.index() == 1) {
      expired = true;
    } else {
      result = std::move(std::get<0>(sent));
    }
  } else {
    result = co_await webrtc_send_chunks(stream, message, partial);
  }
  // A timeout closes even while partial is false, since nothing here tells whether the cancelled
  // write went out. The permit moves into the close, which keeps the gate shut meanwhile.
  if (expired || (!result && partial)) {
    // No later send may start on a connection that is being closed.
    spawn_webrtc_close(shared.context->runtime, shared.peer_connection, std::move(permit));
  }
  if (expired) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "WebRTC send timeout"));
  co_return result;
}

boost::asio::awaitable<IoResult<std::optional<bytes_codec::BytesMut>>> webrtc_stream_next(WebRtcDataStream& stream) {
  using Result = IoResult<std::optional<bytes_codec::BytesMut>>;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& shared = *stream.shared;
  auto [lock_error, guard] = co_await shared.receive.lock.async_lock(use_tuple);
  if (lock_error) co_return std::unexpected(aborted_error());
  auto& receive = shared.receive;
  // A kept message was received before whatever ended the connection since.
  if (receive.ready) {
    Result message(std::move(receive.ready));
    receive.ready.reset();
    co_return message;
  }
  auto state = stream.channel_state;
  auto opened = co_await webrtc_connection_watch(state);
  if (!opened) {
    // A caller that stopped waiting leaves the connection open for the next call; other failures
    // close it.
    if (is_aborted(opened.error())) co_return std::unexpected(std::move(opened).error());
    close_stream(stream);
    co_return std::unexpected(IoError(IoErrorKind::Other, opened.error().message));
  }
  auto raw = detached_data_channel(stream);
  if (!raw) {
    close_stream(stream);
    co_return std::unexpected(IoError(IoErrorKind::Other, raw.error().message));
  }
  for (;;) {
    // Cancellation does not throw in this coroutine, so the loop has to ask for it before each
    // read.
    if (co_await cancelled()) co_return std::unexpected(aborted_error());
    fill_window(receive.recv_buffer);
    const std::span<std::uint8_t> window = receive.recv_buffer.span().first(READ_WINDOW);
    auto read = co_await raw_channel_read(*raw, window);
    if (!read) {
      if (is_aborted(read.error())) co_return std::unexpected(std::move(read).error());
      co_return receive_failure(stream, IoErrorKind::Other, "data channel read error: " + read.error().message);
    }
    const std::size_t k = *read;
    if (k == 0) {
      log::debug(TARGET, "WebRTC data channel ended (reset or empty message)");
      receive.reassembly.clear();
      close_stream(stream);
      co_return Result(std::nullopt);
    }
    shared.received_bytes += k;
    const std::uint8_t flag = window[0];
    const std::span<const std::uint8_t> payload = window.subspan(1, k - 1);
    if (flag != FRAG_END && flag != FRAG_MORE) {
      co_return receive_failure(
          stream, IoErrorKind::InvalidData,
          "WebRTC fragment header " + std::to_string(flag) + " is neither FRAG_END nor FRAG_MORE");
    }
    // Such pieces would add nothing to the size checked below, so a peer could send them without
    // end. Refusing them also lets a non-empty reassembly stand for an unfinished message.
    if (flag == FRAG_MORE && payload.empty())
      co_return receive_failure(stream, IoErrorKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload");
    // Tested before the payload is copied and without the flag byte, so the reassembly never grows
    // past the limit.
    if (receive.reassembly.size() + payload.size() > shared.max_message_size.load()) {
      co_return receive_failure(stream, IoErrorKind::InvalidData,
                                "WebRTC reassembled message exceeded maximum frame size");
    }
    if (flag == FRAG_MORE) {
      receive.reassembly.extend(payload);
      continue;
    }
    bytes_codec::BytesMut message;
    if (!receive.reassembly.empty()) {
      receive.reassembly.extend(payload);
      message = std::move(receive.reassembly);
      receive.reassembly = bytes_codec::BytesMut();
    } else {
      // A message in one piece is cut from the receive buffer itself: for k = 101 the flag is
      // skipped and 100 bytes are split off, which moves the next window past them.
      receive.recv_buffer.advance(1);
      message = receive.recv_buffer.split_to(k - 1);
    }
    // The read may finish just as the caller stops; without this the message, already taken off
    // the channel, would be lost.
    if (co_await cancelled()) {
      receive.ready.emplace(std::move(message));
      co_return std::unexpected(aborted_error());
    }
    co_return Result(std::move(message));
  }
}

}  // namespace zeb_common::webrtc
