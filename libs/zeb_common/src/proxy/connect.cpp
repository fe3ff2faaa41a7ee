/*
 * Turns a TCP connection to a proxy into a byte stream that reaches a target, by an HTTP CONNECT
 * inside TLS or by a SOCKS5 exchange. For HTTPS, a connected socket goes to https_attempt, which
 * wraps it in one TLS back-end and runs the CONNECT exchange inside; the callers decide from its
 * outcome whether another back-end or certificate policy gets a turn. An attempt consumes its
 * socket, so a fallback has to connect again. CONNECT may read past the reply and hands back the
 * surplus, while SOCKS5 reads exact lengths and leaves tunnel bytes in the stream.
 */
#include "libs/zeb_common/src/proxy/connect.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <vector>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/proxy/connect_reply.hpp"
#include "libs/zeb_common/src/proxy/tls_stream.hpp"
#include "libs/zeb_common/src/tcp/tcp.hpp"

namespace zeb_common::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using bytes_codec::BytesMut;
using tls::TlsType;
using Deadline = zeb_common::tcp::Deadline;
namespace zlog = zeb_common::log;

namespace {

constexpr const char* BUILTIN_TLS_NAME = "built-in TLS";
constexpr const char* SYSTEM_TLS_NAME = "system TLS";

// Keeps the number and replaces the category with the system one. That fits codes from the
// operating system, such as those of local_endpoint and set_option below; a code from another
// category would get the wrong meaning.
IoError from_asio(const boost::system::error_code& ec) {
  return IoError::from_os(std::error_code(ec.value(), std::system_category()));
}

// Repeats write_some because one call may accept only part of the buffer. The same deadline goes
// to each call, so a slow peer does not gain time with each piece. The memory behind `bytes` must
// stay alive until the coroutine ends.
asio::awaitable<IoResult<void>> write_all(zeb_common::tcp::ByteStream& stream, std::span<const std::uint8_t> bytes,
                                          std::optional<Deadline> deadline) {
  while (!bytes.empty()) {
    QM_CO_TRY(const std::size_t n, co_await stream.write_some(bytes, deadline));
    // Without this check a stream that accepts nothing would keep the loop running forever, since
    // the span would not shrink.
    if (n == 0) co_return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(n);
  }
  co_return IoResult<void>{};
}

// Fills `into` completely and never asks for more than is missing, so bytes behind a SOCKS5
// message stay in the stream for the next reader. An empty span succeeds without a read.
asio::awaitable<IoResult<void>> read_exact(zeb_common::tcp::ByteStream& stream, std::span<std::uint8_t> into,
                                           std::optional<Deadline> deadline) {
  while (!into.empty()) {
    QM_CO_TRY(const std::size_t n, co_await stream.read_some(into, deadline));
    if (n == 0) co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "SOCKS5 proxy closed the connection"));
    into = into.subspan(n);
  }
  co_return IoResult<void>{};
}

// The error_code overload reports bad text through `ec` instead of throwing. Addresses are
// recognised apart from names because one like "::1" would fail the label rules of is_dns_name.
bool is_ip_text(const std::string& text) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(text, ec);
  return !ec;
}

// A host name a TLS client may name: labels of 1 to 63 letters, digits,
// "-" or "_" (no "-" at either end), 253 bytes at most, one final "." allowed.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes name.size() so that an empty last label is seen: "a.." loses one dot, the
  // next start is 2 in the two bytes "a.", and the empty label is refused. For "a.b" the starts
  // are 0 and 2, then 4 ends the loop.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// How one HTTPS attempt ended: a tunnel, or an error after which the next
// fallback may run (`final` false: the TLS handshake or the CONNECT exchange
// failed), or one that ends everything.
struct Attempt {
  IoResult<Tunnel> result;
  // Has meaning only when `result` holds an error; a success carries false, so callers test
  // `result` first.
  bool final = false;
};

Attempt fail_attempt(IoError error, bool final) { return Attempt{std::unexpected(std::move(error)), final}; }

// Failures of the system back-end get a kind of their own, while those of the built-in one travel
// as a plain I/O error with the same text.
IoError tls_failure(TlsType type, const std::string& text) {
  if (type == TlsType::NativeTls) {
    return ProxyError{ProxyError::Kind::NativeTlsError, text, std::nullopt}.into_io_error();
  }
  return ProxyError::from_io(IoError(IoErrorKind::Other, text)).into_io_error();
}

