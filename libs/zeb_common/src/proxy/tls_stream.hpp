#pragma once
// A TLS client connection over a non-blocking TCP socket, as a byte stream:
// OpenSSL reads and writes the socket itself and the stream waits for
// readiness only when it would block, so a deadline that passes while
// waiting has consumed nothing and the stream stays usable.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/tcp/byte_stream.hpp"
#include "libs/zeb_common/src/verifier/verifier.hpp"

namespace zeb_common::proxy {

class TlsByteStream final : public tcp::ByteStream {
 public:
  // Runs the client handshake of `session` (a session of a client
  // configuration, server name set) over `socket` before `deadline`:
  // deadline_elapsed() when it passes, else Other with OpenSSL's reason (and
  // the certificate check's, when that failed).
  static boost::asio::awaitable<IoResult<std::unique_ptr<TlsByteStream>>> connect(
      boost::asio::ip::tcp::socket socket, verifier::SslPtr session, std::optional<tcp::Deadline> deadline);

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into,
                                                          std::optional<tcp::Deadline> deadline) override;
  boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes,
                                                           std::optional<tcp::Deadline> deadline) override;

 private:
  TlsByteStream(boost::asio::ip::tcp::socket socket, verifier::SslPtr ssl)
      : socket_(std::move(socket)), ssl_(std::move(ssl)) {}
  // Waits for what OpenSSL asked for after a call that returned `rc`:
  // true to try again, or the call's error.
  boost::asio::awaitable<IoResult<bool>> wait_for(int rc, std::optional<tcp::Deadline> deadline);

  boost::asio::ip::tcp::socket socket_;
  verifier::SslPtr ssl_;
};

}  // namespace zeb_common::proxy
