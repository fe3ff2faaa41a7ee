#include "libs/zeb_common/src/websocket/websocket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/url.hpp"
#include "libs/zeb_common/src/proxy/proxy.hpp"
#include "libs/zeb_common/src/tls/tls.hpp"
#include "libs/zeb_common/src/verifier/verifier.hpp"

namespace zeb_common::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;
using Deadline = zeb_common::tcp::Deadline;
using tls::TlsType;
namespace zlog = zeb_common::log;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* BUILTIN_TLS_LABEL = "built-in TLS";
constexpr const char* SYSTEM_TLS_LABEL = "system TLS";

// A text that parses as a signed 32-bit decimal number: an optional sign,
// then digits, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // from_chars takes a leading minus but no plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "80a"; ec reports a value beyond 32 bits such as
  // 2147483648.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty pieces: "a::b" cut at ":" gives "a", "" and "b". The separator must not be empty, or
// the search would not advance. The pieces are views into text and must not outlive it.
std::vector<std::string_view> split_all(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

WsSettings WsSettings::process() {
  return WsSettings{[](std::string_view key) { return config::get_option(key); },
                    [] { return config::get_rendezvous_server(); }};
}

bool matches_ipv4_address_pattern(std::string_view text) {
  // Compiled once on first use and deliberately not freed, so it stays valid for calls made while
  // statics are being destroyed.
  static const RE2* pattern = new RE2(IPV4_ADDRESS_PATTERN);
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

bool matches_ipv6_address_pattern(std::string_view text) {
  static const RE2* pattern = new RE2(IPV6_ADDRESS_PATTERN);
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

// Gives the host and a port above zero, or nothing: "example.org:80" gives "example.org" and 80,
// while "example.org" and "example.org:0" give nothing. A port over 65535 still passes, up to the
// 32-bit limit.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address) {
  if (matches_ipv6_address_pattern(address)) {
    if (!address.starts_with('[')) return std::nullopt;
    // Cutting at "]:" passes over the colons inside the brackets but takes the closing bracket
    // away, so it is added again below.
    const auto pieces = split_all(address, "]:");
    if (pieces.size() != 2) return std::nullopt;
    const auto port = parse_i32(pieces[1]);
    if (!port || *port <= 0) return std::nullopt;
    return std::pair{std::string(pieces[0]) + "]", *port};
  }
  if (address.find(':') == std::string_view::npos) return std::nullopt;
  const auto pieces = split_all(address, ":");
  if (pieces.size() != 2) return std::nullopt;
  const auto port = parse_i32(pieces[1]);
  if (!port || *port <= 0) return std::nullopt;
  return std::pair{std::string(pieces[0]), *port};
}

// Returns the address unchanged when WebSockets are not switched on, when it already is a
// WebSocket URL, or when it has no usable port. Otherwise an IP address gets a shifted port, and a
// host name gets a path in place of the port.
std::string to_websocket_url(std::string_view address, const WsSettings& settings) {
  if (!settings.get_option || settings.get_option("allow-websocket") != "Y") return std::string(address);
  if (address.empty()) return {};
  if (address.starts_with("ws://") || address.starts_with("wss://")) return std::string(address);
  const auto split = split_host_port(address);
  if (!split) return std::string(address);
  const auto& [host, port] = *split;
  std::int64_t rendezvous_port = config::RENDEZVOUS_PORT;
  if (settings.get_rendezvous_server) {
    if (const auto server = split_host_port(settings.get_rendezvous_server())) rendezvous_port = server->second;
  }
  // 64 bits: a port near the top of the 32-bit range gives a URL that fails
  // to connect, never an overflow.
  const std::int64_t f = port;
  // With a rendezvous port of 5000, both 4999 and 5000 lead to 5002, while an unrelated port such
  // as 6000 leads to 6002.
  const bool rendezvous = f == rendezvous_port || f == rendezvous_port - 1;
  const std::int64_t ws_port = rendezvous ? rendezvous_port + 2 : f + 2;
  // An IP address is given plain ws whatever "api-server" says; that option counts for host names
  // alone.
  if (matches_ipv4_address_pattern(address) || matches_ipv6_address_pattern(address)) {
    return "ws://" + host + ":" + std::to_string(ws_port);
  }
  const std::string api = settings.get_option("api-server");
  // The URL carries no port, so attempt uses 443 for wss and 80 for ws, and the path tells the
  // rendezvous service from the relay.
  const char* scheme = api.size() >= 5 && api.starts_with("https") ? "wss" : "ws";
  return std::string(scheme) + "://" + host + (rendezvous ? WS_ID_PATH : WS_RELAY_PATH);
}

std::string to_websocket_url(std::string_view address) { return to_websocket_url(address, WsSettings::process()); }

namespace detail {

// The open connection, shared by the stream and its reader task. The reader
// takes whole messages off the connection into `queue`; the stream takes
// them from there. Both run on the connection's executor.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  // A received message, or the reader's final entry: End or Error is pushed at most once, just
  // before the reader stops, so nothing follows it.
  struct Item {
    enum class Kind { Text, Binary, End, Error };
    Kind kind;
    BytesMut bytes;
    std::string error;  // Error: the client's text
  };
  // The reader pauses while this much is queued, and goes on once the
  // queue is down to half of it.
  static constexpr std::size_t QUEUE_MESSAGES = 64;
  // 1 MiB, tested before a read and not during it, so a single large message can take the queue
  // past this mark.
  static constexpr std::size_t QUEUE_BYTES = std::size_t{1} << 20;

  explicit WsConnection(const asio::any_io_executor& executor) : wake(executor), room(executor) {}
  virtual ~WsConnection() = default;

  virtual IoResult<Endpoint> remote_endpoint() = 0;
  virtual asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> bytes,
                                                std::optional<Deadline> deadline) = 0;
  // After a close message or a protocol error the reader waits up to
  // `closing_timeout` for the server to end the TCP connection.
  virtual void start_reader(std::chrono::milliseconds closing_timeout) = 0;
  virtual void close_socket() noexcept = 0;

  // closed is set before the cancellations, so the coroutines they wake find it and stop. The
  // object itself lives on until the reader task has let go of its own reference.
  void shutdown() noexcept {
    closed = true;
    close_socket();
    wake.cancel();
    room.cancel();
  }
  // Cancelling wake ends a wait in ws_next_message early. With nobody waiting the signal has no
  // effect, and nothing is lost, because the queue is looked at before each wait.
  void push(Item item) {
    queued_bytes += item.bytes.size();
    queue.push_back(std::move(item));
    wake.cancel();
  }
  // The queue must not be empty.
  Item pop() {
    Item item = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= item.bytes.size();
    // The reader goes on at 32 messages or fewer and 512 KiB or less, both at once. The gap below
    // the full mark keeps it from stopping and starting around a single message.
    if (queue.size() <= QUEUE_MESSAGES / 2 && queued_bytes <= QUEUE_BYTES / 2) room.cancel();
    return item;
  }
  bool full() const noexcept { return queue.size() >= QUEUE_MESSAGES || queued_bytes >= QUEUE_BYTES; }

  std::deque<Item> queue;
  std::size_t queued_bytes = 0;
  asio::steady_timer wake;  // cancelled when something is queued
  asio::steady_timer room;  // cancelled when something is taken
  bool closed = false;      // dropped by the stream
  bool reader_done = false;
};

}  // namespace detail