// Runs one back-end with one certificate policy over a socket that is already connected. A failure
// is final when the socket has no readable local address or the deadline elapsed; the others let
// the caller try its next fallback.
asio::awaitable<Attempt> https_attempt(tls::TlsEnv env, Proxy proxy, ProxyTarget target, std::string cache_url,
                                       TlsType type, bool accept_invalid, tcp::socket socket) {
  // Each attempt starts a new limit here, shared by the TLS handshake and the CONNECT exchange.
  // Time spent in connect_proxy_socket is not counted against it.
  const std::optional<Deadline> deadline = zeb_common::tcp::deadline_after(proxy.connect_timeout_ms);
  boost::system::error_code ec;
  // Must be read before the socket is moved into the TLS stream below.
  const Endpoint local_addr = socket.local_endpoint(ec);
  if (ec) co_return fail_attempt(from_asio(ec), true);
  const std::string server_name = proxy_tls_server_name(proxy.scheme);
  // Only the built-in back-end has its name checked here. The error is not final, so a name
  // refused by these rules can still reach the system TLS.
  if (type == TlsType::BuiltinTls && !is_ip_text(server_name) && !is_dns_name(server_name)) {
    co_return fail_attempt(
        ProxyError{ProxyError::Kind::AddressResolutionFailed, "invalid dns name", std::nullopt}.into_io_error(), false);
  }
  // Both an unset lookup function and a null result count as a missing back-end, which leaves the
  // other type its chance.
  const tls::TlsBackend* backend = env.backend ? env.backend(type) : nullptr;
  if (!backend) co_return fail_attempt(tls_failure(type, "no TLS back-end"), false);
  auto config = backend->client_config(accept_invalid);
  if (!config) co_return fail_attempt(tls_failure(type, config.error().message), false);
  auto session = config->new_session(server_name);
  if (!session) co_return fail_attempt(tls_failure(type, session.error().message), false);
  auto stream = co_await TlsByteStream::connect(std::move(socket), std::move(*session), deadline);
  if (!stream) {
    // The elapsed deadline has to be recognised before tls_failure rebuilds the error from its
    // text alone.
    if (zeb_common::tcp::is_deadline_elapsed(stream.error())) co_return fail_attempt(std::move(stream).error(), true);
    co_return fail_attempt(tls_failure(type, stream.error().message), false);
  }
  auto leftover = co_await http_proxy_connect_handshake(**stream, proxy.scheme, target, deadline);
  if (!leftover) {
    IoError error = leftover.error().into_io_error();
    const bool final = zeb_common::tcp::is_deadline_elapsed(error);
    co_return fail_attempt(std::move(error), final);
  }
  // Stored only after the proxy accepted the CONNECT, so a back-end whose handshake worked but
  // whose tunnel failed is not remembered. The cache is optional.
  if (env.cache) env.cache->upsert_tls_cache(cache_url, type, accept_invalid);
  co_return Attempt{Tunnel{std::move(*stream), local_addr, std::move(*leftover)}, false};
}

// Builds the address part of a SOCKS5 request: a type byte, the address, then the port. An IPv4
// target takes 1 + 4 + 2 = 7 bytes and an IPv6 target 1 + 16 + 2 = 19; a domain has a length byte
// before its text, so "example.com" starts with 0x03 0x0b.
std::vector<std::uint8_t> socks5_address(const ProxyTarget& target) {
  std::vector<std::uint8_t> out;
  std::uint16_t port = 0;
  if (const auto* domain = std::get_if<ProxyTarget::Domain>(&target.value)) {
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(domain->host.size()));
    for (const char c : domain->host) out.push_back(static_cast<std::uint8_t>(c));
    port = domain->port;
  } else {
    const Endpoint& address = std::get<ProxyTarget::Ip>(target.value).address;
    if (address.address().is_v4()) {
      out.push_back(0x01);
      const auto bytes = address.address().to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      out.push_back(0x04);
      const auto bytes = address.address().to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    port = address.port();
  }
  // The port goes high byte first: 443 becomes 0x01 0xbb.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return out;
}

// Called for non-zero codes only, as zero means success to the caller. A code outside the list
// keeps its number, so 9 gives "unknown reply 9".
std::string socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply " + std::to_string(code);
  }
}

std::unexpected<IoError> socks5_error(std::string text) {
  return std::unexpected(IoError(IoErrorKind::Other, "SOCKS5 " + text));
}

}  // namespace

asio::awaitable<IoResult<tcp::socket>> connect_proxy_socket(std::optional<Endpoint> local, Endpoint proxy_address,
                                                            std::uint64_t connect_timeout_ms) {
  // Without a chosen local address the socket must still match the proxy's address family, or the
  // connect could not succeed. Port 0 lets the system pick one.
  const Endpoint from = local ? *local
                              : (proxy_address.address().is_v6() ? Endpoint(asio::ip::address_v6::any(), 0)
                                                                 : Endpoint(asio::ip::address_v4::any(), 0));
  const auto executor = co_await asio::this_coro::executor;
  QM_CO_TRY(tcp::socket socket, zeb_common::tcp::new_tcp_socket(executor, from));
  const std::optional<Deadline> deadline = zeb_common::tcp::deadline_after(connect_timeout_ms);
  QM_CO_TRY_VOID(co_await zeb_common::tcp::connect_socket(socket, proxy_address, deadline));
  boost::system::error_code ec;
  // A failure here gives up the connection although it is already established; the socket closes
  // when it goes out of scope.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return std::move(socket);
}

