#include "src/zebs_http/http_client/http_client.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/proxy/proxy.hpp"
#include "src/zebs_http/http_client/curl_library.hpp"

namespace libquillmar::zebs_http::http_client {
namespace {

namespace zlog = zeb_common::log;

// The loaded library; only called once make_easy has loaded it.
const CurlLibrary& curl() { return **curl_library(); }

// Compares ASCII header names without regard to case. The casts matter: std::tolower is undefined
// for a negative char, which a byte above 127 is where char is signed.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder: return "Builder";
    case HttpErrorKind::Request: return "Request";
    case HttpErrorKind::Redirect: return "Redirect";
    case HttpErrorKind::Body: return "Body";
    case HttpErrorKind::Decode: return "Decode";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // still warn when a new kind is not handled.
  return "Request";
}

// Replaces every occurrence of a secret text; short texts would mangle the
// message and are left alone.
void scrub(std::string& text, const std::string& secret) {
  if (secret.size() < 2) return;
  for (std::size_t pos; (pos = text.find(secret)) != std::string::npos;) text.replace(pos, secret.size(), "***");
}

// Which class a libcurl failure belongs to: whether a response had started
// decides between a send failure and a broken body.
HttpErrorKind classify(CURLcode code, long response_code) {
  // The first group are faults of the request or the set-up, found without any answer from the
  // server. For the rest the same code can mean two things: a timeout with response_code 0 is a
  // Request error, which the fallback methods may try again, while a timeout after a 200 is a Body
  // error, which they do not.
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY: return HttpErrorKind::Builder;
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrorKind::Redirect;
    case CURLE_BAD_CONTENT_ENCODING: return HttpErrorKind::Decode;
    default: return response_code != 0 ? HttpErrorKind::Body : HttpErrorKind::Request;
  }
}

struct Transfer {
  const HttpClient::Settings* settings = nullptr;
  std::string body;
  std::size_t body_offset = 0;
  std::vector<HttpHeader> headers;
  bool got_body = false;
  bool paused = false;
  std::size_t pause_above = 0;  // 0: collect everything
  std::size_t body_limit = 0;   // 0: no bound on the decoded body
  bool over_limit = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;
  // The check on header_list also keeps curl() from being called when the library failed to load:
  // a list can only exist once make_easy has loaded it.
  ~Transfer() {
    if (header_list) curl().slist_free_all(header_list);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->pause_above != 0 && t->body.size() - t->body_offset >= t->pause_above) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->body_limit != 0 && n > t->body_limit - t->body.size()) {
    t->over_limit = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->body.append(data, n);
  t->got_body = true;
  return n;
}

// libcurl's header callback, called once per complete header line, status lines and the closing
// blank line included. A blank line or one without a colon is passed over, but n is still
// returned, since a different count would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after a redirect or 100-continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Repeated names stay separate entries in the order received. A line "Age:  5" is stored as
    // name "Age" and value "5"; the value is trimmed at its front only, beyond the line ending
    // removed above.
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return n;
}

// Called by libcurl for a TLS context it has just set up, before the handshake. A back-end that
// cannot configure it fails the connection with CURLE_SSL_CERTPROBLEM, which classify counts as a
// Request error as long as no response has started, so the fallback methods may go on to another
// TLS choice.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* s = static_cast<const HttpClient::Settings*>(user);
  if (!s->backend) return CURLE_OK;
  auto configured = s->backend->configure(static_cast<SSL_CTX*>(ssl_ctx), s->accept_invalid);
  return configured ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// unique_ptr does not call its deleter for a null handle, so an EasyPtr that was never filled
