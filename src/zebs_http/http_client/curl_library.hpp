// libcurl, loaded on first use instead of at start-up. The service makes HTTP
// requests only inside an update cycle, while linking libcurl maps its whole
// dependency tree at every start (directory and Kerberos clients, a second TLS
// library that initialises itself when loaded): about 4 MiB of resident
// memory in a service that otherwise idles in well under 7 MiB.
//
// Callers use the functions through the table; <curl/curl.h> still gives the
// types and constants. The table is filled once per process, never unloaded.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>

#include "libs/platform/error.hpp"

namespace libquillmar::zebs_http::http_client {

struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The shared object libcurl is installed as.
inline constexpr const char* CURL_SONAME = "libcurl.so.4";

// Loads `soname`, resolves every function of the table and runs libcurl's
// global initialisation. A library that cannot be loaded or lacks a function
// is an error naming it; nothing is kept loaded then.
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
