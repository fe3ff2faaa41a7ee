/*
 * Fetches the disk image of a release into a private temporary directory and hands back its
 * directory, path and version. The image URL is built from the release URL and must pass the
 * allowlist and be HTTPS before a client is made. mktemp then creates the directory, the GET is
 * sent, and the body is copied in chunks to a newly created file. On success the caller owns the
 * directory and has to remove it; once a response has begun, failures here try to remove it
 * themselves.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/updater/updater.hpp"
#include "src/zebs_http/http_client/curl_library.hpp"

namespace libquillmar::updater {

namespace zlog = zeb_common::log;

namespace {

constexpr std::size_t COPY_CHUNK = 8192;

// The scheme of a URL, or the parser's error text.
sys::Result<std::string> url_scheme(const std::string& url) {
  // Parsed by the curl URL API, the library's own reading of the URL, instead of by a search for
  // "://".
  auto u = QM_TRY(zebs_http::http_client::CurlUrl::parse(url, 0));
  return u.part(CURLUPART_SCHEME);
}

// write may take fewer bytes than offered, so the loop moves on by what was taken until nothing is
// left. A size of 0 succeeds without a call.
sys::Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
    if (w < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return sys::fail(os_error(errno));
    }
    // No progress and no error: without this return the loop could spin forever.
    if (w == 0) return sys::fail("failed to write whole buffer");
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

// Used for the error text of a failed download; a code outside the table still gives a printable
// phrase.
std::string status_reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

sys::Result<DownloadedImage> AutoUpdater::download_update_dmg(const std::string& release_url) {
  const std::string url = rewrite_release_url(release_url);
  const std::string version(last_path_part(url));
  // With version 1.4.2 the URL ends in "/quillmar-1.4.2-aarch64.dmg". That last part also becomes
  // the local file name.
  const std::string image_url = url + "/quillmar-" + version + "-" + "aarch64" + ".dmg";
  zlog::info(LOG_TARGET, "[root-update] New version: {}, downloading from {}", version, image_url);
  // The finished image URL is tested, after rewriting and appending, since that is the one
  // requested.
  if (!allowlist_.accepts(image_url)) {
    return sys::fail("[root-update] URL failed allowlist check: " + image_url);
  }
  auto scheme = QM_TRY(url_scheme(image_url));
  if (scheme != "https") return sys::fail("Strict HTTP client requires HTTPS: " + image_url);

  // Made before the directory, so a missing client leaves nothing on disk to remove.
  auto client = services_.download_client(image_url, system_.download_bounds);
  if (!client) return sys::fail("[root-update] no HTTP client for the download");

  // The name prefix must stay equal to DOWNLOAD_PREFIX in scheduler.cpp; otherwise
  // clean_stale_update_dirs would no longer find directories left behind.
  auto made =
      QM_TRY(runner_.run({system_.mktemp, {"-d", system_.tmp_dir + "/.quillmardownload-XXXXXX"}, std::nullopt}));
  if (!made.status.success()) {
    return sys::fail("[root-update] Failed to create private download directory: " +
                     std::string(::sys::trim_ascii(::sys::utf8_lossy(made.stderr_bytes))));
  }
  // The output becomes a path, so bytes that are not UTF-8 are refused here, while the error
  // output above is only shown and may be converted with losses.
  if (auto bad = ::sys::utf8_error(made.stdout_bytes)) {
    return sys::fail("[root-update] mktemp output error: " + *bad);
  }
  // mktemp ends its output with a newline, which must not become part of the path.
  const std::string directory(::sys::trim_ascii(made.stdout_bytes));
  if (directory.empty()) return sys::fail("[root-update] mktemp returned an empty download directory");

  // mktemp made it 0700 already; set it through a descriptor opened without
  // following links all the same.
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return sys::fail(os_error(errno));
  int chmod_rc;
  while ((chmod_rc = ::fchmod(dir_fd, 0700)) != 0 && errno == EINTR) {}
  // Saved at once, because close may overwrite errno before the error text is made.
  int chmod_err = errno;
  if (chmod_rc != 0) {
    ::close(dir_fd);
    return sys::fail(os_error(chmod_err));
  }

  const std::string file_name(last_path_part(image_url));
  const std::string file_path = directory + "/" + file_name;
  // dir_fd stays open during the request, so the file is later created in the directory opened
  // above even if its path has come to name something else.
  auto response = client->get(image_url);
  if (!response) {
    ::close(dir_fd);
    // Only a request that could not be sent leaves the directory to the sweep.
    if (response.error().response_started) (void)remove_tree(directory);
    return sys::fail(response.error().text);
  }
  // The client returns a response for statuses like 404 too, so the check for success is made
  // here, before any file exists.
  const int status = (*response)->status();
  if (status < 200 || status > 299) {
    ::close(dir_fd);
    (void)remove_tree(directory);
    return sys::fail(fmt::format("[root-update] Failed to download: {} {}", status, status_reason(status)));
  }
  // Created inside the directory we hold, exclusively, never through a link.
  int file_fd = ::openat(dir_fd, file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Kept for the message, since both close and remove_tree may change errno.
  int open_err = errno;
  ::close(dir_fd);
  if (file_fd < 0) {
    (void)remove_tree(directory);
    return sys::fail(os_error(open_err));
  }
  char buffer[COPY_CHUNK];
  for (;;) {
    // Reads at most one 8192-byte buffer at a time, so memory use does not grow with the image.
    auto got = (*response)->read(buffer, sizeof buffer);
    if (!got) {
      ::close(file_fd);
      (void)remove_tree(directory);
      return sys::fail(std::move(got).error());
    }
    // Zero bytes mark the end of the body; an error arrives through the branch above.
    if (*got == 0) break;
    if (auto written = write_all(file_fd, buffer, *got); !written) {
      ::close(file_fd);
      (void)remove_tree(directory);
      return sys::fail(std::move(written).error());
    }
  }
  // close can still report a write error that was held back, so the image counts as complete only
  // after it succeeds. The descriptor is not closed a second time on failure.
  if (::close(file_fd) != 0) {
    int err = errno;
    (void)remove_tree(directory);
    return sys::fail(os_error(err));
  }
  zlog::info(LOG_TARGET, "[root-update] Downloaded to {}", file_path);
  return DownloadedImage{directory, file_path, version};
}

}  // namespace libquillmar::updater