// needs no loaded library.
struct EasyFree {
  void operator()(CURL* h) const noexcept { curl().easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;

// Every option of one transfer; the first that libcurl refuses fails it.
sys::Result<void> set_options(CURL* e, const HttpClient::Settings& s, const HttpRequest& req, Transfer& t) {
  const CurlLibrary& c = curl();
  // Set first so that later failures can leave their detailed text in errbuf. libcurl keeps the
  // pointer, not a copy, and the buffer has to exist until the handle is cleaned up.
  QM_TRY(c.setopt<CURLOPT_ERRORBUFFER>(e, t.errbuf));
  QM_TRY(c.setopt<CURLOPT_URL>(e, req.url.c_str()));
  // Requests also run on worker threads (SendOnWorker), where libcurl must not use signals, for
  // instance to time out a name lookup.
  QM_TRY(c.setopt<CURLOPT_NOSIGNAL>(e, 1L));
  QM_TRY(c.setopt<CURLOPT_PROTOCOLS_STR>(e, "http,https"));
  QM_TRY(c.setopt<CURLOPT_REDIR_PROTOCOLS_STR>(e, s.redirects.protocols.c_str()));
  QM_TRY(c.setopt<CURLOPT_FOLLOWLOCATION>(e, 1L));
  // Following is always switched on and this count is the bound: with 0 the first redirect already
  // ends in CURLE_TOO_MANY_REDIRECTS, which classify reports as Redirect.
  QM_TRY(c.setopt<CURLOPT_MAXREDIRS>(e, s.redirects.max_redirects));
  QM_TRY(c.setopt<CURLOPT_ACCEPT_ENCODING>(e, ACCEPT_ENCODING));
  // Never a proxy from the environment: always set, "" for none.
  QM_TRY(c.setopt<CURLOPT_PROXY>(e, s.proxy_url.c_str()));
  if (s.proxy_auth) {
    QM_TRY(c.setopt<CURLOPT_PROXYUSERNAME>(e, s.proxy_auth->first.c_str()));
    QM_TRY(c.setopt<CURLOPT_PROXYPASSWORD>(e, s.proxy_auth->second.c_str()));
    // Restricts the proxy log-in to user name and password, for an HTTP proxy and for SOCKS5
    // alike; for SOCKS5 this leaves GSS-API out of the offer.
    QM_TRY(c.setopt<CURLOPT_PROXYAUTH>(e, static_cast<long>(CURLAUTH_BASIC)));
    QM_TRY(c.setopt<CURLOPT_SOCKS5_AUTH>(e, static_cast<long>(CURLAUTH_BASIC)));
  }
  if (s.backend) {
    // Our back-end replaces the trust store on every TLS context libcurl
    // makes, for the server and for an HTTPS proxy alike.
    QM_TRY(c.setopt<CURLOPT_CAINFO>(e, nullptr));
    QM_TRY(c.setopt<CURLOPT_CAPATH>(e, nullptr));
    QM_TRY(c.setopt<CURLOPT_PROXY_CAINFO>(e, nullptr));
    QM_TRY(c.setopt<CURLOPT_PROXY_CAPATH>(e, nullptr));
    QM_TRY(c.setopt<CURLOPT_SSL_CTX_FUNCTION>(e, &on_ssl_ctx));
    // The cast only satisfies the void* of the callback; on_ssl_ctx reads the settings as const.
    // They are used whenever a connection is made, so they have to live as long as the transfer.
    QM_TRY(c.setopt<CURLOPT_SSL_CTX_DATA>(e, const_cast<HttpClient::Settings*>(&s)));
  }
  const long verify = s.accept_invalid ? 0L : 1L;
  QM_TRY(c.setopt<CURLOPT_SSL_VERIFYPEER>(e, verify));
  // The host check takes 2 for "the certificate must match the name" and 0 for off, hence verify *
  // 2: 1 becomes 2 and 0 stays 0. The peer checks take plain 1 or 0.
  QM_TRY(c.setopt<CURLOPT_SSL_VERIFYHOST>(e, verify * 2));
  QM_TRY(c.setopt<CURLOPT_PROXY_SSL_VERIFYPEER>(e, verify));
  QM_TRY(c.setopt<CURLOPT_PROXY_SSL_VERIFYHOST>(e, verify * 2));
  // A limit of zero leaves libcurl's own default in place: a built-in connect timeout here, and no
  // bound at all for the stall and the total time below.
  if (s.limits.connect.count() > 0)
    QM_TRY(c.setopt<CURLOPT_CONNECTTIMEOUT_MS>(e, static_cast<long>(s.limits.connect.count())));
  if (s.limits.stall.count() > 0) {
    QM_TRY(c.setopt<CURLOPT_LOW_SPEED_LIMIT>(e, 1L));
    // This option counts whole seconds, while the limit is in milliseconds: 30000 gives 30 and
    // 1999 gives 1. 500 would give 0, which switches the check off, so it is raised to 1. With the
    // limit of 1 byte per second above, a transfer is cut once it has been slower than that for
    // this long.
    QM_TRY(c.setopt<CURLOPT_LOW_SPEED_TIME>(e, std::max(1L, static_cast<long>(s.limits.stall.count() / 1000))));
  }
  if (s.limits.total.count() > 0) QM_TRY(c.setopt<CURLOPT_TIMEOUT_MS>(e, static_cast<long>(s.limits.total.count())));

  // HEAD needs NOBODY: as a mere custom request name libcurl would still wait for the body that
  // the Content-Length announces. GET is the default and needs no option; a method other than
  // these three only has its name replaced.
  if (req.method == "HEAD") {
    QM_TRY(c.setopt<CURLOPT_NOBODY>(e, 1L));
  } else if (req.method == "POST") {
    QM_TRY(c.setopt<CURLOPT_POST>(e, 1L));
  } else if (req.method != "GET") {
    QM_TRY(c.setopt<CURLOPT_CUSTOMREQUEST>(e, req.method.c_str()));
  }
  if (req.body) {
    // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once. Without
    // it libcurl would measure the body with strlen and cut it at the first zero byte.
    QM_TRY(c.setopt<CURLOPT_POSTFIELDSIZE_LARGE>(e, static_cast<curl_off_t>(req.body->size())));
    QM_TRY(c.setopt<CURLOPT_COPYPOSTFIELDS>(e, req.body->c_str()));
  }
  for (const auto& h2 : req.headers) {
    // libcurl reads "Name:" with nothing behind it as an order to drop that header; "Name;" is its
    // notation for sending one with an empty value.
    const std::string line = h2.value.empty() ? h2.name + ";" : h2.name + ": " + h2.value;
    // A failed append returns null and leaves the old list as it was, so t.header_list is replaced
    // only on success and its destructor can still free what was built.
    curl_slist* longer = c.slist_append(t.header_list, line.c_str());
    if (!longer) return sys::fail(sys::ErrorKind::OutOfMemory, "cannot add a request header");
    t.header_list = longer;
  }
  // No "Expect: 100-continue" round trip before a larger body.
  curl_slist* longer = c.slist_append(t.header_list, "Expect:");
  if (!longer) return sys::fail(sys::ErrorKind::OutOfMemory, "cannot add a request header");
  t.header_list = longer;
  QM_TRY(c.setopt<CURLOPT_HTTPHEADER>(e, t.header_list));
  QM_TRY(c.setopt<CURLOPT_WRITEFUNCTION>(e, &on_body));
  QM_TRY(c.setopt<CURLOPT_WRITEDATA>(e, &t));
  QM_TRY(c.setopt<CURLOPT_HEADERFUNCTION>(e, &on_header));
  QM_TRY(c.setopt<CURLOPT_HEADERDATA>(e, &t));
  return {};
}

// Returns a handle ready to perform, or a Builder error. The order counts: a set-up error ends the
// request before anything is loaded or sent, and the library must be known to be loaded before the
// first curl(), which dereferences the result unchecked. The handle keeps pointers into s and t,
// so the caller must keep both in place for as long as the handle lives.
std::expected<EasyPtr, HttpError> make_easy(const HttpClient::Settings& s, const HttpRequest& req, Transfer& t) {
  // The errors and the warning below use this shortened form, so that no log-in or query string
  // from the URL gets into them.
  const std::string url = redact_url(req.url);
  if (s.setup_error) return std::unexpected(HttpError{HttpErrorKind::Builder, url, *s.setup_error});
  if (auto lib = curl_library(); !lib)
    return std::unexpected(HttpError{HttpErrorKind::Builder, url, lib.error().message});
  EasyPtr h(curl().easy_init());
  if (!h) return std::unexpected(HttpError{HttpErrorKind::Builder, url, "cannot create a transfer"});
  t.settings = &s;
  if (auto set = set_options(h.get(), s, req, t); !set) {
    return std::unexpected(HttpError{HttpErrorKind::Builder, url, set.error().message});
  }
  // Logged for each transfer made this way, before it is known whether the server answers at all.
  if (s.accept_invalid && s.tls_type != TlsType::Plain) {
    zlog::warn("zeb_common::verifier", "accepting the TLS certificate of {} without verification",
               zeb_common::tls::url_host(url));
  }
  return h;
}

// The status of the last response; 0 when libcurl has none.
long response_status(CURL* e) {
  long status = 0;
  if (curl().getinfo<CURLINFO_RESPONSE_CODE>(e, &status) != CURLE_OK) return 0;
  return status;
}

HttpError failure(CURL* e, CURLcode code, const Transfer& t, const HttpClient::Settings& s, const HttpRequest& req) {
  if (t.over_limit) {
    return HttpError{HttpErrorKind::Body, redact_url(req.url),
                     fmt::format("body exceeds the bound of {} MiB ({} bytes)", t.body_limit >> 20, t.body_limit)};
  }
  const long response_code = response_status(e);
  std::string message = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl().easy_strerror(code));
  if (s.proxy_auth) {
    scrub(message, s.proxy_auth->first);
    scrub(message, s.proxy_auth->second);
  }
  return HttpError{classify(code, response_code), redact_url(req.url), std::move(message)};
}

// A response read piece by piece. There is no thread behind it: the transfer advances only inside
// start and read, each of which calls drive until it has what it needs. The settings and the
// request are copies, so the stream does not depend on the client that opened it, but libcurl
// holds pointers into the object and it must not be moved after start.
class CurlStream final : public HttpStream {
 public:
  CurlStream(HttpClient::Settings settings, HttpRequest request)
      : settings_(std::move(settings)), request_(std::move(request)) {}
  // The easy handle must leave the multi handle before either is cleaned up. The members then go
  // in reverse order, easy_ before transfer_, so the buffers libcurl points to outlast the handle.
  ~CurlStream() override {
    if (multi_) {
      if (easy_) curl().multi_remove_handle(multi_, easy_.get());
      curl().multi_cleanup(multi_);
    }
  }