namespace {

using detail::WsConnection;

// Closes what an operation waits on when a deadline passes, so that the
// operation ends; fired() tells that time-out from the operation's own
// failures.
class Watchdog {
 public:
  // Without a deadline no timer is started and fired() stays false.
  Watchdog(const asio::any_io_executor& executor, std::optional<Deadline> deadline, std::function<void()> on_expiry)
      : timer_(executor), state_(std::make_shared<State>()) {
    if (!deadline) return;
    state_->on_expiry = std::move(on_expiry);
    timer_.expires_at(*deadline);
    // The handler shares State because it can run after the watchdog is gone. A timer that expired
    // just before cancel() still delivers its handler without an error; armed then stops it from
    // calling on_expiry, which refers to objects of the ended scope.
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || !state->armed) return;
      // Set before the callback, so that the operation the callback breaks off finds it set.
      state->fired = true;
      state->on_expiry();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    state_->armed = false;
    timer_.cancel();
  }
  bool fired() const noexcept { return state_->fired; }

 private:
  // Plain flags without a lock: the timer handler and the watchdog's owner must not run at the
  // same time.
  struct State {
    bool armed = true;
    bool fired = false;
    std::function<void()> on_expiry;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Tested before an operation starts, since one that completes at once could otherwise succeed
// although its time is over.
bool passed(const std::optional<Deadline>& deadline) {
  return deadline && *deadline <= std::chrono::steady_clock::now();
}

// Beast's dynamic buffer over a BytesMut: a message is read straight into
// the buffer that the stream hands out (Beast's own copy out of its read
// buffer is the only one).
class BytesMutBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;
  // Borrows the BytesMut, which has to stay in place until the read has completed.
  explicit BytesMutBuffer(BytesMut& bytes) : bytes_(&bytes) {}
  std::size_t size() const noexcept { return bytes_->size(); }
  // An upper bound of 2 GiB for the buffer. Beast's own limit on a message, read_message_max, is
  // left at its default.
  std::size_t max_size() const noexcept { return std::size_t{1} << 31; }
  std::size_t capacity() const noexcept { return bytes_->capacity(); }
  const_buffers_type data() const noexcept { return {bytes_->data(), bytes_->size()}; }
  // Beast expects a region of exactly n bytes, even if more is spare. The address is taken after
  // reserve, which may move the storage.
  mutable_buffers_type prepare(std::size_t n) {
    bytes_->reserve(n);
    return {bytes_->spare().data(), n};
  }
  void commit(std::size_t n) noexcept { bytes_->commit(n); }
  // A count beyond the stored bytes empties the buffer instead of running past its end.
  void consume(std::size_t n) noexcept { bytes_->advance(std::min(n, bytes_->size())); }

