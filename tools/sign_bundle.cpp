// Signs an application bundle for the update signature check, or makes a
// new signing key.
//
//   sign_bundle keygen KEYFILE        a fresh Ed25519 seed, hex, mode 0600
//   sign_bundle sign BUNDLE KEYFILE   writes the bundle's signature file
//   sign_bundle verify BUNDLE         prints the signer's public key (hex)
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libs/platform/code_signature.hpp"

namespace {

// Wrong arguments exit with 2, while a failed operation exits with 1.
int usage() {
  std::fputs("usage: sign_bundle keygen KEYFILE | sign BUNDLE KEYFILE | verify BUNDLE\n", stderr);
  return 2;
}

int keygen(const char* path) {
  std::uint8_t seed[32];
  randombytes_buf(seed, sizeof seed);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, seed, sizeof seed);
  sodium_memzero(seed, sizeof seed);
  // O_EXCL makes an existing file an error, so a second keygen cannot overwrite a key; the mode
  // applies from creation.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "sign_bundle: %s: %s\n", path, std::strerror(errno));
    sodium_memzero(hex, sizeof hex);
    return 1;
  }
  // The newline replaces the terminator, so the 65 bytes written are 64 digits and a line end, and
  // hex is no longer a C string.
  hex[64] = '\n';
  bool ok = ::write(fd, hex, 65) == 65;
  sodium_memzero(hex, sizeof hex);
  // close comes first in the expression so that it runs even after a failed write, and its own
  // failure counts too.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "sign_bundle: %s: cannot write the key\n", path);
    return 1;
  }
  return 0;
}

bool read_seed(const char* path, std::uint8_t (&seed)[32]) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "sign_bundle: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  char hex[66] = {};
  // Reads at most 65 bytes, just what keygen writes. A failed read becomes length 0 and is
  // rejected below.
  ssize_t got = ::read(fd, hex, sizeof hex - 1);
  ::close(fd);
  std::size_t len = got > 0 ? static_cast<std::size_t>(got) : 0;
  while (len > 0 && (hex[len - 1] == '\n' || hex[len - 1] == '\r')) --len;
  std::size_t bin_len = 0;
  // The length is tested before decoding: 64 digits give 32 bytes, while 63 or 65 are refused.
  bool ok = len == 64 && sodium_hex2bin(seed, sizeof seed, hex, len, nullptr, &bin_len, nullptr) == 0 && bin_len == 32;
  sodium_memzero(hex, sizeof hex);
  if (!ok) std::fprintf(stderr, "sign_bundle: %s: not a key file (64 hex digits)\n", path);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // libsodium returns 1 when already initialised, so only a negative result is a failure. This
  // precedes every other use of the library.
  if (sodium_init() < 0) {
    std::fputs("sign_bundle: libsodium could not be initialised\n", stderr);
    return 1;
  }
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  if (verb == "keygen" && argc == 3) return keygen(argv[2]);
  if (verb == "sign" && argc == 4) {
    std::uint8_t seed[32];
    if (!read_seed(argv[3], seed)) return 1;
    auto r = sys::sign_bundle(argv[2], seed);
    // Wiped before the result is looked at, so both the error and the success path leave no seed
    // behind.
    sodium_memzero(seed, sizeof seed);
    if (!r) {
      std::fprintf(stderr, "sign_bundle: %s\n", r.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (verb == "verify" && argc == 3) {
    auto signer = sys::verified_signer(argv[2]);
    if (!signer) {
      std::fprintf(stderr, "sign_bundle: %s\n", signer.error().text().c_str());
      return 1;
    }
    // Room for a 32-byte key as 64 digits and the terminator.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, signer->data(), signer->size());
    std::printf("%s\n", hex);
    return 0;
  }
  return usage();
}