  // Blocks until body data arrives or the transfer is over, whichever comes first; only then are
  // status and headers final, as every new status line clears the headers before it. A response
  // without a body gets here through done_.
  std::expected<void, HttpError> start() {
    transfer_.pause_above = 1 << 20;  // at most 1 MiB held ahead of the reader
    easy_ = QM_TRY(make_easy(settings_, request_, transfer_));
    multi_ = curl().multi_init();
    if (!multi_ || curl().multi_add_handle(multi_, easy_.get()) != CURLM_OK) {
      return std::unexpected(HttpError{HttpErrorKind::Builder, redact_url(request_.url), "cannot start a transfer"});
    }
    while (!transfer_.got_body && !done_) drive();
    // A transfer that broke off within the same step that brought its first data fails here too.
    // One that breaks later opens normally and is reported by read.
    if (done_ && result_ != CURLE_OK)
      return std::unexpected(failure(easy_.get(), result_, transfer_, settings_, request_));
    status_ = response_status(easy_.get());
    return {};
  }

  long status() const override { return status_; }
  const std::vector<HttpHeader>& headers() const override { return transfer_.headers; }

  // Copies at most size bytes and returns how many, blocking only while nothing is pending. 0
  // means the end of the body, so size must be above 0 for that to be told apart. An error comes
  // after the data received before it: with 10 bytes pending, a broken transfer and a buffer of 4,
  // the calls give 4, 4, 2 and then the error, which further calls repeat.
  std::expected<std::size_t, HttpError> read(char* buffer, std::size_t size) override {
    while (transfer_.body.size() == transfer_.body_offset && !done_) drive();
    const std::size_t pending = transfer_.body.size() - transfer_.body_offset;
    if (pending == 0) {
      if (result_ != CURLE_OK) return std::unexpected(failure(easy_.get(), result_, transfer_, settings_, request_));
      return 0;
    }
    const std::size_t n = std::min(size, pending);
    std::memcpy(buffer, transfer_.body.data() + transfer_.body_offset, n);
    transfer_.body_offset += n;
    // Space is reclaimed only once everything has been read; until then the bytes already handed
    // out stay in front of body_offset.
    if (transfer_.body_offset == transfer_.body.size()) {
      transfer_.body.clear();
      transfer_.body_offset = 0;
    }
    return n;
  }

