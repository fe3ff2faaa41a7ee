// Reads arbitrary bytes as a proxy's reply to CONNECT, fed whole and in
// pieces whose size comes from the first byte. Nothing may crash or trip a
// sanitizer; both feedings reach the same verdict (only the size that a
// too-long head reports may differ: it says how far each got); a head that
// completes is the input's prefix, ends with the empty line, is UTF-8 and at
// most 4096 bytes; the parser accepts it only with status 200.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/report.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/proxy/connect_reply.hpp"

namespace proxy = zeb_common::proxy;

namespace {

using fuzz_report::die_hex;

struct Verdict {
  bool complete = false;
  std::size_t head = 0;  // bytes of the input that belong to the head
  std::optional<proxy::ProxyError::Kind> error;
  std::string reply;
};

Verdict feed(std::string_view input, std::size_t piece) {
  proxy::ConnectReplyReader reader;
  Verdict v;
  for (std::size_t fed = 0; fed < input.size();) {
    const std::size_t n = std::min(piece, input.size() - fed);
    auto got = reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(input.data()) + fed, n));
    if (!got) {
      v.error = got.error().kind;
      return v;
    }
    if (*got) {
      v.complete = true;
      v.head = fed + **got;
      v.reply = reader.reply();
      return v;
    }
    fed += n;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 32 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Verdict whole = feed(input, input.size() + 1);
  const Verdict split = feed(input, piece);
  if (whole.complete != split.complete || whole.error != split.error || whole.head != split.head)
    die_hex("the verdict depends on how the reply was cut", input);
  if (!whole.complete) return 0;
  if (whole.reply != input.substr(0, whole.head)) die_hex("the head is not the input's prefix", input);
  if (!whole.reply.ends_with("\r\n\r\n") || whole.reply.size() > proxy::MAX_CONNECT_REPLY_HEAD)
    die_hex("a head that should not have ended", input);
  if (!sys::is_valid_utf8(whole.reply)) die_hex("a head that is not UTF-8", input);
  auto checked = proxy::check_connect_reply(whole.reply);
  if (checked) {
    std::string_view head = whole.reply;
    while (head.starts_with("\r\n")) head.remove_prefix(2);
    if (!head.starts_with("HTTP/1.") || head.substr(8, 4) != " 200") die_hex("accepted without status 200", input);
  } else {
    using K = proxy::ProxyError::Kind;
    const K k = checked.error().kind;
    if (k != K::HttpParseError && k != K::NoHttpCode && k != K::HttpCode200)
      die_hex("a refusal of another kind", input);
  }
  return 0;
}