 private:
  BytesMut* bytes_;
};

// The layer under Beast's WebSocket stream. After a close message or a
// protocol failure Beast sends its close frame and then tears the connection
// down; its own teardown of a client waits for the server to end TCP before
// the read completes, so neither the end nor the error would be reported
// while the server holds the connection. This teardown only ends our side
// (the reader then waits for the server's end, bounded).
template <class Next>
class HalfClosingLayer {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit HalfClosingLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Found by Beast through argument-dependent lookup. A failure to shut
  // down is not the stream's error: the socket is closed afterwards anyway.
  template <class Handler>
  friend void async_teardown(beast::role_type, HalfClosingLayer& layer, Handler&& handler) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(layer).shutdown(tcp::socket::shutdown_send, ignored);
    asio::post(layer.get_executor(),
               beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code()));
  }

 private:
  Next next_;
};

using PlainWs = ws::stream<HalfClosingLayer<tcp::socket>>;
using TlsWs = ws::stream<HalfClosingLayer<asio::ssl::stream<tcp::socket>>>;

template <class Ws>
class WsConnectionOf final : public WsConnection {
 public:
  template <class... Args>
  explicit WsConnectionOf(const asio::any_io_executor& executor, Args&&... args)
      : WsConnection(executor), socket(std::forward<Args>(args)...) {}

  IoResult<Endpoint> remote_endpoint() override {
    boost::system::error_code ec;
    const Endpoint e = beast::get_lowest_layer(socket).remote_endpoint(ec);
    if (ec) return std::unexpected(IoError::from_os(std::error_code(ec.value(), std::system_category())));
    return e;
  }

  // Sends the bytes as one binary message. They are borrowed, so their storage must last until the
  // coroutine ends. Beast permits one write at a time on a stream, so each send must finish before
  // the next begins.
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> bytes,
                                        std::optional<Deadline> deadline) override {
    if (closed) co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, "Trying to work with closed connection"));
    std::optional<Watchdog> watchdog;
    // A message broken off midway cannot be resumed, so a time-out closes the socket and thereby
    // ends the connection for reading too.
    if (deadline)
      watchdog.emplace(beast::get_lowest_layer(socket).get_executor(), deadline, [this] { close_socket(); });
    socket.binary(true);
    auto [ec, n] = co_await socket.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    // Asked before ec, because the closed socket also makes the write fail and the caller would
    // see an aborted operation instead of the time-out.
    if (watchdog && watchdog->fired()) co_return std::unexpected(zeb_common::tcp::deadline_elapsed());
    if (ec) co_return std::unexpected(IoError(IoErrorKind::Other, ec.message()));
    co_return IoResult<void>{};
  }

  void start_reader(std::chrono::milliseconds closing_timeout) override {
    auto self = std::static_pointer_cast<WsConnectionOf>(shared_from_this());
    asio::co_spawn(beast::get_lowest_layer(socket).get_executor(), read_loop(std::move(self), closing_timeout),
                   asio::detached);
  }

  // Closes TCP directly, without a WebSocket closing handshake, and so ends the operations pending
  // on the socket. An error is ignored because there is nothing left to do about it.
  void close_socket() noexcept override {
    boost::system::error_code ec;
    beast::get_lowest_layer(socket).close(ec);
  }

  Ws socket;

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<WsConnectionOf> self,
                                         std::chrono::milliseconds closing_timeout) {
    // Room for a message as long as the last one (up to 64 KiB) from the
    // start, so that a run of equal messages is read without regrowing.
    std::size_t hint = 512;
    while (!self->closed) {
      if (self->full()) {
        self->room.expires_at(asio::steady_timer::time_point::max());
        co_await self->room.async_wait(use_tuple);
        continue;
      }
      BytesMut message = BytesMut::with_capacity(hint);
      BytesMutBuffer buffer(message);
      auto [ec, n] = co_await self->socket.async_read(buffer, use_tuple);
      if (self->closed) break;
      if (ec == ws::error::closed) {
        self->push(Item{Item::Kind::End, {}, {}});
      } else if (ec) {
        const bool reset = ec == asio::error::eof || ec == asio::error::connection_reset;
        self->push(Item{Item::Kind::Error, {}, reset ? "Connection reset without closing handshake" : ec.message()});
      }
      if (ec) {
        co_await wait_for_server_end(self, closing_timeout);
        break;
      }
      hint = std::clamp<std::size_t>(message.size(), 512, std::size_t{64} << 10);
      self->push(Item{self->socket.got_text() ? Item::Kind::Text : Item::Kind::Binary, std::move(message), {}});
    }
    self->reader_done = true;
    self->wake.cancel();
  }

  // The rest of the closing handshake: our side has ended; drop what still
  // comes until the server ends TCP or `closing_timeout` has passed.
  static asio::awaitable<void> wait_for_server_end(std::shared_ptr<WsConnectionOf> self,
                                                   std::chrono::milliseconds closing_timeout) {
    tcp::socket& raw = beast::get_lowest_layer(self->socket);
    const std::optional<Deadline> deadline = std::chrono::steady_clock::now() + closing_timeout;
    {
      Watchdog watchdog(raw.get_executor(), deadline, [&self] { self->close_socket(); });
      std::array<std::uint8_t, 1024> dropped{};
      for (;;) {
        auto [ec, n] = co_await raw.async_read_some(asio::buffer(dropped), use_tuple);
        if (ec) break;
      }
    }
    self->close_socket();
  }
};

