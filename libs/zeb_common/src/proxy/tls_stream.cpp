/*
 * Drives an OpenSSL client session from coroutines through a custom BIO that calls send and recv
 * on the socket. connect attaches the BIO and repeats the handshake step until it finishes;
 * read_some and write_some then use the same pattern of trying, waiting in wait_for and trying
 * again. Before each attempt the OpenSSL error queue and errno are cleared, because SSL_get_error
 * and tls_error read them afterwards. The socket must stay open as long as the session uses it,
 * since the BIO merely borrows its descriptor.
 */
#include "libs/zeb_common/src/proxy/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace zeb_common::proxy {

namespace asio = boost::asio;

namespace {

// The reason of a failed TLS call: the OpenSSL error queue (emptied), and
// the certificate check's verdict when the handshake stopped there.
IoError tls_error(SSL* ssl, int code, const char* what) {
  std::string reason = verifier::openssl_error_text();
  // With an empty queue, a system call failure is explained by errno. An errno still at the 0 set
  // before the attempt means the connection ended without an error code.
  if (code == SSL_ERROR_SYSCALL && reason.empty()) {
    if (errno != 0) return IoError::from_errno(errno);
    reason = "unexpected end of stream";
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  if (reason.empty()) reason = "TLS error " + std::to_string(code);
  return IoError(IoErrorKind::Other, std::string(what) + ": " + reason);
}

// The descriptor itself is stored in the BIO's data pointer, so there is no allocation to free.
int bio_fd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// A socket BIO whose writes use MSG_NOSIGNAL: a peer that has gone away
// gives EPIPE, never SIGPIPE (OpenSSL's own socket BIO uses write()).
int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  // A retry flag left from an earlier call would make SSL_get_error report a hard failure as a
  // wish to wait.
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(bio_fd(bio), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    // This flag makes SSL_get_error answer SSL_ERROR_WANT_WRITE, which wait_for turns into a wait;
    // without it a full send buffer would end the connection as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(bio_fd(bio), data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      // Marks an orderly close by the peer. bio_ctrl reports it for BIO_CTRL_EOF, which is how
      // OpenSSL tells the end of the stream from a read error.
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

long bio_ctrl(BIO* bio, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = bio_fd(bio);
      return bio_fd(bio);
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    // Nothing is buffered here, but OpenSSL flushes during the handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH: return 1;
    default: (void)num; return 0;
  }
}

// Built once on first use and kept for the life of the process; the static initialisation is
// thread-safe. The result is null if OpenSSL cannot allocate it, which connect checks. No destroy
// callback is set, so freeing the BIO leaves the descriptor open for the Asio socket to close.
BIO_METHOD* nosignal_socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nosignal socket");
    if (m) {
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

asio::awaitable<IoResult<bool>> TlsByteStream::wait_for(int rc, std::optional<tcp::Deadline> deadline) {
  // The direction comes from OpenSSL and not from the operation, because a TLS write may have to
  // read first and a read may have to write.
  const int code = SSL_get_error(ssl_.get(), rc);
  asio::socket_base::wait_type direction;
  if (code == SSL_ERROR_WANT_READ) {
    direction = asio::socket_base::wait_read;
  } else if (code == SSL_ERROR_WANT_WRITE) {
    direction = asio::socket_base::wait_write;
  } else {
    co_return std::unexpected(tls_error(ssl_.get(), code, "TLS failure"));
  }
  QM_CO_TRY(const bool ready, co_await tcp::wait_ready(socket_, direction, deadline));
  if (!ready) co_return std::unexpected(tcp::deadline_elapsed());
  co_return true;
}

asio::awaitable<IoResult<std::unique_ptr<TlsByteStream>>> TlsByteStream::connect(
    asio::ip::tcp::socket socket, verifier::SslPtr session, std::optional<tcp::Deadline> deadline) {
  BIO* bio = nosignal_socket_method() ? BIO_new(nosignal_socket_method()) : nullptr;
  if (!bio) {
    co_return std::unexpected(IoError(IoErrorKind::Other, "TLS set-up failed: " + verifier::openssl_error_text()));
  }
  int fd = socket.native_handle();
  BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
  SSL_set_bio(session.get(), bio, bio);  // the session owns it from here
  // Partial writes let SSL_write return once some of the data is sent, which suits write_some. The
  // moving buffer mode lets a write that had to wait be retried with the same bytes at another
  // address.
  SSL_set_mode(session.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without close_notify ends the stream like one that sends it.
  SSL_set_options(session.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Created before the handshake because wait_for works on the members. Moving the socket keeps
  // its native descriptor, so the one given to the BIO remains valid.
  std::unique_ptr<TlsByteStream> stream(new TlsByteStream(std::move(socket), std::move(session)));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(stream->ssl_.get());
    if (rc == 1) co_return stream;
    const int code = SSL_get_error(stream->ssl_.get(), rc);
    // Other codes are reported here so that the message names the handshake; wait_for would call
    // it a plain TLS failure.
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      co_return std::unexpected(tls_error(stream->ssl_.get(), code, "TLS handshake failed"));
    }
    QM_CO_TRY_VOID(co_await stream->wait_for(rc, deadline));
  }
}

asio::awaitable<IoResult<std::size_t>> TlsByteStream::read_some(std::span<std::uint8_t> into,
                                                                std::optional<tcp::Deadline> deadline) {
  // SSL_read takes an int, so a larger span is cut to INT_MAX and simply gives a shorter read.
  const int want = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_read(ssl_.get(), into.data(), want);
    if (rc > 0) co_return static_cast<std::size_t>(rc);
    // The peer has ended the TLS stream, which callers see as a read of 0 bytes and not as an
    // error.
    if (SSL_get_error(ssl_.get(), rc) == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    QM_CO_TRY_VOID(co_await wait_for(rc, deadline));
  }
}

asio::awaitable<IoResult<std::size_t>> TlsByteStream::write_some(std::span<const std::uint8_t> bytes,
                                                                 std::optional<tcp::Deadline> deadline) {
  const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_write(ssl_.get(), bytes.data(), want);
    // The count may be smaller than the span; sending the rest is up to the caller.
    if (rc > 0) co_return static_cast<std::size_t>(rc);
    QM_CO_TRY_VOID(co_await wait_for(rc, deadline));
  }
}

}  // namespace zeb_common::proxy
