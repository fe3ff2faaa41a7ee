/*
 * Signs a bundle directory and checks such signatures, using libsodium. Both directions rest on
 * bundle_manifest, which renders the tree as sorted text lines; signing writes a signature of that
 * text into a file inside the bundle, and verification rebuilds the text and compares. The two
 * sides must therefore produce identical bytes for an unchanged tree, and the signature file
 * itself is left out of them. check_same_signer builds on verification to require that a staged
 * bundle carries the same key as the installed one.
 */
#include "libs/platform/code_signature.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "libs/platform/unique_fd.hpp"

namespace sys {
namespace fs = std::filesystem;
namespace {

// Part of the signed bytes: changing this line, or the format of any manifest line, makes existing
// signatures fail to verify.
constexpr std::string_view MANIFEST_HEADER = "quillmar-bundle-manifest 1\n";
// Has no newline of its own, unlike the manifest header; the reader and the writer each add it.
constexpr std::string_view SIGNATURE_HEADER = "quillmar-bundle-signature 1";
// A well-formed file is 239 bytes: 27 of header, 8 + 64 for the signer, 11 + 128 for the signature
// and the final newline. The limit bounds what is allocated before parsing.
constexpr std::size_t MAX_SIGNATURE_FILE = 4096;

// Takes the error number as an argument so that callers can save errno before a cleanup call
// overwrites it.
Error os_error(const fs::path& path, int err) {
  return Error::with_os(std::error_code(err, std::system_category()),
                        fmt::format("{}: {}", path.string(), std::strerror(err)));
}

Error fs_error(const fs::path& path, const std::error_code& ec) {
  return Error::with_os(ec, fmt::format("{}: {}", path.string(), ec.message()));
}

// Lower-case digits, the one form from_hex accepts.
std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

// Requires exactly two digits per byte, which also keeps the indexing in range. Upper case is
// refused, so a value has a single spelling. On failure `out` may be partly written.
bool from_hex(std::string_view text, std::uint8_t* out, std::size_t size) {
  if (text.size() != size * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < size; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// A path as one blank-free, line-free word: every byte outside the printable
// ASCII range, the blank and "%" itself become %XX, so no two paths share a form.
std::string escape_path(std::string_view path) {
  // For example, "a b%" becomes "a%20b%25". A newline in a file name becomes %0A, so a name cannot
  // begin a manifest line of its own. The loop variable is unsigned so that bytes from 0x80 up
  // compare as large, not negative.
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> sha256_of_file(const fs::path& path) {
  // The path may have changed since the caller's lstat: O_NOFOLLOW refuses a symbolic link put in
  // its place, and O_NONBLOCK keeps the open from hanging on a FIFO. The fstat below then judges
  // the opened file itself, not the path.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(os_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::InvalidData, fmt::format("{}: changed while being read", path.string()));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is repeated; treating it as an error would fail a healthy
    // file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error(path, errno));
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(got));
  }
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return to_hex(digest, sizeof digest);
}

std::string sha256_of_text(std::string_view text) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return to_hex(digest, sizeof digest);
}

// Collects the relative paths of every entry below root (not following links).
Result<void> collect(const fs::path& root, const fs::path& rel, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(root / rel, ec);
  if (ec) return fail(fs_error(root / rel, ec));
  // When increment fails, the iterator becomes the end iterator and the loop simply stops. The
  // test of `ec` after the loop is what tells a failed listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fs::path child = rel / it->path().filename();
    out.push_back(child.string());
    struct stat st {};
    // lstat, so a link to a directory is listed as a link and not entered; following it could
    // leave the bundle or loop.
    if (::lstat((root / child).c_str(), &st) != 0) return fail(os_error(root / child, errno));
    if (S_ISDIR(st.st_mode)) {
      QM_TRY(collect(root, child, out));
    }
  }
  if (ec) return fail(fs_error(root / rel, ec));
  return {};
}

struct SignatureFile {
  SignerKey signer{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
};

Result<SignatureFile> read_signature_file(const fs::path& bundle) {
  const fs::path path = bundle / SIGNATURE_FILE;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT)
      return fail(ErrorKind::NotFound, fmt::format("{}: not signed (no signature file)", bundle.string()));
    return fail(os_error(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_SIGNATURE_FILE)) {
    return fail(ErrorKind::InvalidData, fmt::format("{}: not a signature file", path.string()));
  }
  // Sized from fstat and read up to that size. If the file shrinks meanwhile, the text is cut to
  // what arrived and the parser judges it.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error(path, errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  SignatureFile out;
  const std::string expected_head = std::string(SIGNATURE_HEADER) + "\nsigner ";
  // From here `ok` carries the verdict through the steps, each of which runs only while the
  // earlier ones held, and `rest` is the part not yet parsed.
  bool ok = text.starts_with(expected_head);
  std::string_view rest = std::string_view(text).substr(ok ? expected_head.size() : 0);
  ok = ok && rest.size() > 64 && from_hex(rest.substr(0, 64), out.signer.data(), out.signer.size());
  if (ok) rest.remove_prefix(64);
  ok = ok && rest.starts_with("\nsignature ");
  if (ok) rest.remove_prefix(std::string_view("\nsignature ").size());
  // An exact length, so anything after the final newline makes the file malformed.
  ok = ok && rest.size() == 2 * crypto_sign_BYTES + 1 && rest.back() == '\n' &&
       from_hex(rest.substr(0, 2 * crypto_sign_BYTES), out.signature.data(), out.signature.size());
  if (!ok) return fail(ErrorKind::InvalidData, fmt::format("{}: malformed signature file", path.string()));
  return out;
}

}  // namespace

