#pragma once
// Which URLs a release image may be downloaded from: exactly
// https://<code host>/quillmar/quillmar/releases/download/<tag>/<file>.
#include <string>
#include <string_view>

namespace libquillmar::updater {

// True for a non-empty text without "/", "\" or ":" that is one ordinary
// file-name component ("." and ".." are not).
bool is_single_path_component(std::string_view text);

class UrlAllowlist {
 public:
  explicit UrlAllowlist(std::string code_host);
  bool accepts(std::string_view url) const;
  const std::string& code_host() const { return host_; }

 private:
  std::string host_;
};

// The allowlist over the built-in code host.
bool check_update_url_allowlist(std::string_view url);

// The release page URL turned into its download URL: the path segment "tag"
// becomes "download"; nothing else changes.
std::string rewrite_release_url(std::string_view release_url);

// The part after the last "/" (the whole text when there is none).
std::string_view last_path_part(std::string_view text);

}  // namespace libquillmar::updater