// An error of the WebSocket client in its two forms, with the HTTP status
// when the server answered the upgrade request with something else.
struct ClientError {
  // display goes into the error the caller receives, debug into the log.
  std::string display;
  std::string debug;
  std::optional<unsigned> http_status;

  static ClientError of(const boost::system::error_code& ec, std::string_view step) {
    return ClientError{ec.message(),
                       fmt::format("{} {{ category: {}, code: {}, message: {:?} }}", step, ec.category().name(),
                                   ec.value(), ec.message()),
                       std::nullopt};
  }
  static ClientError of_text(std::string text, std::string_view step) {
    return ClientError{text, fmt::format("{}({:?})", step, text), std::nullopt};
  }
};

// How one attempt failed: at once (no fallback applies) or with a client
// error that the fallback rule looks at.
struct AttemptFailure {
  std::optional<IoError> at_once;
  ClientError client;
};
using AttemptResult = std::expected<std::shared_ptr<WsConnection>, AttemptFailure>;

std::unexpected<AttemptFailure> at_once(IoError error) { return std::unexpected(AttemptFailure{std::move(error), {}}); }
std::unexpected<AttemptFailure> client_failure(ClientError error) {
  return std::unexpected(AttemptFailure{std::nullopt, std::move(error)});
}

// The client's own TLS set-up when the built-in configuration cannot be
// built: OpenSSL verifying against the system's roots.
sys::Result<verifier::TlsClientConfig> default_tls_config() {
  auto ctx = verifier::new_client_ctx();
  if (!ctx) return std::unexpected(ctx.error());
  if (SSL_CTX_set_default_verify_paths(ctx->get()) != 1) return sys::fail(verifier::openssl_error_text());
  // The handshake fails when the server's certificate does not verify. The accept_invalid choice
  // of the attempt has no influence on this configuration.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return verifier::TlsClientConfig(std::move(*ctx), false);
}

template <class Ws>
asio::awaitable<AttemptResult> upgrade(std::shared_ptr<WsConnectionOf<Ws>> connection, std::string host_header,
                                       std::string request_target, std::optional<Deadline> deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto& socket = connection->socket;
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (passed(deadline)) co_return at_once(zeb_common::tcp::deadline_elapsed());
    Watchdog watchdog(executor, deadline, [&] { connection->close_socket(); });
    auto [ec] =
        co_await socket.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (watchdog.fired()) co_return at_once(zeb_common::tcp::deadline_elapsed());
    if (ec) co_return client_failure(ClientError::of(ec, "Tls"));
  }
  // The opening handshake carries exactly Host, Connection, Upgrade,
  // Sec-WebSocket-Version and Sec-WebSocket-Key.
  socket.set_option(ws::stream_base::decorator([](ws::request_type& request) {
    request.set(http::field::connection, "Upgrade");
    request.erase(http::field::user_agent);
  }));
  socket.auto_fragment(false);
  if (passed(deadline)) co_return at_once(zeb_common::tcp::deadline_elapsed());
  Watchdog watchdog(executor, deadline, [&] { connection->close_socket(); });
  ws::response_type response;
  auto [ec] = co_await socket.async_handshake(response, host_header, request_target, use_tuple);
  if (watchdog.fired()) co_return at_once(zeb_common::tcp::deadline_elapsed());
  if (ec == ws::error::upgrade_declined) {
    const unsigned status = response.result_int();
    const std::string reason(response.reason());
    co_return client_failure(ClientError{"HTTP error: " + std::to_string(status) + (reason.empty() ? "" : " " + reason),
                                         fmt::format("Http(Response {{ status: {} }})", status), status});
  }
  if (ec) co_return client_failure(ClientError::of(ec, "Handshake"));
  co_return connection;
}

