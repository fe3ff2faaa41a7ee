/*
 * Opens TCP connections and carries frames over them, or over a ready-made ByteStream such as a
 * proxy's tunnel. A target text goes through a resolver to a list of addresses, which are tried in
 * turn until one connects. Sending seals the payload when a cipher is installed, encodes the frame
 * into the write buffer and drains that; receiving decodes from the read buffer first and reads
 * the transport only when no whole frame is there. Buffers, codec state and end flags live in the
 * stream, so a later call can go on where a deadline cut one off.
 */
#include "libs/zeb_common/src/tcp/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

#include "libs/platform/unique_fd.hpp"

namespace zeb_common::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Keeps only the number and reads it as an errno, which fits the socket calls below; resolver
// failures are passed on as text in system_resolver instead.
IoError from_asio(const boost::system::error_code& ec) {
  return IoError::from_os(std::error_code(ec.value(), std::system_category()));
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last colon, so "[::1]:80" gives "::1" and 80. The port must be all digits and fit
// 16 bits: "80x", "65536" and an empty port are refused. An empty host is not refused here.
IoResult<HostPort> split_host_port(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return io_error(IoErrorKind::InvalidInput, "invalid socket address");
  const std::string_view port_text = target.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size())
    return io_error(IoErrorKind::InvalidInput, "invalid port value");
  std::string_view host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), port};
}

std::string endpoint_text(const Endpoint& e) {
  std::ostringstream s;
  s << e;
  return s.str();
}

// The family has to match the target's, because new_tcp_socket takes the socket's protocol from
// the local end; port 0 lets the system pick one.
Endpoint unspecified_like(const Endpoint& target) {
  if (target.address().is_v6()) return Endpoint(asio::ip::address_v6::any(), 0);
  return Endpoint(asio::ip::address_v4::any(), 0);
}

// Each address in turn, each with a fresh deadline; the first that connects
// becomes the stream.
asio::awaitable<IoResult<TcpFramedStream>> connect_first(std::vector<Endpoint> addresses, std::optional<Endpoint> local,
                                                         std::uint64_t timeout_ms, std::string target_text) {
  const auto executor = co_await asio::this_coro::executor;
  for (const Endpoint& address : addresses) {
    // A given local end is used for every address, so an IPv4 one cannot reach an IPv6 address;
    // that attempt fails and the loop moves on.
    const Endpoint from = local ? *local : unspecified_like(address);
    auto socket = new_tcp_socket(executor, from);
    if (!socket) continue;
    // The limit is per address: with 5000 ms, three addresses that do not answer take about 15
    // seconds. With 0 the deadline is already now, so there is no time to wait for a handshake.
    const std::optional<Deadline> deadline = deadline_after(timeout_ms);
    auto connected = co_await connect_socket(*socket, address, deadline);
    if (!connected) continue;  // the socket closes with it
    boost::system::error_code ec;
    socket->set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    const Endpoint local_addr = socket->local_endpoint(ec);
    // Unlike a failed connect, this ends the whole attempt; later addresses are not tried.
    if (ec) co_return std::unexpected(from_asio(ec));
    co_return TcpFramedStream(std::make_unique<TcpByteStream>(std::move(*socket)), local_addr, BytesMut{});
  }
  // Also reached with an empty address list. The errors of the single attempts are not kept.
  co_return std::unexpected(IoError(IoErrorKind::Other, "Failed to connect to " + target_text));
}

}  // namespace

TcpFramedStream::TcpFramedStream(std::unique_ptr<ByteStream> stream, Endpoint local_addr, BytesMut already_read)
    : stream_(std::move(stream)),
      read_buffer_(BytesMut::with_capacity(FRAMED_BUFFER_CAPACITY)),
      write_buffer_(BytesMut::with_capacity(FRAMED_BUFFER_CAPACITY)),
      local_addr_(local_addr) {
  // Bytes that arrived behind a proxy's reply already belong to the first frame, so they must be
  // in the buffer before anything is read from the transport.
  read_buffer_.extend(already_read.span());
}

Resolver system_resolver() {
  return [](std::string host, std::uint16_t port) -> asio::awaitable<IoResult<std::vector<Endpoint>>> {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const std::string service = std::to_string(port);
    // No flags: every address the name has, in the resolver's order.
    auto [ec, results] =
        co_await resolver.async_resolve(host, service, tcp::resolver::flags(), asio::as_tuple(asio::use_awaitable));
    // as_tuple makes a failed lookup arrive here as a value instead of an exception.
    if (ec) {
      co_return std::unexpected(IoError(IoErrorKind::Other, "failed to lookup address information: " + ec.message()));
    }
    std::vector<Endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    co_return out;
  };
}