 private:
  // One step of the transfer: resume it if it was paused, let libcurl do what it can, note the
  // end, and otherwise wait for the network. Errors are not returned but left in done_ and
  // result_, which the loops of start and read look at.
  void drive() {
    if (transfer_.paused && transfer_.body.size() - transfer_.body_offset < transfer_.pause_above) {
      // Cleared before the call because libcurl may deliver the held data from inside easy_pause;
      // on_body can then set it again, and clearing it afterwards would lose that. As read calls
      // drive only with nothing pending, a paused transfer goes on once the reader has emptied the
      // buffer, not as soon as it falls below the mark.
      transfer_.paused = false;
      if (CURLcode rc = curl().easy_pause(easy_.get(), CURLPAUSE_CONT); rc != CURLE_OK) {
        done_ = true;
        result_ = rc;
        return;
      }
    }
    int running = 0;
    if (CURLMcode rc = curl().multi_perform(multi_, &running); rc != CURLM_OK) return stop(rc);
    int queued = 0;
    // libcurl reports the end of a transfer only through this queue. msg belongs to libcurl and is
    // valid only until the handle is removed or cleaned up, so the result is copied out.
    while (CURLMsg* msg = curl().multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Waits at most 200 ms for activity and then returns; the caller's loop comes back if it still
    // needs data. A paused transfer is not waited for, since it is the reader who has to act.
    if (!done_ && running > 0 && !transfer_.paused) {
      if (CURLMcode rc = curl().multi_poll(multi_, nullptr, 0, 200, nullptr); rc != CURLM_OK) return stop(rc);
    }
    if (!done_ && transfer_.paused && transfer_.body.size() - transfer_.body_offset >= transfer_.pause_above) {
      // The reader has to make room first.
      return;
    }
  }

  // The transfer cannot be driven on: it ends as a failed send.
  void stop(CURLMcode rc) {
    done_ = true;
    result_ = CURLE_SEND_ERROR;
    // failure prefers errbuf, so the multi handle's reason is reported instead of the general text
    // for CURLE_SEND_ERROR. The text is cut to fit the buffer.
    std::snprintf(transfer_.errbuf, sizeof transfer_.errbuf, "%s", curl().multi_strerror(rc));
  }

  HttpClient::Settings settings_;
  HttpRequest request_;
  Transfer transfer_;
  EasyPtr easy_;
  CURLM* multi_ = nullptr;
  bool done_ = false;
  // Meaningful only once done_ is set; before that CURLE_OK says nothing about the outcome.
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
};

}  // namespace

// Gives a copy of the first match when a name occurs more than once, such as Set-Cookie; the
// others are reached through headers itself.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// The sentence for people, with the failed stage put into words. An unknown kind falls through to
// the bare message.
std::string HttpError::display() const {
  switch (kind) {
    case HttpErrorKind::Builder: return "request to " + url + " could not be built: " + message;
    case HttpErrorKind::Request: return "request to " + url + " could not be sent: " + message;
    case HttpErrorKind::Redirect: return "request to " + url + " was redirected too often: " + message;
    case HttpErrorKind::Body: return "response body from " + url + " broke off: " + message;
    case HttpErrorKind::Decode: return "response body from " + url + " could not be decoded: " + message;
  }
  return message;
}

// The one-line form with the kind spelled out, used in the retry messages. Quotes inside the
// message are not escaped, so it is for reading and not for parsing.
std::string HttpError::debug() const {
  return fmt::format("HttpError {{ kind: {}, url: \"{}\", message: \"{}\" }}", kind_name(kind), url, message);
}

std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    out.assign(url.substr(0, scheme_end + 3));
    rest = url.substr(scheme_end + 3);
    // The search for '@' is confined to the part before the first '/', '?' or '#', so one in the
    // path is not taken for the end of a log-in. The last '@' counts, as a password may contain
    // one itself.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

// Looks at the parsed path alone, so a query string does not matter, while a trailing slash makes
// it a different path. A URL that cannot be parsed, or a libcurl that cannot be loaded, gives
// false, and log_heartbeat_quiet then logs without holding back.
bool is_heartbeat_url(std::string_view url) {
  auto u = CurlUrl::parse(std::string(url), 0);
  if (!u) return false;
  auto path = u->part(CURLUPART_PATH);
  return path && path->ends_with("/api/heartbeat");
}

// Logs at once for ordinary URLs, without touching the counter. For heartbeat URLs the counter
// decides whether this call writes anything; a message that is written after several ticks shows
// their number, so a count of 3 appends "(x3)".
void log_heartbeat_quiet(zeb_common::IntervalCounter& counter, std::string_view url, zlog::Level level,
                         std::string_view target, const std::string& message,
                         std::chrono::steady_clock::time_point now) {
  if (!is_heartbeat_url(url)) {
    zlog::log(level, target, "{}", message);
    return;
  }
  auto tick = zeb_common::interval_counter_tick(counter, now);
  if (!tick.report) return;
  if (tick.count <= 1) {
    zlog::log(level, target, "{}", message);
  } else {
    zlog::log(level, target, "{} (x{})", message, tick.count);
  }
}

// Like the other two with_ methods, returns a changed copy and leaves this client as it is.
// blocking_request_with_tls_fallback relies on that: its short probe timeout does not stick to the
// client it returns.
HttpClient HttpClient::with_total_timeout(std::chrono::milliseconds total) const {
  Settings s = s_;
  s.limits.total = total;
  return HttpClient(std::move(s));
}

HttpClient HttpClient::with_limits(HttpLimits limits) const {
  Settings s = s_;
  s.limits = limits;
  return HttpClient(std::move(s));
}

HttpClient HttpClient::with_redirects(RedirectPolicy policy) const {
  Settings s = s_;
  s.redirects = std::move(policy);
  return HttpClient(std::move(s));
}

HttpResult HttpClient::send(const HttpRequest& request) const {
  Transfer t;
  t.body_limit = WHOLE_BODY_LIMIT;
  auto easy = QM_TRY(make_easy(s_, request, t));
  const CURLcode code = curl().easy_perform(easy.get());
  if (code != CURLE_OK) return std::unexpected(failure(easy.get(), code, t, s_, request));
  HttpResponse response;
  response.status = response_status(easy.get());
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  return response;
}

namespace {

// Starts the request on a worker thread and completes the awaiting
// coroutine on its own executor, which keeps outstanding work meanwhile.
struct SendOnWorker {
  HttpClient::Settings settings;
  HttpRequest request;