// The resolver's errors as Asio reports them.
boost::system::error_code lookup_error(int rc, int saved_errno) {
  switch (rc) {
    case 0: return {};
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA: return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return {saved_errno, boost::system::system_category()};
  }
}

// One name lookup on a detached thread of its own: a lookup that stalls (a
// name server that never answers) cannot be cancelled, and neither the
// attempt's deadline nor the runtime's end may wait for it. The thread wakes
// the waiter through a pipe rather than through the runtime, so it never
// touches a runtime that may be going away.
struct Lookup {
  std::mutex mutex;
  bool waiting = true;  // the waiter (and the pipe's read end) is still there
  bool done = false;
  boost::system::error_code error;
  std::vector<Endpoint> addresses;
  int wake_fd = -1;  // the pipe's write end

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

void look_up(const std::shared_ptr<Lookup>& lookup, const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  const boost::system::error_code error = lookup_error(rc, errno);
  std::vector<Endpoint> addresses;
  for (const addrinfo* entry = rc == 0 ? found : nullptr; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    Endpoint address;
    std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
    address.resize(entry->ai_addrlen);
    addresses.push_back(address);
  }
  if (found) ::freeaddrinfo(found);
  const std::lock_guard lock(lookup->mutex);
  lookup->error = error;
  lookup->addresses = std::move(addresses);
  lookup->done = true;
  if (lookup->waiting) {
    const char byte = 1;
    (void)!::write(lookup->wake_fd, &byte, 1);
  }
}

// Tells the lookup thread on every way out of the wait, the destruction of
// the coroutine frame at the runtime's end included, that nobody waits.
struct StopWaiting {
  std::shared_ptr<Lookup> lookup;
  ~StopWaiting() {
    const std::lock_guard lock(lookup->mutex);
    lookup->waiting = false;
  }
};

using Addresses = std::expected<std::vector<Endpoint>, AttemptFailure>;

// The addresses of host:port in the resolver's order; deadline_elapsed() at
// once when the deadline passes first.
asio::awaitable<Addresses> resolve_before(std::string host, std::uint16_t port, std::optional<Deadline> deadline) {
  const auto executor = co_await asio::this_coro::executor;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    co_return client_failure(ClientError::of(boost::system::error_code(errno, boost::system::system_category()), "Io"));
  auto lookup = std::make_shared<Lookup>();
  lookup->wake_fd = ends[1];
  asio::posix::stream_descriptor wake(executor);
  boost::system::error_code assigned;
  wake.assign(ends[0], assigned);
  if (assigned) {
    ::close(ends[0]);
    co_return client_failure(ClientError::of(assigned, "Io"));
  }
  const StopWaiting stop_waiting{lookup};
  try {
    std::thread(look_up, lookup, std::move(host), std::to_string(port)).detach();
  } catch (const std::system_error& e) {
    co_return client_failure(ClientError::of_text(std::string("cannot start the name lookup: ") + e.what(), "Io"));
  }
  Watchdog watchdog(executor, deadline, [&wake] {
    boost::system::error_code ignored;
    wake.cancel(ignored);
  });
  for (;;) {
    bool done = false;
    boost::system::error_code error;
    std::vector<Endpoint> addresses;
    {
      const std::lock_guard lock(lookup->mutex);
      done = lookup->done;
      error = lookup->error;
      addresses = std::move(lookup->addresses);
    }
    if (done && error) co_return client_failure(ClientError::of(error, "Io"));
    if (done) co_return addresses;
    if (watchdog.fired() || passed(deadline)) co_return at_once(zeb_common::tcp::deadline_elapsed());
    co_await wake.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
  }
}

// A byte that would end the request line or start a header line.
bool breaks_request(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

asio::awaitable<AttemptResult> attempt(tls::TlsEnv env, std::string url, std::uint64_t timeout_ms, TlsType tls_type,
                                       bool accept_invalid) {
  auto parsed = url::parse_url(url);
  if (!parsed) co_return at_once(IoError(IoErrorKind::Other, "URL error: " + parsed.error().message));
  if (parsed->host.empty()) co_return at_once(IoError(IoErrorKind::Other, "URL error: no host name in the URL"));
  // The parser already refuses such bytes in the host of a ws or wss URL.
  if (breaks_request(parsed->path) || (parsed->query && breaks_request(*parsed->query))) {
    co_return at_once(IoError(IoErrorKind::Other, "URL error: invalid character in the path or query"));
  }
  const bool secure = parsed->scheme == "wss";
  if (!secure && parsed->scheme != "ws") {
    co_return at_once(IoError(IoErrorKind::Other, "URL error: URL scheme not supported"));
  }
  std::string host = parsed->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  const std::uint16_t port = parsed->port.value_or(secure ? 443 : 80);
  // A host name reaches the Host header: the target rule of the proxies
  // applies (letters, digits, ".", "-", "_").
  if (auto checked = proxy::parse_proxy_target(parsed->host + ":" + std::to_string(port)); !checked) {
    co_return at_once(checked.error().into_io_error());
  }
  std::optional<verifier::TlsClientConfig> tls_config;
  if (secure && tls_type != TlsType::Plain) {
    const tls::TlsBackend* backend = env.backend ? env.backend(tls_type) : nullptr;
    auto config = backend ? backend->client_config(accept_invalid)
                          : sys::Result<verifier::TlsClientConfig>(sys::fail("no TLS back-end"));
    if (!config && tls_type == TlsType::NativeTls)
      co_return at_once(IoError(IoErrorKind::Other, config.error().message));
    if (!config) {
      zlog::warn(TARGET, "Failed to get client config: {}, fallback to default connector", config.error().message);
      config = default_tls_config();
      if (!config) co_return at_once(IoError(IoErrorKind::Other, config.error().message));
    }
    tls_config = std::move(*config);
  }
  const std::optional<Deadline> deadline = zeb_common::tcp::deadline_after(timeout_ms);
  const auto executor = co_await asio::this_coro::executor;

  if (passed(deadline)) co_return at_once(zeb_common::tcp::deadline_elapsed());
  Addresses resolved = co_await resolve_before(host, port, deadline);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  const std::vector<Endpoint> addresses = std::move(*resolved);
  tcp::socket socket(executor);
  boost::system::error_code last = asio::error::host_not_found;
  bool connected = false;
  for (const Endpoint& address : addresses) {
    if (passed(deadline)) co_return at_once(zeb_common::tcp::deadline_elapsed());
    tcp::socket candidate(executor);
    Watchdog watchdog(executor, deadline, [&] {
      boost::system::error_code ignored;
      candidate.close(ignored);
    });
    auto [ec] = co_await candidate.async_connect(address, use_tuple);
    if (watchdog.fired()) co_return at_once(zeb_common::tcp::deadline_elapsed());
    if (!ec) {
      socket = std::move(candidate);
      connected = true;
      break;
    }
    last = ec;
  }
  if (!connected) co_return client_failure(ClientError::of(last, "Io"));

  const std::string host_header = parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  const std::string path = parsed->path.empty() ? "/" : parsed->path;
  const std::string request_target = path + (parsed->query ? "?" + *parsed->query : "");
  if (tls_config) {
    auto session = tls_config->new_session(host);
    if (!session) co_return client_failure(ClientError::of_text(session.error().message, "Tls"));
    auto connection = std::make_shared<WsConnectionOf<TlsWs>>(executor, std::move(socket), session->release());
    co_return co_await upgrade(std::move(connection), host_header, request_target, deadline);
  }
  auto connection = std::make_shared<WsConnectionOf<PlainWs>>(executor, std::move(socket));
  co_return co_await upgrade(std::move(connection), host_header, request_target, deadline);
}

}  // namespace

// Calls itself with the next setting after a client error. Starting from built-in TLS with no
// choice on certificates and no cached type, the order is built-in, built-in accepting invalid
// certificates, system TLS, system TLS accepting them. That is the longest chain, four attempts.
asio::awaitable<IoResult<std::shared_ptr<WsConnection>>> ws_connect(tls::TlsEnv env, std::string url,
                                                                    std::uint64_t timeout_ms, TlsType tls_type,
                                                                    std::optional<bool> accept_invalid_cert,
                                                                    std::optional<bool> initial_accept_invalid_cert,
                                                                    bool tls_type_cached) {
  // An absent choice counts as false here.
  const bool accept = accept_invalid_cert == true;
  AttemptResult result = co_await attempt(env, url, timeout_ms, tls_type, accept);
  if (result) {
    // Stored on success alone, so a failed combination does not become the starting point of a
    // later stream.
    if (env.cache) env.cache->upsert_tls_cache(url, tls_type, accept);
    co_return std::move(*result);
  }
  if (result.error().at_once) co_return std::unexpected(std::move(*result.error().at_once));
  const ClientError& error = result.error().client;
  const std::string shown_url = proxy::redact_user_info(url);
  // Tests whether a choice is absent, not whether it is false: an explicit false skips this retry.
  if (tls_type == TlsType::BuiltinTls && !accept_invalid_cert) {
    zlog::warn(TARGET, "WebSocket connection with {} failed, try accept invalid certs: {}, {}", BUILTIN_TLS_LABEL,
               shown_url, error.debug);
    const std::optional<bool> accept_now = true;
    co_return co_await ws_connect(env, url, timeout_ms, TlsType::BuiltinTls, accept_now, initial_accept_invalid_cert,
                                  tls_type_cached);
  }
  // Changes the back-end only if the type was not cached. The certificate choice goes back to the
  // initial one, so the true set by the retry above does not carry over to system TLS.
  if (tls_type == TlsType::BuiltinTls && !tls_type_cached) {
    zlog::warn(TARGET, "WebSocket connection with {} failed, try {}: {}, {}", BUILTIN_TLS_LABEL, SYSTEM_TLS_LABEL,
               shown_url, error.debug);
    const bool cached = false;
    co_return co_await ws_connect(env, url, timeout_ms, TlsType::NativeTls, initial_accept_invalid_cert,
                                  initial_accept_invalid_cert, cached);
  }
  if (tls_type == TlsType::NativeTls && !accept_invalid_cert) {
    zlog::warn(TARGET, "WebSocket connection with {} failed, try accept invalid certs: {}, {}", SYSTEM_TLS_LABEL,
               shown_url, error.debug);
    const std::optional<bool> accept_now = true;
    co_return co_await ws_connect(env, url, timeout_ms, TlsType::NativeTls, accept_now, initial_accept_invalid_cert,
                                  tls_type_cached);
  }
  // Plain connections arrive here after their first client error, TLS ones when no fallback
  // applies any more.
  zlog::error(TARGET, "WebSocket connection failed with tls_type {}: {}, {}", tls::tls_type_name(tls_type), shown_url,
              error.debug);
  // Redirects are not followed; a status from 300 to 399 just gets the more explicit text.
  if (error.http_status && *error.http_status >= 300 && *error.http_status <= 399) {
    co_return std::unexpected(
        IoError(IoErrorKind::Other,
                fmt::format("WebSocket connection failed ({}). The server may not support WebSocket.", error.display)));
  }
  co_return std::unexpected(IoError(IoErrorKind::Other, "WebSocket error: " + error.display));
}

WebSocketFramedStream::WebSocketFramedStream(std::shared_ptr<WsConnection> connection, Endpoint peer_addr,
                                             std::uint64_t send_timeout_ms)
    : connection_(std::move(connection)), peer_addr_(peer_addr), send_timeout_ms_(send_timeout_ms) {}

// The source is left without a connection, so its destructor shuts nothing down.
WebSocketFramedStream::WebSocketFramedStream(WebSocketFramedStream&&) noexcept = default;

// The old connection is shut down first: its reader task holds a share of it and would otherwise
// keep it open.
WebSocketFramedStream& WebSocketFramedStream::operator=(WebSocketFramedStream&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::move(other.connection_);
    peer_addr_ = other.peer_addr_;
    cipher_ = std::move(other.cipher_);
    send_timeout_ms_ = other.send_timeout_ms_;
    ended_ = other.ended_;
  }
  return *this;
}