asio::awaitable<IoResult<TcpFramedStream>> framed_stream_new(std::string target, std::optional<Endpoint> local,
                                                             std::uint64_t timeout_ms) {
  const Resolver resolve = system_resolver();
  co_return co_await framed_stream_new(resolve, std::move(target), local, timeout_ms);
}

asio::awaitable<IoResult<TcpFramedStream>> framed_stream_new(const Resolver& resolve, std::string target,
                                                             std::optional<Endpoint> local, std::uint64_t timeout_ms) {
  QM_CO_TRY(HostPort where, split_host_port(target));
  QM_CO_TRY(std::vector<Endpoint> addresses, co_await resolve(where.host, where.port));
  co_return co_await connect_first(std::move(addresses), local, timeout_ms, std::move(target));
}

asio::awaitable<IoResult<TcpFramedStream>> framed_stream_new(Endpoint target, std::optional<Endpoint> local,
                                                             std::uint64_t timeout_ms) {
  // The address is already known, so no resolver runs; the text serves only the failure message.
  std::vector<Endpoint> addresses{target};
  std::string text = endpoint_text(target);
  co_return co_await connect_first(std::move(addresses), local, timeout_ms, std::move(text));
}

TcpFramedStream framed_stream_new(std::unique_ptr<ByteStream> connected, Endpoint local_addr, BytesMut already_read) {
  return TcpFramedStream(std::move(connected), local_addr, std::move(already_read));
}

IoResult<tcp::socket> new_tcp_socket(const asio::any_io_executor& executor, const Endpoint& local) {
  const tcp protocol = local.protocol();
  // Non-blocking, so that connect_socket gets EINPROGRESS and can wait without holding the thread;
  // close-on-exec keeps the descriptor out of programs the process starts.
  sys::UniqueFd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  // Both options are set before bind, which is the call they affect. Their results are ignored, so
  // a refused option does not stop the connection.
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
    return std::unexpected(IoError::from_errno(errno));
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (ec) return std::unexpected(from_asio(ec));
  // Ownership passes only once assign has succeeded: until then UniqueFd closes the descriptor on
  // each error path, and without the release it would be closed twice.
  fd.release();
  return socket;
}

// Expects a non-blocking socket. The usual path is EINPROGRESS, a wait for writability, then a
// second connect that gives 0 or EISCONN when done, EALREADY when another wait is needed, or the
// real failure, such as ECONNREFUSED.
asio::awaitable<IoResult<void>> connect_socket(tcp::socket& socket, Endpoint remote, std::optional<Deadline> deadline) {
  const int fd = socket.native_handle();
  int rc = ::connect(fd, remote.data(), static_cast<socklen_t>(remote.size()));
  for (;;) {
    if (rc == 0) co_return IoResult<void>{};
    const int err = errno;
    if (err == EISCONN) co_return IoResult<void>{};
    if (err != EINPROGRESS && err != EALREADY && err != EINTR) co_return std::unexpected(IoError::from_errno(err));
    QM_CO_TRY(const bool ready, co_await wait_ready(socket, asio::socket_base::wait_write, deadline));
    if (!ready) co_return std::unexpected(deadline_elapsed());
    // Readiness can be reported before the handshake is done (a socket
    // registered while unconnected reads as hung up): asking again tells.
    rc = ::connect(fd, remote.data(), static_cast<socklen_t>(remote.size()));
  }
}

