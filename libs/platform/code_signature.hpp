#pragma once
// Code signatures of application bundles: an update may only replace the
// installed bundle with one made by the same signer.
//
// What callers expect: `check_same_signer(staged, installed)` succeeds only
// when the staged bundle carries a valid signature over its whole content
// and that signature was made by the signer the installed bundle names. The
// installed bundle must itself carry a valid signature; without one no
// update is ever accepted.
//
// The Linux stand-in: a signature file inside the bundle
// (SIGNATURE_FILE) holds the signer's Ed25519 public key and a detached
// signature over the bundle's manifest. The manifest lists every entry below
// the bundle root except the signature file: its relative path, its type
// (directory, file, link), for files the executable bit and the SHA-256 of
// the content, for links the SHA-256 of the target text. The rest of the
// mode is left out on purpose: the update transaction changes owners and
// write bits after the swap, and the installed bundle must still name its
// signer then. Set-id files, FIFOs, sockets and devices cannot be signed or
// verified.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "libs/platform/error.hpp"

namespace sys {

// Relative to the bundle root.
inline constexpr char SIGNATURE_FILE[] = "Contents/_CodeSignature/bundle-signature";

using SignerKey = std::array<std::uint8_t, 32>;  // Ed25519 public key

struct SignatureError {
  enum class Kind {
    InstalledInvalid,  // the installed bundle names no signer
    StagedInvalid,     // the staged bundle's signature is missing or does not verify
    OtherSigner,       // valid, but made by someone else
  };
  Kind kind;
  std::string message;  // what was wrong, with the path concerned
};

std::expected<void, SignatureError> check_same_signer(const std::filesystem::path& staged,
                                                      const std::filesystem::path& installed);

// ---- the stand-in's pieces, for the signing tool and the tests ----

// The manifest text of a bundle (sorted by path bytes, one line per entry).
Result<std::string> bundle_manifest(const std::filesystem::path& bundle);

// Verifies the bundle's own signature file against its manifest and returns
// the signer it names.
Result<SignerKey> verified_signer(const std::filesystem::path& bundle);

// Writes (or replaces) the signature file, signed with the 32-byte Ed25519
// seed. The seed is not kept.
Result<void> sign_bundle(const std::filesystem::path& bundle, const std::uint8_t (&seed)[32]);

}  // namespace sys
