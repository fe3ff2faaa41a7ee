#include "libs/zeb_common/src/proxy/connect_reply.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string>

#include "libs/platform/utf8.hpp"

namespace zeb_common::proxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

ProxyError parse_error(std::string text) {
  return ProxyError{ProxyError::Kind::HttpParseError, std::move(text), std::nullopt};
}

// Beast's response-head parser, stopping at the header's end and at the
// 17th header field.
class HeadParser final : public http::basic_parser<false> {
 public:
  std::optional<int> status;
  std::size_t fields = 0;
  bool too_many = false;

 private:
  // The base class requires this override, but a parser made for responses does not call it.
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status = code; }
  void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code& ec) override {
    // Setting `ec` stops the parse at once. The flag is kept as well because Beast can report the
    // same error code for a head that is too large.
    if (++fields > MAX_CONNECT_REPLY_HEADERS) {
      too_many = true;
      ec = http::error::header_limit;
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  // The body callbacks only report their input as consumed, since nothing but the head matters
  // here.
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// "HTTP/d.d ddd" and nothing else: a status line whose reason phrase and
// the space before it are left out. Beast wants the space; proxies that
// send the bare status still mean success.
bool is_bare_status_line(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line.size() == 12 && line.starts_with("HTTP/") && digit(line[5]) && line[6] == '.' && digit(line[7]) &&
         line[8] == ' ' && digit(line[9]) && digit(line[10]) && digit(line[11]);
}

}  // namespace

// The count returned is relative to this call's bytes. "HTTP/1.1 200 OK\r\n\r\nxyz" in one piece
// gives 17 + 2 = 19, which leaves three bytes to the tunnel.
std::expected<std::optional<std::size_t>, ProxyError> ConnectReplyReader::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    const auto* start = bytes.data() + used;
    const auto* newline = static_cast<const std::uint8_t*>(std::memchr(start, '\n', bytes.size() - used));
    const std::size_t take = newline ? static_cast<std::size_t>(newline - start) + 1 : bytes.size() - used;
    // The bound holds before a line is complete, so that a proxy that never
    // sends a newline cannot make the reply grow without end.
    const std::size_t length = reply_.size() + line_.size() + take;
    // Checked before anything is appended: a total of 4096 passes and 4097 fails.
    if (length > MAX_CONNECT_REPLY_HEAD) {
      return std::unexpected(
          ProxyError{ProxyError::Kind::MaximumResponseHeaderLengthExceeded, std::to_string(length), std::nullopt});
    }
    line_.append(reinterpret_cast<const char*>(start), take);
    used += take;
    if (!newline) break;
    // Only a complete line is checked, because a piece may end in the middle of a multi-byte
    // character.
    if (!sys::is_valid_utf8(line_)) {
      return std::unexpected(
          ProxyError::from_io(IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    }
    reply_ += line_;
    line_.clear();
    // Looks at the collected text, so an ending split over several calls is still found. Bare "\n"
    // line ends do not finish the head.
    if (reply_.ends_with("\r\n\r\n")) return used;
  }
  return std::nullopt;
}

std::expected<void, ProxyError> check_connect_reply(std::string_view head) {
  // Empty lines before the status line are allowed; a head of nothing else
  // holds no status.
  std::string_view rest = head;
  while (rest.starts_with("\r\n")) rest.remove_prefix(2);
  if (rest.empty()) return std::unexpected(ProxyError{ProxyError::Kind::NoHttpCode, "", std::nullopt});
  std::string with_space;
  if (const auto end = rest.find("\r\n"); end != std::string_view::npos && is_bare_status_line(rest.substr(0, end))) {
    with_space.reserve(rest.size() + 1);
    with_space.append(rest.substr(0, end)).append(" ").append(rest.substr(end));
    rest = with_space;
  }
  HeadParser parser;
  // One byte more than the reader lets through: room for the space put back above.
  parser.header_limit(static_cast<std::uint32_t>(MAX_CONNECT_REPLY_HEAD + 1));
  beast::error_code ec;
  parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
  if (parser.too_many) return std::unexpected(parse_error("too many headers"));
  if (ec) return std::unexpected(parse_error(ec.message()));
  if (!parser.is_header_done()) return std::unexpected(parse_error("incomplete response head"));
  if (!parser.status) return std::unexpected(ProxyError{ProxyError::Kind::NoHttpCode, "", std::nullopt});
  if (*parser.status != 200) {
    return std::unexpected(ProxyError{ProxyError::Kind::HttpCode200, std::to_string(*parser.status), std::nullopt});
  }
  return {};
}

}  // namespace zeb_common::proxy