// Removes just what the transport took. If 3 of 10 bytes went out before the deadline, the other 7
// stay and are sent first next time, so the peer does not see a frame cut short.
asio::awaitable<IoResult<void>> write_out(TcpFramedStream& stream, std::optional<Deadline> deadline) {
  BytesMut& pending = stream.write_buffer_;
  while (!pending.empty()) {
    const std::span<const std::uint8_t> rest = pending.span();
    QM_CO_TRY(const std::size_t n, co_await stream.stream_->write_some(rest, deadline));
    if (n == 0) co_return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write frame to transport"));
    pending.advance(n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> framed_stream_send_raw(TcpFramedStream& stream, std::span<const std::uint8_t> bytes) {
  std::optional<Deadline> deadline;
  // Zero means no bound and has to be tested here, since deadline_after(0) would give a deadline
  // that is already due. Both drains below share the one deadline.
  if (stream.send_timeout_ms_ != 0) {
    deadline = deadline_after(stream.send_timeout_ms_);
  }
  // Drains what timed-out sends left behind before adding more, which limits the backlog. If this
  // fails, the new frame has not been queued.
  if (stream.write_buffer_.size() >= FRAMED_BUFFER_CAPACITY) {
    QM_CO_TRY_VOID(co_await write_out(stream, deadline));
  }
  QM_CO_TRY_VOID(bytes_codec::length_prefix_encode(stream.codec_.raw, bytes, stream.write_buffer_));
  // After an error here the unsent rest of the frame stays queued and goes out with a later send,
  // so sending the same message again can deliver it twice.
  co_return co_await write_out(stream, deadline);
}

asio::awaitable<IoResult<void>> framed_stream_send_bytes(TcpFramedStream& stream, std::span<const std::uint8_t> bytes) {
  if (!stream.cipher()) co_return co_await framed_stream_send_raw(stream, bytes);
  QM_CO_TRY(const BytesMut sealed, bytes_codec::frame_cipher_seal(*stream.cipher(), bytes));
  const std::span<const std::uint8_t> frame = sealed.span();
  co_return co_await framed_stream_send_raw(stream, frame);
}

asio::awaitable<IoResult<std::optional<BytesMut>>> next_frame(TcpFramedStream& stream,
                                                              std::optional<Deadline> deadline) {
  using Frame = std::optional<BytesMut>;
  // The call after a reported error gives the end of the stream once and clears the flag; the one
  // after that carries on from the remaining state.
  if (stream.errored_) {
    stream.errored_ = false;
    co_return Frame{};
  }
  BytesMut& buffer = stream.read_buffer_;
  for (;;) {
    auto decoded = bytes_codec::length_prefix_decode(stream.codec_, buffer);
    if (!decoded) {
      // The stream cannot be cut into frames any more: it ends here.
      stream.errored_ = true;
      stream.ended_ = true;
      buffer.clear();
      stream.codec_ = bytes_codec::LengthPrefixCodec{};
      co_return std::unexpected(std::move(decoded).error());
    }
    if (*decoded) {
      BytesMut frame = std::move(**decoded);
      if (stream.cipher_) {
        // The frame has already left the read buffer, so a failure to open it sets neither flag.
        QM_CO_TRY_VOID(bytes_codec::frame_cipher_open(*stream.cipher_, frame));
      }
      co_return Frame(std::move(frame));
    }
    // Whatever is left of an unfinished frame was reported when the end came.
    if (stream.ended_) co_return Frame{};
    // read_some needs a span that is not empty, so a full buffer must grow first.
    if (buffer.spare_capacity() == 0) {
      if (stream.codec_.state == bytes_codec::LengthPrefixCodec::State::Payload) {
        // The rest of a frame grows the buffer as it arrives, never more than
        // MAX_RESERVE_AHEAD beyond the data: a header alone commits nothing.
        const std::size_t missing = stream.codec_.payload_length - buffer.size();
        // A payload of 100000 bytes with 8192 held leaves 91808 missing. The subtraction cannot
        // wrap, because the decoder has just found the payload incomplete.
        buffer.reserve_exact(std::max(FRAMED_BUFFER_CAPACITY, std::min(missing, bytes_codec::MAX_RESERVE_AHEAD)));
      } else {
        buffer.reserve(FRAMED_BUFFER_CAPACITY);
      }
    }
    const std::span<std::uint8_t> room = buffer.spare();
    auto got = co_await stream.stream_->read_some(room, deadline);
    if (!got) {
      // A passed deadline consumed nothing, so the partial frame stays buffered and the next call
      // resumes it; other errors mark the stream.
      if (!is_deadline_elapsed(got.error())) stream.errored_ = true;
      co_return std::unexpected(std::move(got).error());
    }
    if (*got == 0) {
      stream.ended_ = true;
      // An empty buffer alone does not prove a proper end: when a header has been decoded and none
      // of its payload came, the state is Payload and the end is an error.
      if (buffer.empty() && stream.codec_.state == bytes_codec::LengthPrefixCodec::State::Header) co_return Frame{};
      stream.errored_ = true;
      co_return std::unexpected(IoError(IoErrorKind::Other, "bytes remaining on stream"));
    }
    buffer.commit(*got);
  }
}

asio::awaitable<IoResult<std::optional<BytesMut>>> framed_stream_next(TcpFramedStream& stream) {
  return next_frame(stream, std::nullopt);
}

asio::awaitable<IoResult<std::optional<BytesMut>>> framed_stream_next_before(TcpFramedStream& stream,
                                                                             Deadline deadline) {
  return next_frame(stream, deadline);
}

}  // namespace zeb_common::tcp