// The reference parameters must outlive the awaitable, because they are used again after it
// suspends.
asio::awaitable<std::expected<BytesMut, ProxyError>> http_proxy_connect_handshake(zeb_common::tcp::ByteStream& stream,
                                                                                  const ProxyScheme& scheme,
                                                                                  const ProxyTarget& target,
                                                                                  std::optional<Deadline> deadline) {
  const auto [host, port] = target_host_port(target);
  const std::string request = proxy_connect_request(scheme, host, port);
  // Only a view into `request`, which therefore has to live until the write has finished.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  auto written = co_await write_all(stream, bytes, deadline);
  if (!written) co_return std::unexpected(ProxyError::from_io(std::move(written).error()));
  ConnectReplyReader reader;
  std::vector<std::uint8_t> buffer(CONNECT_BUFFER_SIZE);
  for (;;) {
    // A read takes whatever has arrived, up to the buffer size, so the last one may hold tunnel
    // bytes as well as the end of the head.
    auto got = co_await stream.read_some(buffer, deadline);
    if (!got) co_return std::unexpected(ProxyError::from_io(std::move(got).error()));
    if (*got == 0) co_return std::unexpected(ProxyError{ProxyError::Kind::EndOfFile, "", std::nullopt});
    const std::span<const std::uint8_t> chunk(buffer.data(), *got);
    auto fed = reader.feed(chunk);
    if (!fed) co_return std::unexpected(std::move(fed).error());
    if (!*fed) continue;
    auto checked = check_connect_reply(reader.reply());
    if (!checked) co_return std::unexpected(std::move(checked).error());
    // feed counts within the chunk it was just given, not from the start of the reply. If the head
    // ends 39 bytes into a chunk of 100, the other 61 are the leftover, however many chunks came
    // before.
    co_return BytesMut(chunk.subspan(**fed));
  }
}

// There is no fallback after this attempt, so its `final` flag is ignored.
asio::awaitable<IoResult<Tunnel>> https_proxy_native_tls_connect(tls::TlsEnv env, Proxy proxy, Endpoint proxy_address,
                                                                 std::optional<Endpoint> local, ProxyTarget target,
                                                                 std::string cache_url, bool accept_invalid) {
  QM_CO_TRY(tcp::socket socket, co_await connect_proxy_socket(local, proxy_address, proxy.connect_timeout_ms));
  Attempt attempt =
      co_await https_attempt(env, proxy, target, cache_url, TlsType::NativeTls, accept_invalid, std::move(socket));
  co_return std::move(attempt.result);
}

asio::awaitable<IoResult<Tunnel>> https_proxy_builtin_tls_connect(tls::TlsEnv env, Proxy proxy, Endpoint proxy_address,
                                                                  std::optional<Endpoint> local, ProxyTarget target,
                                                                  std::string cache_url,
                                                                  std::optional<bool> accept_invalid,
                                                                  bool tls_type_remembered, tcp::socket connected) {
  // Undecided and false both give false here, so the first attempt accepts invalid certificates
  // only when that was chosen explicitly.
  const bool accept = accept_invalid == true;
  Attempt attempt =
      co_await https_attempt(env, proxy, target, cache_url, TlsType::BuiltinTls, accept, std::move(connected));
  if (attempt.result || attempt.final) co_return std::move(attempt.result);
  // Tests whether a choice exists, not its value: an explicit false skips this step and keeps
  // certificate checking on.
  if (!accept_invalid) {
    zlog::warn(TARGET, "Falling back to {} (accept invalid cert) for HTTPS proxy server.", BUILTIN_TLS_NAME);
    // The earlier socket was moved into the failed attempt and had its own TLS exchange, so a new
    // handshake needs a new connection.
    QM_CO_TRY(tcp::socket again, co_await connect_proxy_socket(local, proxy_address, proxy.connect_timeout_ms));
    const bool accept_any = true;
    attempt = co_await https_attempt(env, proxy, target, cache_url, TlsType::BuiltinTls, accept_any, std::move(again));
    if (attempt.result || attempt.final) co_return std::move(attempt.result);
  }
  // A remembered back-end rules out switching to the other one, so the latest error is returned as
  // it stands.
  if (tls_type_remembered) {
    zlog::error(TARGET, "Failed to connect to the HTTPS proxy server: {}", attempt.result.error().debug());
    co_return std::move(attempt.result);
  }
  zlog::warn(TARGET, "Falling back to {} for HTTPS proxy server.", SYSTEM_TLS_NAME);
  QM_CO_TRY(tcp::socket last, co_await connect_proxy_socket(local, proxy_address, proxy.connect_timeout_ms));
  // Passes `accept`, not the relaxed value of the second attempt: when the choice was undecided,
  // the system TLS is asked to refuse invalid certificates.
  attempt = co_await https_attempt(env, proxy, target, cache_url, TlsType::NativeTls, accept, std::move(last));
  co_return std::move(attempt.result);
}

