#pragma once
// The reader of a proxy's reply to CONNECT, apart from any socket so that it
// can be fed in pieces (and fuzzed): whole lines are collected until the
// empty line, with the head bounded to 4096 bytes, then the head is parsed
// as an HTTP/1.1 response head with room for 16 headers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/zeb_common/src/proxy/proxy.hpp"

namespace zeb_common::proxy {

inline constexpr std::size_t MAX_CONNECT_REPLY_HEAD = 4096;
inline constexpr std::size_t MAX_CONNECT_REPLY_HEADERS = 16;

class ConnectReplyReader {
 public:
  // Takes the next bytes from the proxy. Answers how many of them belong to
  // the head once the reply text ends with "\r\n\r\n" (the rest is the
  // tunnel's first bytes), nothing while more are needed, or the error:
  // MaximumResponseHeaderLengthExceeded once the text would pass 4096 bytes
  // (also inside a line that has not ended, so a proxy that never sends a
  // newline is bounded too; the size is as far as the reader got), IoError
  // for a line that is not UTF-8.
  std::expected<std::optional<std::size_t>, ProxyError> feed(std::span<const std::uint8_t> bytes);
  // The whole lines read so far.
  const std::string& reply() const noexcept { return reply_; }

 private:
  std::string reply_;
  std::string line_;  // the line being read
};

// Parses a complete reply head: its status when it is 200; HttpParseError
// with the parser's message, NoHttpCode, or HttpCode200 with the status.
std::expected<void, ProxyError> check_connect_reply(std::string_view head);

}  // namespace zeb_common::proxy