// Gives one line per entry: `d` for a directory, `f` for a file with its execute mark and content
// hash, `l` for a link. An owner-executable bin/app becomes "f x", its digest and "bin/app". The
// root must be a real directory; a link to one is refused.
Result<std::string> bundle_manifest(const fs::path& bundle) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  struct stat root_st {};
  if (::lstat(bundle.c_str(), &root_st) != 0) return fail(os_error(bundle, errno));
  if (!S_ISDIR(root_st.st_mode))
    return fail(ErrorKind::InvalidInput, fmt::format("{}: not a bundle directory", bundle.string()));
  std::vector<std::string> paths;
  QM_TRY(collect(bundle, fs::path(), paths));
  // Directory iteration has no defined order, so without the sort the same tree could give
  // different text and fail verification.
  std::sort(paths.begin(), paths.end());
  std::string manifest(MANIFEST_HEADER);
  for (const auto& rel : paths) {
    // The signature cannot cover the file that holds it. The directory around that file still gets
    // its `d` line.
    if (rel == SIGNATURE_FILE) continue;
    const fs::path full = bundle / rel;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return fail(os_error(full, errno));
    if (S_ISDIR(st.st_mode)) {
      manifest += fmt::format("d {}\n", escape_path(rel));
    } else if (S_ISREG(st.st_mode)) {
      // The line records just the owner's execute bit of the mode, so a set-id bit would not show
      // in the signed text; such files are refused instead.
      if (st.st_mode & (S_ISUID | S_ISGID))
        return fail(ErrorKind::Unsupported, fmt::format("set-id file: {}", full.string()));
      std::string digest = QM_TRY(sha256_of_file(full));
      manifest += fmt::format("f {} {} {}\n", (st.st_mode & S_IXUSR) ? 'x' : '-', digest, escape_path(rel));
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(full, ec);
      if (ec) return fail(fs_error(full, ec));
      // The link's target is hashed as text and never opened, so what it points to is not covered.
      manifest += fmt::format("l {} {}\n", sha256_of_text(target.string()), escape_path(rel));
    } else {
      return fail(ErrorKind::Unsupported, fmt::format("unsupported file type: {}", full.string()));
    }
  }
  return manifest;
}

// The returned key is read from the signature file itself. Success means the content matches that
// key, not that the key is an expected one; callers have to compare it, as check_same_signer does.
Result<SignerKey> verified_signer(const fs::path& bundle) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return fail(os_error(bundle, errno));
  if (!S_ISDIR(st.st_mode))
    return fail(ErrorKind::InvalidInput, fmt::format("{}: not a bundle directory", bundle.string()));
  // Read before the manifest is built, so an unsigned bundle fails with NotFound without hashing
  // its files.
  SignatureFile sig = QM_TRY(read_signature_file(bundle));
  std::string manifest = QM_TRY(bundle_manifest(bundle));
  if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(manifest.data()),
                                  manifest.size(), sig.signer.data()) != 0) {
    return fail(ErrorKind::InvalidData,
                fmt::format("{}: signature does not match the bundle's content", bundle.string()));
  }
  return sig.signer;
}

// The installed bundle is checked first, so when both are invalid the error is InstalledInvalid.
std::expected<void, SignatureError> check_same_signer(const fs::path& staged, const fs::path& installed) {
  auto trusted = verified_signer(installed);
  if (!trusted) return std::unexpected(SignatureError{SignatureError::Kind::InstalledInvalid, trusted.error().message});
  auto signer = verified_signer(staged);
  if (!signer) return std::unexpected(SignatureError{SignatureError::Kind::StagedInvalid, signer.error().message});
  if (sodium_memcmp(signer->data(), trusted->data(), signer->size()) != 0) {
    return std::unexpected(
        SignatureError{SignatureError::Kind::OtherSigner,
                       fmt::format("{} is signed by {}, the installed bundle by {}", staged.string(),
                                   to_hex(signer->data(), signer->size()), to_hex(trusted->data(), trusted->size()))});
  }
  return {};
}

Result<void> sign_bundle(const fs::path& bundle, const std::uint8_t (&seed)[32]) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  const fs::path path = bundle / SIGNATURE_FILE;
  std::error_code ec;
  // Must precede the manifest: a directory created afterwards would add a line at verification
  // that was not signed.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fs_error(path.parent_path(), ec));
  std::string manifest = QM_TRY(bundle_manifest(bundle));

  std::uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t secret_key[crypto_sign_SECRETKEYBYTES];
  std::uint8_t signature[crypto_sign_BYTES];
  // The key pair follows from the seed alone, so signing with the same seed keeps the signer that
  // check_same_signer compares.
  crypto_sign_seed_keypair(public_key, secret_key, seed);
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                       secret_key);
  // Wiped as soon as the signature exists, ahead of the file steps that can return early. The seed
  // remains the caller's to clear.
  sodium_memzero(secret_key, sizeof secret_key);
  const std::string text = fmt::format("{}\nsigner {}\nsignature {}\n", SIGNATURE_HEADER,
                                       to_hex(public_key, sizeof public_key), to_hex(signature, sizeof signature));

  // Replaced through a temporary file, so a reader never sees half a file.
  const fs::path tmp = path.string() + ".tmp." + std::to_string(::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(os_error(tmp, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd.get(), text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it. The value is saved because
      // unlink may change errno.
      int err = w < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return fail(os_error(tmp, err));
    }
    done += static_cast<std::size_t>(w);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(path, err));
  }
  return {};
}

}  // namespace sys