WebSocketFramedStream::~WebSocketFramedStream() { close(); }

// Can be called repeatedly. Releasing the pointer alone would not stop the reader, hence the
// shutdown before the reset.
void WebSocketFramedStream::close() noexcept {
  if (connection_) {
    connection_->shutdown();
    connection_.reset();
  }
  ended_ = true;
}

asio::awaitable<IoResult<WebSocketFramedStream>> ws_framed_stream_new(tls::TlsEnv env, std::string url,
                                                                      std::uint64_t timeout_ms) {
  const std::chrono::milliseconds closing_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      ws::stream_base::timeout::suggested(beast::role_type::client).handshake_timeout);
  co_return co_await ws_framed_stream_new(std::move(env), std::move(url), timeout_ms, closing_timeout);
}

asio::awaitable<IoResult<WebSocketFramedStream>> ws_framed_stream_new(tls::TlsEnv env, std::string url,
                                                                      std::uint64_t timeout_ms,
                                                                      std::chrono::milliseconds closing_timeout) {
  std::optional<TlsType> cached;
  std::optional<bool> accept = false;
  if (env.cache) {
    cached = env.cache->get_cached_tls_type(url);
    accept = env.cache->get_cached_tls_danger_accept_invalid_cert(url);
  } else if (tls::is_plain_url(url)) {
    cached = TlsType::Plain;
  }
  const TlsType first = cached.value_or(TlsType::BuiltinTls);
  QM_CO_TRY(std::shared_ptr<WsConnection> connection,
            co_await ws_connect(env, url, timeout_ms, first, accept, accept, cached.has_value()));
  auto peer = connection->remote_endpoint();
  if (!peer) {
    connection->shutdown();
    co_return std::unexpected(std::move(peer).error());
  }
  connection->start_reader(closing_timeout);
  co_return WebSocketFramedStream(std::move(connection), *peer, timeout_ms);
}

