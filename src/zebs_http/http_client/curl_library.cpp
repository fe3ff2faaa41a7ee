#include "src/zebs_http/http_client/curl_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace libquillmar::zebs_http::http_client {
namespace {

template <class Fn>
bool resolve(void* handle, const char* name, Fn& out, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (!sym) {
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

sys::Result<CurlLibrary> load_curl_library(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return sys::fail(std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
  }
  CurlLibrary lib{};
  std::string missing;
  decltype(&::curl_global_init) global_init = nullptr;
  bool ok = resolve(handle, "curl_global_init", global_init, missing);
  ok &= resolve(handle, "curl_easy_init", lib.easy_init, missing);
  ok &= resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  ok &= resolve(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  ok &= resolve(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  ok &= resolve(handle, "curl_easy_perform", lib.easy_perform, missing);
  ok &= resolve(handle, "curl_easy_pause", lib.easy_pause, missing);
  ok &= resolve(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  ok &= resolve(handle, "curl_slist_append", lib.slist_append, missing);
  ok &= resolve(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  ok &= resolve(handle, "curl_multi_init", lib.multi_init, missing);
  ok &= resolve(handle, "curl_multi_add_handle", lib.multi_add_handle, missing);
  ok &= resolve(handle, "curl_multi_remove_handle", lib.multi_remove_handle, missing);
  ok &= resolve(handle, "curl_multi_perform", lib.multi_perform, missing);
  ok &= resolve(handle, "curl_multi_poll", lib.multi_poll, missing);
  ok &= resolve(handle, "curl_multi_info_read", lib.multi_info_read, missing);
  ok &= resolve(handle, "curl_multi_cleanup", lib.multi_cleanup, missing);
  ok &= resolve(handle, "curl_url", lib.url, missing);
  ok &= resolve(handle, "curl_url_cleanup", lib.url_cleanup, missing);
  ok &= resolve(handle, "curl_url_set", lib.url_set, missing);
  ok &= resolve(handle, "curl_url_get", lib.url_get, missing);
  ok &= resolve(handle, "curl_url_strerror", lib.url_strerror, missing);
  ok &= resolve(handle, "curl_free", lib.free, missing);
  if (!ok) {
    ::dlclose(handle);
    return sys::fail(std::string(soname) + " lacks " + missing);
  }
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // Nothing else of the library was used: it may go again.
    std::string why = std::string(soname) + ": global initialisation failed: " + lib.easy_strerror(rc);
    ::dlclose(handle);
    return sys::fail(std::move(why));
  }
  return lib;
}

sys::Result<const CurlLibrary*> curl_library() {
  // Built under the initialisation lock of a function-local static: libcurl's
  // global initialisation must not run twice or concurrently.
  static const auto* loaded = new sys::Result<CurlLibrary>(load_curl_library(CURL_SONAME));
  if (!*loaded) return sys::fail(loaded->error());
  return &**loaded;
}

sys::Result<CurlUrl> CurlUrl::parse(const std::string& text, unsigned int flags) {
  auto lib = QM_TRY(curl_library());
  CURLU* handle = lib->url();
  if (!handle) return sys::fail(std::string(lib->url_strerror(CURLUE_OUT_OF_MEMORY)));
  CurlUrl out(lib, handle);
  if (CURLUcode rc = lib->url_set(handle, CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
    return sys::fail(std::string(lib->url_strerror(rc)));
  return out;
}

sys::Result<std::string> CurlUrl::part(CURLUPart which) const {
  char* raw = nullptr;
  if (CURLUcode rc = lib_->url_get(handle_.get(), which, &raw, 0); rc != CURLUE_OK)
    return sys::fail(std::string(lib_->url_strerror(rc)));
  std::string out = raw ? raw : "";
  lib_->free(raw);
  return out;
}

}  // namespace libquillmar::zebs_http::http_client
