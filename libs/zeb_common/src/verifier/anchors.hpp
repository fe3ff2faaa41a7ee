#pragma once
// The public root certificates built into the built-in TLS back-end,
// generated at build time from the CA list (cmake/GenerateAnchors.cmake).
#include <span>
#include <string_view>

namespace zeb_common::verifier {

struct TrustAnchor {
  std::string_view name;  // the file name it came from, without extension
  std::string_view pem;   // one PEM certificate
};

extern const std::span<const TrustAnchor> PUBLIC_TRUST_ANCHORS;

}  // namespace zeb_common::verifier
