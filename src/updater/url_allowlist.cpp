#include "src/updater/url_allowlist.hpp"

#include <vector>

#include "src/updater/updater_settings.hpp"
#include "src/zebs_http/http_client/curl_library.hpp"

namespace libquillmar::updater {
namespace {

namespace http = libquillmar::zebs_http::http_client;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded form of a segment, as a server would see it; none for a
// malformed escape.
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// A tag or file-name segment must stay one component also after the server
// decodes it: "%2e%2e" or "%2F" would walk elsewhere on the host.
bool safe_segment(std::string_view segment) {
  if (!is_single_path_component(segment)) return false;
  std::string decoded;
  if (!percent_decode(segment, decoded)) return false;
  return decoded.find('\0') == std::string::npos && is_single_path_component(decoded);
}

}  // namespace

bool is_single_path_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return text.find_first_of("/\\:") == std::string_view::npos;
}

UrlAllowlist::UrlAllowlist(std::string code_host) : host_(std::move(code_host)) {}

bool UrlAllowlist::accepts(std::string_view url) const {
  const std::string prefix = "https://" + host_ + "/";
  if (host_.empty() || !url.starts_with(prefix)) return false;
  // Nothing a parser would read differently from the raw text: no query or
  // fragment (not even empty ones), no backslash, no control bytes or spaces.
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '\\' || c == '?' || c == '#') return false;
  }
  auto u = http::CurlUrl::parse(std::string(url), CURLU_PATH_AS_IS);
  if (!u) return false;
  auto part = [&](CURLUPart which) { return u->part(which); };
  const auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || *scheme != "https") return false;
  const auto host = part(CURLUPART_HOST);
  if (!host || *host != host_) return false;
  if (auto user = part(CURLUPART_USER); user && !user->empty()) return false;
  for (CURLUPart absent : {CURLUPART_PASSWORD, CURLUPART_PORT, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    if (part(absent)) return false;
  const auto path = part(CURLUPART_PATH);
  if (!path || path->empty() || path->front() != '/') return false;
  // The raw path as written, so dot segments are judged, not resolved away.
  std::string_view raw = url.substr(prefix.size() - 1);
  if (raw != *path) return false;
  std::vector<std::string_view> segments;
  std::string_view rest = raw.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (segments.size() != 6) return false;
  if (segments[0] != "quillmar" || segments[1] != "quillmar" || segments[2] != "releases" ||
      segments[3] != "download") {
    return false;
  }
  return safe_segment(segments[4]) && safe_segment(segments[5]);
}

bool check_update_url_allowlist(std::string_view url) {
  static const UrlAllowlist* allowlist = new UrlAllowlist(settings::UPDATE_CODE_HOST);
  return allowlist->accepts(url);
}

std::string rewrite_release_url(std::string_view release_url) {
  // Only segments of the path: the host and any query stay as they are.
  std::size_t start = 0;
  if (auto scheme = release_url.find("://"); scheme != std::string_view::npos) {
    start = release_url.find('/', scheme + 3);
    if (start == std::string_view::npos) return std::string(release_url);
  }
  std::size_t end = release_url.find_first_of("?#", start);
  if (end == std::string_view::npos) end = release_url.size();
  std::string out(release_url.substr(0, start));
  std::string_view path = release_url.substr(start, end - start);
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    std::size_t seg_end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(i, seg_end - i);
    out += seg == "tag" ? std::string_view("download") : seg;
    if (slash == std::string_view::npos) break;
    out += '/';
    i = slash + 1;
  }
  out += release_url.substr(end);
  return out;
}

std::string_view last_path_part(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace libquillmar::updater