asio::awaitable<IoResult<WebSocketFramedStream>> ws_framed_stream_new(std::string url, std::uint64_t timeout_ms) {
  const tls::TlsEnv env = tls::TlsEnv::process();
  co_return co_await ws_framed_stream_new(env, std::move(url), timeout_ms);
}

asio::awaitable<IoResult<void>> ws_framed_stream_send_bytes(WebSocketFramedStream& stream,
                                                            std::span<const std::uint8_t> bytes) {
  if (!stream.cipher()) co_return co_await ws_framed_stream_send_raw(stream, bytes);
  QM_CO_TRY(const BytesMut sealed, bytes_codec::frame_cipher_seal(*stream.cipher(), bytes));
  // The sealed bytes live in this coroutine's frame, so the send is awaited here; returning its
  // awaitable would leave the span dangling.
  const std::span<const std::uint8_t> message = sealed.span();
  co_return co_await ws_framed_stream_send_raw(stream, message);
}

asio::awaitable<IoResult<void>> ws_framed_stream_send_raw(WebSocketFramedStream& stream,
                                                          std::span<const std::uint8_t> bytes) {
  if (!stream.connection_) {
    co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, "Trying to work with closed connection"));
  }
  std::optional<Deadline> deadline;
  // Zero means no time limit. Otherwise the time counts from the start of each send.
  if (stream.send_timeout_ms_ != 0) deadline = zeb_common::tcp::deadline_after(stream.send_timeout_ms_);
  // A share of its own keeps the connection alive if the stream is closed while the write is
  // waiting.
  auto connection = stream.connection_;
  co_return co_await connection->write(bytes, deadline);
}