  // Works once: it moves the settings and the request out of the object. The executor is fetched
  // first because the handler is moved into the thread.
  template <class Handler>
  void operator()(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto work = boost::asio::make_work_guard(executor);
    std::thread([settings = std::move(settings), request = std::move(request), handler = std::move(handler),
                 work = std::move(work)]() mutable {
      HttpResult result = HttpClient(std::move(settings)).send(request);
      auto ex = work.get_executor();
      // The handler must not run on the worker thread, so it is posted with its result to its own
      // executor. The work guard is released only after the post; otherwise the executor's context
      // could run out of work and stop before the completion is queued.
      boost::asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    }).detach();
  }
};

}  // namespace

// Not a coroutine itself: the settings are copied now, so the client may go
// away before the request completes.
boost::asio::awaitable<HttpResult> HttpClient::async_send(HttpRequest request) const {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(HttpResult)>(
      SendOnWorker{s_, std::move(request)}, boost::asio::use_awaitable);
}

// The stream is created on the heap before start because libcurl keeps pointers into it; returning
// the unique_ptr moves only the pointer. If start fails, the stream is destroyed here along with
// its handles.
std::expected<std::unique_ptr<HttpStream>, HttpError> HttpClient::open(const HttpRequest& request) const {
  auto stream = std::make_unique<CurlStream>(s_, request);
  QM_TRY(stream->start());
  return std::unique_ptr<HttpStream>(std::move(stream));
}

// Allocated once, on first use, and never destroyed, so references to it stay valid even while
// static objects are being torn down at exit.
HeartbeatLogCounters& HEARTBEAT_LOG_COUNTERS() {
  static HeartbeatLogCounters* counters = new HeartbeatLogCounters();
  return *counters;
}

// Makes a client and never fails outright. A TLS problem without a proxy yields the fallback
// client; with a proxy configured, a problem of either kind is stored in setup_error, and
// make_easy then refuses each request with it.
HttpClient HttpClients::build(TlsType tls_type, bool accept_invalid, bool blocking) const {
  HttpClient::Settings s;
  s.blocking = blocking;
  if (blocking) s.limits = HttpLimits{BLOCKING_TIMEOUT, BLOCKING_TIMEOUT, {}};
  // A default client: libcurl's own TLS set-up, no proxy.
  auto fallback = [&] {
    HttpClient::Settings d;
    d.tls_type = TlsType::Plain;
    d.blocking = blocking;
    d.limits = s.limits;
    return HttpClient(std::move(d));
  };
  s.tls_type = tls_type;
  std::optional<std::string> build_error;
  if (tls_type != TlsType::Plain) {
    // The back-end from the environment takes precedence, which lets a caller supply its own. For
    // Plain none of this runs: no back-end is set and the accept_invalid argument is not taken
    // over.
    s.backend = env_.backend ? env_.backend(tls_type) : zeb_common::tls::tls_backend(tls_type);
    s.accept_invalid = accept_invalid;
    if (!s.backend) {
      // The context made in the next branches is only a trial that brings problems to light now,
      // and it is dropped again. Transfers configure the contexts libcurl makes, in on_ssl_ctx.
      build_error = "no TLS back-end for " + std::string(zeb_common::tls::tls_type_name(tls_type));
    } else if (auto ctx = zeb_common::verifier::new_client_ctx(); !ctx) {
      build_error = ctx.error().message;
    } else if (accept_invalid) {
      if (auto installed = zeb_common::verifier::NoVerifier::install(ctx->get()); !installed)
        build_error = installed.error().message;
    }
  }
  const auto socks = env_.get_socks ? env_.get_socks() : std::nullopt;
  if (!socks) {
    if (build_error) {
      zlog::info(TARGET, "Failed to create a client: {}", *build_error);
      return fallback();
    }
    return HttpClient(std::move(s));
  }
  // A configured proxy that cannot be used fails every request; nothing is
  // sent directly or through another proxy in its place.
  auto parsed = zeb_common::proxy::parse_proxy_url(socks->proxy, 0);
  if (!parsed) {
    zlog::info(TARGET, "Failed to configure proxy: {}", parsed.error().message());
    s.setup_error = "Failed to configure proxy: " + parsed.error().message();
    return HttpClient(std::move(s));
  }
  // Passed on only as a pair: a user name without a password, or the reverse, is left out. This
  // has to come before scheme.auth is copied into the settings below.
  if (!socks->username.empty() && !socks->password.empty()) {
    zeb_common::proxy::proxy_auth_new(parsed->scheme, socks->username, socks->password);
  }
  using Kind = zeb_common::proxy::ProxyScheme::Kind;
  // Every kind other than Http and Https is treated as SOCKS5. With the socks5 scheme libcurl
  // looks up the target's name itself and gives the proxy an address.
  const char* prefix = parsed->scheme.kind == Kind::Http    ? "http://"
                       : parsed->scheme.kind == Kind::Https ? "https://"
                                                            : "socks5://";
  s.proxy_url = prefix + parsed->scheme.host;
  {
    // The flag is needed because socks5 is not a scheme libcurl transfers with, and its parser
    // would otherwise reject it. Parsing here finds a malformed proxy address when the client is
    // built and not at its first request.
    if (auto u = CurlUrl::parse(s.proxy_url, CURLU_NON_SUPPORT_SCHEME); !u) {
      const std::string why = u.error().message;
      zlog::info(TARGET, "Failed to set up proxy: {}", why);
      s.setup_error = "Failed to set up proxy: " + why;
      s.proxy_url.clear();
      return HttpClient(std::move(s));
    }
  }
  if (parsed->scheme.auth) s.proxy_auth = std::make_pair(parsed->scheme.auth->username, parsed->scheme.auth->password);
  if (build_error) {
    zlog::info(TARGET, "Failed to create a proxied client: {}", *build_error);
    // Unlike the case without a proxy there is no fallback client here, since that one would
    // connect directly.
    s.setup_error = "Failed to create a proxied client: " + *build_error;
  }
  return HttpClient(std::move(s));
}

HttpClient HttpClients::create_http_client(TlsType tls_type, bool accept_invalid) const {
  return build(tls_type, accept_invalid, false);
}

HttpClient HttpClients::create_blocking_http_client(TlsType tls_type, bool accept_invalid) const {
  return build(tls_type, accept_invalid, true);
}

// Posts a JSON body and, while the send itself fails, tries again by calling itself with one
// choice changed. With neither tls_type nor choice nor initial given, the order is BuiltinTls
// strict, BuiltinTls accepting invalid certificates, NativeTls strict, NativeTls accepting them,
// then the error: four attempts at most. With tls_type and choice both given there is just one.
boost::asio::awaitable<HttpResult> HttpClients::http_post_with_tls_fallback(std::string url, std::string body,
                                                                            std::string header, std::string cache_key,
                                                                            std::optional<TlsType> tls_type,
                                                                            AcceptInvalidChoice choice,
                                                                            AcceptInvalidChoice initial) const {
  const TlsType used = tls_type.value_or(TlsType::BuiltinTls);
  // An unset choice compares unequal to true, so it means strict checking for this attempt while
  // still leaving the looser one open for later.
  const bool accept = choice == true;
  HttpClient client = create_http_client(used, accept).with_limits(env_.post_limits);
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  if (!header.empty()) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits at every ": " and uses the header only if that gives exactly two pieces: "A: b" is
    // sent as A with value b, while "A: b: c" gives three pieces and is left out, as is text
    // without the separator.
    for (std::size_t pos; (pos = header.find(": ", start)) != std::string::npos; start = pos + 2)
      pieces.push_back(header.substr(start, pos - start));
    pieces.push_back(header.substr(start));
    if (pieces.size() == 2) request.headers.push_back({pieces[0], pieces[1]});
  }
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  auto result = co_await client.async_send(request);
  if (result) {
    // Any response proves the connection, whatever its status, so the pair that worked is stored
    // under cache_key.
    env_.tls_cache->upsert_tls_cache(cache_key, used, accept);
    co_return result;
  }
  const HttpError& error = result.error();
  // Only a request that could not be sent is repeated. Once a response has begun the server may
  // already have acted on the post, and another TLS choice would not help.
  if ((!tls_type || !choice) && error.is_request()) {
    const auto now = env_.now ? env_.now() : std::chrono::steady_clock::now();
    // The certificate choice is used up before the TLS type. The later switch to NativeTls puts
    // choice back to initial, so an unset one goes through strict and then accepting again.
    if (!choice) {
      log_heartbeat_quiet(env_.counters->post_retry_accept_invalid, url, zlog::Level::Warn, "libquillmar::common",
                          fmt::format("HTTP request failed: {}, try again, danger accept invalid cert", error.debug()),
                          now);
      co_return co_await http_post_with_tls_fallback(std::move(url), std::move(body), std::move(header),
                                                     std::move(cache_key), tls_type, true, initial);
    }
    log_heartbeat_quiet(env_.counters->post_retry_system_tls, url, zlog::Level::Warn, "libquillmar::common",
                        fmt::format("HTTP request failed: {}, try again with {}", error.debug(),
                                    zeb_common::tls::tls_type_name(TlsType::NativeTls)),
                        now);
    co_return co_await http_post_with_tls_fallback(std::move(url), std::move(body), std::move(header),
                                                   std::move(cache_key), TlsType::NativeTls, initial, initial);
  }
  co_return std::unexpected(HttpError{error.kind, error.url, error.debug()});
}

