/*
 * Turns a fresh rendezvous stream into an encrypted one when the server opens with a signed key
 * exchange, and carries one HTTP request over such a stream. The handshake waits for the server's
 * first message, verifies the signature over its box public key, replies with a sealed fresh
 * symmetric key and then installs that key on the stream. The tunnel connects, runs the handshake
 * unless the websocket option is "Y", sends the request and reads one envelope back, all under one
 * timer. Configuration comes in through RendezvousKeySource and TunnelEnv, whose process()
 * functions bind the process-wide values.
 */
#include "src/common/secure_tcp.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>

#include "libs/zeb_common/src/config/build_settings.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/url.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"
#include "libs/zeb_common/src/socket_client/socket_client.hpp"
#include "libs/zeb_common/src/tcp/tcp.hpp"
#include "libs/zeb_common/src/webrtc/data_stream.hpp"
#include "libs/zeb_common/src/websocket/websocket.hpp"
#include "src/common/address/address.hpp"
#include "src/ipc/ipc_client.hpp"
#include "src/zebs_http/http_client/http_client.hpp"

namespace libquillmar::common {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;
using namespace boost::asio::experimental::awaitable_operators;
using zeb_common::IoError;
using zeb_common::IoErrorKind;
using zeb_common::bytes_codec::BytesMut;
using zeb_common::protos::KeyExchangeMessage;
using zeb_common::protos::RendezvousEnvelope;
using zeb_common::protos::TunneledHttpRequest;
using zeb_common::protos::TunneledHttpResponse;

namespace {

// The signature that crypto_sign puts in front of the content takes 64 bytes, so a signed 32-byte
// key arrives as 96 bytes.
constexpr std::size_t SIGN_BYTES = crypto_sign_BYTES;

std::unexpected<IoError> fail(std::string message) {
  return std::unexpected(IoError(IoErrorKind::Other, std::move(message)));
}

// The local static makes the first caller run sodium_init while concurrent callers wait for it;
// later calls find it initialised.
void ensure_sodium() {
  static const int rc = sodium_init();
  (void)rc;
}

// crypto_sign_open of `signed_message` with `public_key`: the content, or nothing.
std::optional<Bytes> open_signed(std::span<const std::uint8_t> signed_message,
                                 std::span<const std::uint8_t> public_key) {
  // The subtraction below is unsigned and would wrap for a short message, and crypto_sign_open
  // reads the key through a bare pointer without a length. An empty input therefore ends here as
  // "nothing".
  if (signed_message.size() < SIGN_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  Bytes content(signed_message.size() - SIGN_BYTES);
  unsigned long long length = 0;
  if (crypto_sign_open(content.data(), &length, signed_message.data(), signed_message.size(), public_key.data()) != 0)
    return std::nullopt;
  content.resize(static_cast<std::size_t>(length));
  return content;
}

// Used on the paths where the handshake returns success but leaves the stream plain; the returned
// result does not tell those from a secured stream.
void warn_not_secured(std::string_view why) { zlog::warn(LOG_COMMON, "rendezvous connection not secured: {}", why); }

}  // namespace

RendezvousKeySource RendezvousKeySource::process() {
  RendezvousKeySource source;
  // Both callbacks run anew on each lookup, while the built-in key is copied once when the source
  // is made.
  source.get_option = [](std::string_view key) { return zeb_common::config::get_option(key); };
  source.remote_options = []() -> asio::awaitable<std::map<std::string, std::string>> {
    co_return co_await ipc::get_options_over_ipc();
  };
  source.builtin_key = std::string(zeb_common::config::RS_PUB_KEY);
  return source;
}

// `source` is held by reference across the await, so it must outlive the returned awaitable.
asio::awaitable<std::string> get_rendezvous_key(bool local, const RendezvousKeySource& source) {
  std::string key;
  if (local) {
    key = source.get_option("key");
  } else if (source.remote_options) {
    auto options = co_await source.remote_options();
    if (auto it = options.find("key"); it != options.end()) key = it->second;
  }
  // One test covers an option that is empty, a remote map without "key" and a source that has no
  // remote_options callback.
  if (key.empty()) key = source.builtin_key;
  co_return key;
}

asio::awaitable<std::string> get_rendezvous_key(bool local) {
  // Never destroyed, so the reference handed to the coroutine stays valid for as long as the
  // process runs.
  static const RendezvousKeySource* source = new RendezvousKeySource(RendezvousKeySource::process());
  co_return co_await get_rendezvous_key(local, *source);
}

// Failure is reported by an empty `sealed`, while the other two members are filled either way;
// callers have to test it before using the key.
SealedSessionKey create_sealed_session_key(std::span<const std::uint8_t> server_public) {
  ensure_sodium();
  SealedSessionKey out;
  out.ephemeral_public.resize(crypto_box_PUBLICKEYBYTES);
  SecretBytes ephemeral_secret(crypto_box_SECRETKEYBYTES);
  crypto_box_keypair(out.ephemeral_public.data(), ephemeral_secret.data());
  out.symmetric = SecretBytes(32);
  randombytes_buf(out.symmetric.data(), out.symmetric.size());
  // The server opens the box with the zero nonce: each box key pair is used once.
  const std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
  // 32 key bytes plus the 16-byte authenticator give the 48 bytes of the box.
  out.sealed.resize(out.symmetric.size() + crypto_box_MACBYTES);
  // The length is tested first because crypto_box_easy reads 32 bytes from the pointer whatever
  // the span holds. The call itself can still fail for a public key that yields no usable shared
  // secret.
  if (server_public.size() != crypto_box_PUBLICKEYBYTES ||
      crypto_box_easy(out.sealed.data(), out.symmetric.data(), out.symmetric.size(), nonce.data(), server_public.data(),
                      ephemeral_secret.data()) != 0) {
    out.sealed.clear();
  }
  // Reached on success and failure alike, because the failed branch above does not return early.
  ephemeral_secret.wipe();
  return out;
}

// TCP and websocket streams have reads that take the deadline themselves; the WebRTC read has none
// here and is raced against a timer instead.
asio::awaitable<IoResult<std::optional<BytesMut>>> next_with_deadline(MessageStream& stream, Deadline deadline) {
  namespace zs = zeb_common;
  if (auto* tcp = std::get_if<zs::tcp::TcpFramedStream>(&stream.kind()))
    co_return co_await zs::tcp::framed_stream_next_before(*tcp, deadline);
  if (auto* ws = std::get_if<zs::websocket::WebSocketFramedStream>(&stream.kind()))
    co_return co_await zs::websocket::ws_framed_stream_next_before(*ws, deadline);
  // std::get throws for another kind of stream, so a new kind needs its own branch above this
  // line.
  auto& rtc = std::get<zs::webrtc::WebRtcDataStream>(stream.kind());
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The || operator runs both operations, cancels the one that has not finished and reports the
  // winner by index: 0 is the read, 1 the timer. as_tuple returns the timer's error code as a
  // value instead of throwing it.
  auto raced = co_await (zs::webrtc::webrtc_stream_next(rtc) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::unexpected(zs::tcp::deadline_elapsed());
  co_return std::move(std::get<0>(raced));
}

// The message is taken by value so that the coroutine owns it while the send is suspended.
asio::awaitable<IoResult<void>> send_with_deadline(MessageStream& stream, RendezvousEnvelope message,
                                                   Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto raced = co_await (zeb_common::stream::stream_send(stream, std::move(message)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::unexpected(zeb_common::tcp::deadline_elapsed());
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<IoResult<void>> secure_rendezvous_connection(MessageStream& stream, std::string key, bool log,
                                                             HandshakeLimits limits) {
  // A key that does not decode to exactly 32 bytes fails before anything is read from the stream.
  const auto signing_key = zeb_common::password_security::base64_decode(key);
  if (!signing_key || signing_key->size() != crypto_sign_PUBLICKEYBYTES)
    co_return fail("Handshake failed: invalid public key from rendezvous server");
  ensure_sodium();

  // The limit becomes a fixed point in time before the wait starts, 18 seconds ahead by default.
  const Deadline read_deadline = std::chrono::steady_clock::now() + limits.first_message;
  auto first = co_await next_with_deadline(stream, read_deadline);
  // A timeout fails the handshake, whereas the other read errors below leave the stream plain and
  // count as success. This test therefore has to come first.
  if (!first && zeb_common::tcp::is_deadline_elapsed(first.error())) co_return std::unexpected(first.error());
  if (!first) {
    warn_not_secured(fmt::format("read error: {}", first.error().message));
    co_return IoResult<void>{};
  }
  // The read has two layers: the outer result holds an error, and an empty optional inside it
  // means the stream ended.
  if (!*first) {
    warn_not_secured("the server closed the connection");
    co_return IoResult<void>{};
  }
  auto envelope = zeb_common::protos::parse_rendezvous_envelope((*first)->span());
  if (!envelope) {
    warn_not_secured(fmt::format("unreadable first message: {}", envelope.error().message));
    co_return IoResult<void>{};
  }
  // The message has already been taken off the stream, so after this return the caller's next read
  // yields the one that follows it.
  const auto* exchange = envelope->get_if<KeyExchangeMessage>();
  if (!exchange) {
    warn_not_secured(fmt::format("the first message is not a key exchange (field {})", envelope->payload_field()));
    co_return IoResult<void>{};
  }
  if (exchange->keys.size() != 1) co_return fail("Handshake failed: invalid key exchange message");
  auto their_public = open_signed(exchange->keys[0], *signing_key);
  if (!their_public) co_return fail("Signature mismatch in key exchange");
  // Also guarantees that back() below has a byte to look at.
  if (their_public->size() != crypto_box_PUBLICKEYBYTES) co_return fail("Wrong their public length in key exchange");

  // An X25519 key uses 255 bits, which leaves the top bit of its last byte free as a flag: 0x8f &
  // 0x80 is nonzero and demands signed parameters, 0x0f does not. The bit is covered by the key's
  // signature, so a flagged message that arrives without parameters fails instead of falling back
  // to the unsigned version.
  if ((their_public->back() & 0x80) != 0 || !exchange->signed_params.empty()) {
    std::optional<std::pair<Bytes, std::uint32_t>> params;
    // Empty signed_params give nothing here, which ends in the "missing" error just as a bad
    // signature does.
    if (auto opened = open_signed(exchange->signed_params, *signing_key))
      params = parse_signed_key_exchange_params(std::span<const std::uint8_t>(*opened));
    if (!params) co_return fail("Missing or invalid signed key exchange parameters");
    // Ties the parameters to this very message: the key is compared whole, flag bit included, and
    // the version field outside the signature must equal the signed one.
    if (params->first != *their_public || params->second != exchange->version)
      co_return fail("Key exchange version or public key does not match its signature");
  }

  SealedSessionKey material = create_sealed_session_key(*their_public);
  // Stops before a reply is sent if no box could be made for the server's key.
  if (material.sealed.empty()) co_return fail("Handshake failed: invalid key exchange message");
  const std::uint32_t announced = exchange->version;
  // The announced version is reduced to the mode in use. The reply carries only the mode, while
  // the transcript below records both numbers.
  const std::uint32_t mode = zeb_common::bytes_codec::KeyExchangeTranscript::keying_mode(announced);

  KeyExchangeMessage reply;
  // The order matters: the server needs the ephemeral public key to open the box that follows it.
  // Both are copied, as the transcript uses the public key again.
  reply.keys = {material.ephemeral_public, material.sealed};
  reply.version = mode;
  RendezvousEnvelope reply_envelope{.payload = std::move(reply)};
  // Counted from now, so a slow first message does not shorten the time for sending; with the
  // defaults the two waits may add up to 36 seconds.
  const Deadline send_deadline = std::chrono::steady_clock::now() + limits.send;
  // On a failed send the symmetric key goes with `material`, which wipes it.
  auto sent = co_await send_with_deadline(stream, std::move(reply_envelope), send_deadline);
  if (!sent) co_return std::unexpected(sent.error());

  // Side a is this client's ephemeral key and side b the server's key exactly as received.
  zeb_common::bytes_codec::KeyExchangeTranscript transcript;
  transcript.public_key_a = material.ephemeral_public;
  transcript.public_key_b = *their_public;
  transcript.announced_version = announced;
  transcript.version = mode;
  // Must follow the send: the server learns the symmetric key from the reply, so the reply itself
  // has to travel before encryption starts.
  auto installed = zeb_common::stream::stream_set_key(stream, std::move(material.symmetric), true, transcript);
  if (!installed) co_return std::unexpected(installed.error());
  if (log) zlog::info(LOG_COMMON, "Connection secured");
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> secure_rendezvous_connection(MessageStream& stream, std::string key, bool log) {
  const HandshakeLimits limits;
  co_return co_await secure_rendezvous_connection(stream, std::move(key), log, limits);
}

namespace {

// Everything of the tunnel after the log line; bounded by the caller.
asio::awaitable<IoResult<TunneledHttpResponse>> tunnel_steps(const TunnelEnv& env, std::string target,
                                                             TunneledHttpRequest request) {
  // `env` is used after several suspensions and must outlive this coroutine.
  auto connected = co_await env.connect(target, env.connect_ms);
  if (!connected) co_return std::unexpected(connected.error());
  MessageStream stream = std::move(*connected);
  std::string key = co_await get_rendezvous_key(true, env.keys);
  // Only the exact value "Y" skips the handshake, and the key looked up above then goes unused.
  if (env.get_option("allow-websocket") != "Y") {
    auto secured = co_await secure_rendezvous_connection(stream, std::move(key), false, env.handshake);
    if (!secured) co_return std::unexpected(secured.error());
  }
  RendezvousEnvelope envelope{.payload = std::move(request)};
  // Neither this send nor the read after it has a deadline of its own; the caller's timer ends
  // them.
  auto sent = co_await zeb_common::stream::stream_send(stream, std::move(envelope));
  if (!sent) co_return std::unexpected(sent.error());
  auto got = co_await zeb_common::stream::stream_next(stream);
  if (!got) co_return fail(fmt::format("TCP proxy read error: {}", got.error().message));
  if (!*got) co_return fail("TCP proxy connection closed without response");
  auto answer = zeb_common::protos::parse_rendezvous_envelope((*got)->span());
  if (!answer) co_return std::unexpected(answer.error());
  if (auto* response = answer->get_if<TunneledHttpResponse>()) co_return std::move(*response);
  co_return fail("Unexpected response from TCP proxy");
}

}  // namespace

TunnelEnv TunnelEnv::process() {
  TunnelEnv env;
  env.rendezvous_server = [] { return zeb_common::config::get_rendezvous_server(); };
  env.get_option = [](std::string_view key) { return zeb_common::config::get_option(key); };
  env.connect = [](std::string target, std::uint64_t timeout_ms) -> asio::awaitable<IoResult<MessageStream>> {
    co_return co_await zeb_common::socket_client::connect_stream(std::move(target), timeout_ms);
  };
  env.keys = RendezvousKeySource::process();
  env.connect_ms = CONNECT_TIMEOUT_MS;
  // A pointer into the process-wide counters, not a copy, so the tunnel shares its logging
  // interval with other users of that counter.
  env.heartbeat_counter = &zebs_http::http_client::HEARTBEAT_LOG_COUNTERS().tcp_proxy_exchange;
  return env;
}

asio::awaitable<IoResult<TunneledHttpResponse>> tcp_proxy_exchange(
    const TunnelEnv& env, std::string url, std::string method, std::vector<zeb_common::protos::HttpHeaderPair> headers,
    Bytes body) {
  std::string target = with_default_port(env.rendezvous_server());
  // A URL that does not parse returns here, before any connection is attempted.
  QM_CO_TRY(const auto parsed, zeb_common::url::parse_url(url));
  // Path and query are joined again for the request: "/api/x" with query "a=1" becomes
  // "/api/x?a=1".
  std::string path = parsed.path;
  if (parsed.query) path += "?" + *parsed.query;
  // Has to run before `method` is moved into the request. The formatted text uses the bare path
  // and so omits the query; a null counter turns the logging off.
  if (env.heartbeat_counter) {
    zebs_http::http_client::log_heartbeat_quiet(
        *env.heartbeat_counter, url, zlog::Level::Debug, LOG_COMMON,
        fmt::format("Sending {} {} via TCP proxy to {}", method, parsed.path, target));
  }
  TunneledHttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.body = std::move(body);

  // One limit for connecting, handshake, sending and reading together. By default it is 36
  // seconds, less than the 18 + 18 + 18 that connecting and the two handshake waits could take by
  // themselves.
  asio::steady_timer timer(co_await asio::this_coro::executor, env.total);
  // If the timer wins, the tunnel is cancelled, and its stream, a local of that coroutine, is
  // destroyed with it.
  auto raced = co_await (tunnel_steps(env, std::move(target), std::move(request)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::unexpected(zeb_common::tcp::deadline_elapsed());
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<IoResult<TunneledHttpResponse>> tcp_proxy_exchange(
    std::string url, std::string method, std::vector<zeb_common::protos::HttpHeaderPair> headers, Bytes body) {
  static const TunnelEnv* env = new TunnelEnv(TunnelEnv::process());
  co_return co_await tcp_proxy_exchange(*env, std::move(url), std::move(method), std::move(headers), std::move(body));
}

}  // namespace libquillmar::common