// Takes the next queued message or waits for the reader to supply one; nothing means the end.
// Queued messages are handed out even when the deadline has passed, and a time-out leaves the
// stream usable. Just one call may wait at a time, because setting the timer again cancels an
// earlier wait.
asio::awaitable<IoResult<std::optional<BytesMut>>> ws_next_message(WebSocketFramedStream& stream,
                                                                   std::optional<Deadline> deadline) {
  using Message = std::optional<BytesMut>;
  using Kind = WsConnection::Item::Kind;
  if (stream.ended_ || !stream.connection_) co_return Message{};
  const std::shared_ptr<WsConnection> connection = stream.connection_;
  for (;;) {
    if (!connection->queue.empty()) {
      WsConnection::Item item = connection->pop();
      switch (item.kind) {
        case Kind::End: stream.ended_ = true; co_return Message{};
        case Kind::Error:
          // The error is reported once; later calls return the plain end.
          stream.ended_ = true;
          zlog::error(TARGET, "{}", item.error);
          co_return std::unexpected(IoError(IoErrorKind::Other, "WebSocket protocol error: " + item.error));
        case Kind::Text:
          // Sends go out as binary, sealed ones included, so a text message is refused once a
          // cipher is set. ended_ stays unset, and the next call continues with the following
          // entry.
          if (stream.cipher_) {
            co_return std::unexpected(
                IoError(IoErrorKind::InvalidData, "WebSocket text frame received after encryption was enabled"));
          }
          co_return Message(std::move(item.bytes));
        case Kind::Binary:
          if (stream.cipher_) {
            // Decrypts in place, so the same buffer is returned without a copy.
            QM_CO_TRY_VOID(bytes_codec::frame_cipher_open(*stream.cipher_, item.bytes));
          }
          co_return Message(std::move(item.bytes));
      }
    }
    // Reached with an empty queue, so messages that arrived before the end are still delivered.
    if (connection->reader_done || connection->closed) {
      stream.ended_ = true;
      co_return Message{};
    }
    if (passed(deadline)) co_return std::unexpected(zeb_common::tcp::deadline_elapsed());
    connection->wake.expires_at(deadline.value_or(asio::steady_timer::time_point::max()));
    // The result is not needed: a signal and an expiry both lead back to the top, where the queue,
    // the flags and the deadline tell them apart. Nothing suspends between those checks and this
    // wait, so no signal falls in between.
    co_await connection->wake.async_wait(use_tuple);
  }
}

asio::awaitable<IoResult<std::optional<BytesMut>>> ws_framed_stream_next(WebSocketFramedStream& stream) {
  return ws_next_message(stream, std::nullopt);
}

asio::awaitable<IoResult<std::optional<BytesMut>>> ws_framed_stream_next_before(WebSocketFramedStream& stream,
                                                                                Deadline deadline) {
  // No coroutine of its own: the deadline is passed by value, and the stream must outlive the
  // returned awaitable.
  return ws_next_message(stream, deadline);
}

}  // namespace zeb_common::websocket