// Finds a client that reaches the server by sending a HEAD probe, moving on to the next TLS choice
// when the probe cannot be sent. It returns a client in every case; after a last failure that is
// the one tried last, and the caller meets the error on its own request.
HttpClient HttpClients::blocking_request_with_tls_fallback(const std::string& url, const std::string& cache_key,
                                                           TlsType tls_type, bool type_fixed,
                                                           AcceptInvalidChoice choice, AcceptInvalidChoice initial,
                                                           const RedirectPolicy& redirects,
                                                           std::chrono::milliseconds probe_timeout) const {
  const bool accept = choice == true;
  HttpClient client = create_blocking_http_client(tls_type, accept).with_redirects(redirects);
  // With both the TLS type and the certificate choice settled there is nothing to find out, so no
  // probe is sent.
  if (type_fixed && initial.has_value()) return client;
  HttpRequest probe;
  probe.method = "HEAD";
  probe.url = url;
  // The stall bound alone lets a server that trickles its answer hold us.
  auto result = client.with_total_timeout(probe_timeout).send(probe);
  const auto name = zeb_common::tls::tls_type_name(tls_type);
  if (result) {
    zlog::info(TARGET, "Successfully connected to server {} with {}", redact_url(cache_key), name);
    env_.tls_cache->upsert_tls_cache(cache_key, tls_type, accept);
    return client;
  }
  const HttpError& error = result.error();
  const std::string key = redact_url(cache_key);
  // The server was reached or the set-up is at fault, so another TLS choice is not tried. The
  // client is returned, but nothing is written to the cache.
  if (!error.is_request()) {
    zlog::warn(TARGET, "Failed to connect to server {} with {}, err: {}.", key, name, error.display());
    return client;
  }
  const auto builtin = zeb_common::tls::tls_type_name(TlsType::BuiltinTls);
  const auto system = zeb_common::tls::tls_type_name(TlsType::NativeTls);
  // From BuiltinTls with nothing fixed the probes go: strict, accepting invalid certificates, then
  // NativeTls with choice put back to initial. Each step either sets choice or changes the type,
  // and NativeTls never leads back to BuiltinTls, so the calls come to an end.
  if (tls_type == TlsType::BuiltinTls && !choice) {
    zlog::warn(TARGET, "Failed to connect to server {} with {}: {}, trying accept invalid cert", key, builtin,
               error.debug());
    return blocking_request_with_tls_fallback(url, cache_key, TlsType::BuiltinTls, type_fixed, true, initial, redirects,
                                              probe_timeout);
  }
  if (tls_type == TlsType::BuiltinTls && !type_fixed) {
    zlog::warn(TARGET, "Failed to connect to server {} with {}: {}, trying {}", key, builtin, error.debug(), system);
    return blocking_request_with_tls_fallback(url, cache_key, TlsType::NativeTls, false, initial, initial, redirects,
                                              probe_timeout);
  }
  if (tls_type == TlsType::NativeTls && !choice) {
    zlog::warn(TARGET, "Failed to connect to server {} with {}: {}, trying accept invalid cert", key, system,
               error.debug());
    return blocking_request_with_tls_fallback(url, cache_key, TlsType::NativeTls, type_fixed, true, initial, redirects,
                                              probe_timeout);
  }
  zlog::error(TARGET, "Failed to connect to server {} with {}, err: {}.", key, name, error.debug());
  return client;
}