asio::awaitable<IoResult<void>> socks5_connect(zeb_common::tcp::ByteStream& stream, ProxyTarget target,
                                               std::optional<ProxyAuth> auth, std::optional<Deadline> deadline) {
  // Greeting: no authentication, and username/password when we have them.
  std::vector<std::uint8_t> greeting{0x05, 0x01, 0x00};
  // The second byte counts the methods that follow, so it must change along with the list.
  if (auth) greeting = {0x05, 0x02, 0x00, 0x02};
  QM_CO_TRY_VOID(co_await write_all(stream, greeting, deadline));
  std::array<std::uint8_t, 2> choice{};
  QM_CO_TRY_VOID(co_await read_exact(stream, choice, deadline));
  if (choice[0] != 0x05) co_return socks5_error("proxy answered with protocol version " + std::to_string(choice[0]));
  if (choice[1] == 0xff) co_return socks5_error("proxy accepts none of the offered authentication methods");
  // The login runs only if the proxy picks it and we offered it. Without `auth` the same choice
  // falls to the branch below and is an error; a choice of 0x00 skips both branches, even when
  // `auth` is given.
  if (choice[1] == 0x02 && auth) {
    // Each length travels in a single byte, so a longer value would be cut to a wrong length.
    if (auth->username.size() > 255 || auth->password.size() > 255)
      co_return socks5_error("username and password must be at most 255 bytes each");
    std::vector<std::uint8_t> login{0x01, static_cast<std::uint8_t>(auth->username.size())};
    for (const char c : auth->username) login.push_back(static_cast<std::uint8_t>(c));
    login.push_back(static_cast<std::uint8_t>(auth->password.size()));
    for (const char c : auth->password) login.push_back(static_cast<std::uint8_t>(c));
    auto sent = co_await write_all(stream, login, deadline);
    // Wipes the password from this buffer before the write's result is looked at, so the error
    // path is covered too.
    sodium_memzero(login.data(), login.size());
    if (!sent) co_return std::unexpected(std::move(sent).error());
    std::array<std::uint8_t, 2> verdict{};
    QM_CO_TRY_VOID(co_await read_exact(stream, verdict, deadline));
    if (verdict[1] != 0x00) co_return socks5_error("proxy refused the username and password");
  } else if (choice[1] != 0x00) {
    co_return socks5_error("proxy chose authentication method " + std::to_string(choice[1]) +
                           ", which was not offered");
  }
  std::vector<std::uint8_t> request{0x05, 0x01, 0x00};
  const std::vector<std::uint8_t> address = socks5_address(target);
  request.insert(request.end(), address.begin(), address.end());
  QM_CO_TRY_VOID(co_await write_all(stream, request, deadline));
  std::array<std::uint8_t, 4> head{};
  QM_CO_TRY_VOID(co_await read_exact(stream, head, deadline));
  if (head[0] != 0x05) co_return socks5_error("proxy answered with protocol version " + std::to_string(head[0]));
  // Returns with the rest of the reply unread, so the stream cannot be used further after this
  // error.
  if (head[1] != 0x00) co_return socks5_error("proxy could not connect: " + socks5_reply_text(head[1]));
  // The bound address that follows belongs to the reply, not to the tunnel.
  std::size_t rest = 0;
  // The address type decides how much is left: the address plus two port bytes. For a domain the
  // length comes first, so a length byte of 11 leaves 13 bytes to read.
  if (head[3] == 0x01) {
    rest = 4 + 2;
  } else if (head[3] == 0x04) {
    rest = 16 + 2;
  } else if (head[3] == 0x03) {
    std::array<std::uint8_t, 1> length{};
    QM_CO_TRY_VOID(co_await read_exact(stream, length, deadline));
    rest = std::size_t{length[0]} + 2;
  } else {
    co_return socks5_error("proxy answered with address type " + std::to_string(head[3]));
  }
  std::vector<std::uint8_t> bound(rest);
  // The content is dropped, but it must be read in full, or its bytes would appear as the first
  // data of the tunnel.
  QM_CO_TRY_VOID(co_await read_exact(stream, bound, deadline));
  co_return IoResult<void>{};
}

}  // namespace zeb_common::proxy
