/*
 * Loads libcurl at run time, fills a table of function pointers and accepts the library only if
 * its version and TLS backend fit this process. curl_library does this once and gives its callers
 * the same table or the same error, and CurlUrl parses URLs through that table. An accepted
 * library is not unloaded here, because the pointers lead into it.
 */
#include "src/zebs_http/http_client/curl_library.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <utility>

namespace libquillmar::zebs_http::http_client {
namespace {

// One byte each for minor and patch, the major number above them: 0x080500 becomes "8.5.0".
std::string version_text(unsigned int v) {
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

}  // namespace

sys::Result<void> check_curl_build(const curl_version_info_data& info, std::string_view soname,
                                   std::string_view openssl_version) {
  const std::string name(soname);
  if (info.version_num < CURL_MIN_VERSION) {
    return sys::fail(sys::ErrorKind::Unsupported, name + " is libcurl " + version_text(info.version_num) +
                                                      ", older than " + version_text(CURL_MIN_VERSION) +
                                                      ", which every option set here needs");
  }
  const std::string_view tls = info.ssl_version ? std::string_view(info.ssl_version) : std::string_view();
  if (!(info.features & CURL_VERSION_SSL) || !tls.starts_with("OpenSSL/")) {
    return sys::fail(
        sys::ErrorKind::Unsupported,
        name + " uses the TLS library " + (tls.empty() ? std::string("(none)") : std::string(tls)) + ", not OpenSSL");
  }
  // The prefix test above guarantees the eight characters skipped here. "OpenSSL/3.0.13" leaves
  // "3.0.13", which must match exactly, so a process running 3.0.14 refuses it.
  if (tls.substr(8) != openssl_version) {
    return sys::fail(sys::ErrorKind::Unsupported, name + " uses " + std::string(tls) + ", not this process's OpenSSL " +
                                                      std::string(openssl_version));
  }
  return {};
}

sys::Result<CurlLibrary> load_curl_library(const char* soname) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols out of the global lookup used for the libssl comparison below.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return sys::fail(sys::ErrorKind::NotFound,
                     std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
  }
  // The reason is taken as an own string, so text that lives inside the library, such as that of
  // easy_strerror, is copied before dlclose unmaps it.
  auto fail = [&](std::string why) {
    ::dlclose(handle);
    return sys::fail(sys::ErrorKind::Unsupported, std::move(why));
  };
  CurlLibrary lib;
#define QUILLMAR_CURL_RESOLVE(member, symbol)                 \
  if (void* sym = ::dlsym(handle, #symbol)) {                 \
    lib.member = reinterpret_cast<decltype(lib.member)>(sym); \
  } else {                                                    \
    return fail(std::string(soname) + " lacks " #symbol);     \
  }
  // Each listed function is looked up in turn, and the first one missing leaves load_curl_library
  // through fail, so a returned table has no gaps.
  QUILLMAR_CURL_FUNCTIONS(QUILLMAR_CURL_RESOLVE)
  QUILLMAR_CURL_VARIADIC_FUNCTIONS(QUILLMAR_CURL_RESOLVE)
#undef QUILLMAR_CURL_RESOLVE

  const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
  if (!info) return fail(std::string(soname) + " gives no version information");
  if (auto build = check_curl_build(*info, soname, OpenSSL_version(OPENSSL_VERSION_STRING)); !build) {
    return fail(build.error().message);
  }
  // Its TLS contexts must come from the libssl that our code links, not from
  // another copy of the same release.
  void* theirs = ::dlsym(handle, "SSL_CTX_new");
  // A lookup through the handle also searches the library's dependencies, so equal addresses mean
  // both sides reach the same loaded libssl.
  void* ours = ::dlsym(RTLD_DEFAULT, "SSL_CTX_new");
  if (!theirs || theirs != ours) return fail(std::string(soname) + " does not use this process's libssl");

  if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // Nothing else of the library was used: it may go again.
    return fail(std::string(soname) + ": global initialisation failed: " + lib.easy_strerror(rc));
  }
  return lib;
}

// A failed load is remembered too and not retried until the process restarts. The result is never
// deleted, so threads still running at exit can keep using the table.
sys::Result<const CurlLibrary*> curl_library() {
  // Built under the initialisation lock of a function-local static: libcurl's
  // global initialisation must not run twice or concurrently.
  static const auto* loaded = new sys::Result<CurlLibrary>(load_curl_library(CURL_SONAME));
  if (!*loaded) return sys::fail(loaded->error());
  return &**loaded;
}

sys::Result<CurlUrl> CurlUrl::parse(const std::string& text, unsigned int flags) {
  const CurlLibrary* lib = QM_TRY(curl_library());
  CURLU* handle = lib->url();
  if (!handle) return sys::fail(sys::ErrorKind::OutOfMemory, lib->url_strerror(CURLUE_OUT_OF_MEMORY));
  // Ownership passes to the wrapper before url_set, so a rejected URL does not leak the handle.
  CurlUrl out(lib, handle);
  if (CURLUcode rc = lib->url_set(handle, CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
    return sys::fail(sys::ErrorKind::InvalidInput, lib->url_strerror(rc));
  return out;
}

sys::Result<std::string> CurlUrl::part(CURLUPart which) const {
  char* raw = nullptr;
  if (CURLUcode rc = lib_->url_get(handle_.get(), which, &raw, 0); rc != CURLUE_OK)
    return sys::fail(sys::ErrorKind::NotFound, lib_->url_strerror(rc));
  std::string out = raw ? raw : "";
  // The text was allocated by libcurl and has to go back through its own free function, after the
  // copy is made.
  lib_->free(raw);
  return out;
}

}  // namespace libquillmar::zebs_http::http_client