// The instance behind the free functions below, wired to the process-wide configuration, TLS cache
// and log counters. It is never destroyed, so a coroutine still running at exit does not lose the
// object it works on.
HttpClients& process_http_clients() {
  static HttpClients* clients = new HttpClients(HttpClientEnv{
      .get_socks = [] { return zeb_common::config::get_socks(); },
      .backend = [](TlsType t) { return zeb_common::tls::tls_backend(t); },
      .tls_cache = &zeb_common::tls::process_tls_cache(),
      .counters = &HEARTBEAT_LOG_COUNTERS(),
      .now = [] { return std::chrono::steady_clock::now(); },
      .post_limits = API_POST_LIMITS,
  });
  return *clients;
}

HttpClient create_http_client(TlsType tls_type, bool accept_invalid) {
  return process_http_clients().create_http_client(tls_type, accept_invalid);
}
HttpClient create_blocking_http_client(TlsType tls_type, bool accept_invalid) {
  return process_http_clients().create_blocking_http_client(tls_type, accept_invalid);
}
boost::asio::awaitable<HttpResult> http_post_with_tls_fallback(std::string url, std::string body, std::string header,
                                                               std::string cache_key, std::optional<TlsType> tls_type,
                                                               AcceptInvalidChoice choice,
                                                               AcceptInvalidChoice initial) {
  return process_http_clients().http_post_with_tls_fallback(std::move(url), std::move(body), std::move(header),
                                                            std::move(cache_key), tls_type, choice, initial);
}
// Leaves the redirect policy and the probe timeout to the member function's default arguments.
HttpClient blocking_request_with_tls_fallback(const std::string& url, const std::string& cache_key, TlsType tls_type,
                                              bool type_fixed, AcceptInvalidChoice choice,
                                              AcceptInvalidChoice initial) {
  return process_http_clients().blocking_request_with_tls_fallback(url, cache_key, tls_type, type_fixed, choice,
                                                                   initial);
}

}  // namespace libquillmar::zebs_http::http_client
