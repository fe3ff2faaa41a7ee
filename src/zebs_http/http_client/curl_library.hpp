// libcurl, loaded on first use instead of at start-up. The service makes HTTP
// requests only inside an update cycle, while linking libcurl maps its whole
// dependency tree at every start (directory and Kerberos clients, a second TLS
// library that initialises itself when loaded): about 4 MiB of resident
// memory in a service that otherwise idles in well under 7 MiB.
//
// Callers use the functions through the table; <curl/curl.h> still gives the
// types and constants. The table, the names resolved at load and the options
// the service may set each come from one list below. The table is filled once
// per process, never unloaded.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "libs/platform/error.hpp"

namespace libquillmar::zebs_http::http_client {

// Every libcurl function called directly: X(member, symbol). Each member has
// the exact type of the declaration in <curl/curl.h>.
#define QUILLMAR_CURL_FUNCTIONS(X)                 \
  X(global_init, curl_global_init)                 \
  X(version_info, curl_version_info)               \
  X(easy_init, curl_easy_init)                     \
  X(easy_cleanup, curl_easy_cleanup)               \
  X(easy_perform, curl_easy_perform)               \
  X(easy_pause, curl_easy_pause)                   \
  X(easy_strerror, curl_easy_strerror)             \
  X(slist_append, curl_slist_append)               \
  X(slist_free_all, curl_slist_free_all)           \
  X(multi_init, curl_multi_init)                   \
  X(multi_add_handle, curl_multi_add_handle)       \
  X(multi_remove_handle, curl_multi_remove_handle) \
  X(multi_perform, curl_multi_perform)             \
  X(multi_poll, curl_multi_poll)                   \
  X(multi_info_read, curl_multi_info_read)         \
  X(multi_cleanup, curl_multi_cleanup)             \
  X(multi_strerror, curl_multi_strerror)           \
  X(url, curl_url)                                 \
  X(url_cleanup, curl_url_cleanup)                 \
  X(url_set, curl_url_set)                         \
  X(url_get, curl_url_get)                         \
  X(url_strerror, curl_url_strerror)               \
  X(free, curl_free)

// The two variadic functions: reached only through setopt and getinfo, which
// check the value's type against the option at compile time.
#define QUILLMAR_CURL_VARIADIC_FUNCTIONS(X) \
  X(easy_setopt_, curl_easy_setopt)         \
  X(easy_getinfo_, curl_easy_getinfo)

// Every option the service sets, with the libcurl release that brought it
// (0xXXYYZZ for XX.YY.ZZ). A loaded libcurl older than the newest of them is
// refused, and setopt takes no option that is not listed.
#define QUILLMAR_CURL_OPTIONS(X)    \
  X(ERRORBUFFER, 0x070100)          \
  X(URL, 0x070100)                  \
  X(NOSIGNAL, 0x070a00)             \
  X(PROTOCOLS_STR, 0x075500)        \
  X(REDIR_PROTOCOLS_STR, 0x075500)  \
  X(FOLLOWLOCATION, 0x070100)       \
  X(MAXREDIRS, 0x070500)            \
  X(ACCEPT_ENCODING, 0x071506)      \
  X(PROXY, 0x070100)                \
  X(PROXYUSERNAME, 0x071301)        \
  X(PROXYPASSWORD, 0x071301)        \
  X(PROXYAUTH, 0x070a07)            \
  X(SOCKS5_AUTH, 0x073700)          \
  X(CAINFO, 0x070402)               \
  X(CAPATH, 0x070908)               \
  X(PROXY_CAINFO, 0x073400)         \
  X(PROXY_CAPATH, 0x073400)         \
  X(SSL_CTX_FUNCTION, 0x070a06)     \
  X(SSL_CTX_DATA, 0x070a06)         \
  X(SSL_VERIFYPEER, 0x070402)       \
  X(SSL_VERIFYHOST, 0x070801)       \
  X(PROXY_SSL_VERIFYPEER, 0x073400) \
  X(PROXY_SSL_VERIFYHOST, 0x073400) \
  X(CONNECTTIMEOUT_MS, 0x071002)    \
  X(LOW_SPEED_LIMIT, 0x070100)      \
  X(LOW_SPEED_TIME, 0x070100)       \
  X(TIMEOUT_MS, 0x071002)           \
  X(NOBODY, 0x070100)               \
  X(POST, 0x070100)                 \
  X(CUSTOMREQUEST, 0x070100)        \
  X(POSTFIELDSIZE_LARGE, 0x070b01)  \
  X(COPYPOSTFIELDS, 0x071101)       \
  X(HTTPHEADER, 0x070100)           \
  X(WRITEFUNCTION, 0x070100)        \
  X(WRITEDATA, 0x070907)            \
  X(HEADERFUNCTION, 0x070702)       \
  X(HEADERDATA, 0x070a00)

namespace curl_detail {

struct ListedOption {
  CURLoption option;
  const char* name;
  unsigned int since;
};
inline constexpr ListedOption LISTED_OPTIONS[] = {
#define QUILLMAR_CURL_LISTED(name, since) {CURLOPT_##name, #name, since},
    QUILLMAR_CURL_OPTIONS(QUILLMAR_CURL_LISTED)
#undef QUILLMAR_CURL_LISTED
};

constexpr const char* listed_name(CURLoption option) {
  for (const auto& o : LISTED_OPTIONS)
    if (o.option == option) return o.name;
  return nullptr;
}

// The callback type libcurl calls for a function option; options missing
// here take no callback from us.
template <CURLoption Opt>
struct Callback {
  using type = void;
};
template <>
struct Callback<CURLOPT_WRITEFUNCTION> {
  using type = curl_write_callback;
};
template <>
struct Callback<CURLOPT_HEADERFUNCTION> {
  using type = curl_write_callback;
};
template <>
struct Callback<CURLOPT_SSL_CTX_FUNCTION> {
  using type = curl_ssl_ctx_callback;
};

// Whether libcurl reads a V for option Opt, from the option's number range.
template <CURLoption Opt, class V>
constexpr bool takes() {
  constexpr int kind = static_cast<int>(Opt) / 10000 * 10000;
  if constexpr (kind == CURLOPTTYPE_LONG) {
    return std::is_same_v<V, long>;
  } else if constexpr (kind == CURLOPTTYPE_OFF_T) {
    return std::is_same_v<V, curl_off_t>;
  } else if constexpr (kind == CURLOPTTYPE_OBJECTPOINT) {
    return std::is_null_pointer_v<V> || (std::is_pointer_v<V> && !std::is_function_v<std::remove_pointer_t<V>>);
  } else if constexpr (kind == CURLOPTTYPE_FUNCTIONPOINT) {
    return std::is_same_v<V, typename Callback<Opt>::type>;
  } else if constexpr (kind == CURLOPTTYPE_BLOB) {
    return std::is_same_v<V, curl_blob*>;
  } else {
    return false;
  }
}

// What curl_easy_getinfo writes for Info, from its type bits.
template <CURLINFO Info, class Out>
constexpr bool gives() {
  constexpr int kind = static_cast<int>(Info) & CURLINFO_TYPEMASK;
  if constexpr (kind == CURLINFO_LONG) return std::is_same_v<Out, long>;
  if constexpr (kind == CURLINFO_STRING) return std::is_same_v<Out, char*>;
  if constexpr (kind == CURLINFO_DOUBLE) return std::is_same_v<Out, double>;
  if constexpr (kind == CURLINFO_OFF_T) return std::is_same_v<Out, curl_off_t>;
  return false;
}

}  // namespace curl_detail

// The newest release among the options we set.
inline constexpr unsigned int CURL_MIN_VERSION = [] {
  unsigned int v = 0;
  for (const auto& o : curl_detail::LISTED_OPTIONS) v = o.since > v ? o.since : v;
  return v;
}();

// A V is what libcurl reads for Opt, and Opt is listed.
template <CURLoption Opt, class V>
concept CurlOptionValue = curl_detail::listed_name(Opt)
!= nullptr&& curl_detail::takes<Opt, V>();
// An Out is what curl_easy_getinfo writes for Info.
template <CURLINFO Info, class Out>
concept CurlInfoValue = curl_detail::gives<Info, Out>();

struct CurlLibrary {
#define QUILLMAR_CURL_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
  QUILLMAR_CURL_FUNCTIONS(QUILLMAR_CURL_MEMBER)
  QUILLMAR_CURL_VARIADIC_FUNCTIONS(QUILLMAR_CURL_MEMBER)
#undef QUILLMAR_CURL_MEMBER

  // curl_easy_setopt for a listed option with a value of the type it reads;
  // a refusal names the option and libcurl's reason.
  template <CURLoption Opt, class V>
  requires CurlOptionValue<Opt, V> sys::Result<void> setopt(CURL* easy, V value)
  const {
    CURLcode rc;
    if constexpr (std::is_null_pointer_v<V>) {
      rc = easy_setopt_(easy, Opt, static_cast<void*>(nullptr));
    } else {
      rc = easy_setopt_(easy, Opt, value);
    }
    if (rc == CURLE_OK) return {};
    return sys::fail(sys::ErrorKind::InvalidInput, std::string("cannot set the libcurl option ") +
                                                       curl_detail::listed_name(Opt) + ": " + easy_strerror(rc));
  }

  // curl_easy_getinfo into an `Out` of the type that Info gives.
  template <CURLINFO Info, class Out>
  requires CurlInfoValue<Info, Out> CURLcode getinfo(CURL* easy, Out* out)
  const { return easy_getinfo_(easy, Info, out); }
};

// The shared object libcurl is installed as.
inline constexpr const char* CURL_SONAME = "libcurl.so.4";

// What a loaded libcurl must be: a release with every option we set
// (CURL_MIN_VERSION or later) whose TLS back-end is the OpenSSL of this
// process (`openssl_version`, as OpenSSL_version(OPENSSL_VERSION_STRING)
// gives it), since its TLS contexts are handed to our OpenSSL code.
sys::Result<void> check_curl_build(const curl_version_info_data& info, std::string_view soname,
                                   std::string_view openssl_version);

// Loads `soname`, resolves every function of the table, checks the build
// (check_curl_build, and that its libssl is the one this process uses) and
// runs libcurl's global initialisation. Any failure is an error naming the
// library; nothing is kept loaded then.
sys::Result<CurlLibrary> load_curl_library(const char* soname);

// CURL_SONAME, loaded by the first caller (later callers wait for it) and
// kept for the life of the process; a failure is remembered too.
sys::Result<const CurlLibrary*> curl_library();

// A URL parsed by libcurl's parser (the one the transfers use, so a check
// made on its parts holds for the request).
class CurlUrl {
 public:
  // `flags`: CURLU_* bits for curl_url_set. Errors are the parser's own text,
  // or why the library could not be loaded.
  static sys::Result<CurlUrl> parse(const std::string& text, unsigned int flags);

  // One part's text; absent parts and failures give the parser's error text.
  sys::Result<std::string> part(CURLUPart which) const;

 private:
  struct Free {
    const CurlLibrary* lib;
    void operator()(CURLU* u) const { lib->url_cleanup(u); }
  };
  CurlUrl(const CurlLibrary* lib, CURLU* handle) : lib_(lib), handle_(handle, Free{lib}) {}
  const CurlLibrary* lib_;
  std::unique_ptr<CURLU, Free> handle_;
};

}  // namespace libquillmar::zebs_http::http_client
