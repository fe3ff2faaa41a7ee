// The bundle signature stand-in: one row per way a staged bundle can differ
// from what its signer signed, the signing tool run as a program, and an
// independent check of the format with python3's nacl.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "libs/platform/code_signature.hpp"
#include "libs/platform/process_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using sys::SignatureError;
using test_support::read_file;
using test_support::write_file;

namespace {

// A 32-byte key seed with the same value in each byte, so a test signs with the same key on every
// run and two fill values stand for two signers.
struct Seed {
  std::uint8_t bytes[32];
  explicit Seed(std::uint8_t fill) { std::fill(std::begin(bytes), std::end(bytes), fill); }
};

// The tree holds the kinds of entry the manifest tells apart: plain files, executables, a symbolic
// link and directories, one of them empty. The file name with a space, a percent sign and a
// newline exercises the escaping. In the Python checker below it becomes odd%20name%20%25%0A.txt,
// so a name can't break a manifest line in two.
void make_bundle(const fs::path& app) {
  write_file(app / "Contents/Info.plist", "<plist>1.5.1</plist>");
  write_file(app / "Contents/MacOS/service", "service binary");
  write_file(app / "Contents/MacOS/Quillmar", "app binary");
  write_file(app / "Contents/Resources/odd name %\n.txt", "resource");
  // No file path implies this directory, so it is signed only if directories get entries of their
  // own.
  fs::create_directories(app / "Contents/Resources/empty");
  write_file(app / "Contents/Frameworks/Foo.framework/Versions/A/Foo", "lib");
  // The link text is relative to the link's own directory, so "A" resolves to Versions/A.
  fs::create_directory_symlink("A", app / "Contents/Frameworks/Foo.framework/Versions/Current");
  ::chmod((app / "Contents/MacOS/service").c_str(), 0755);
  ::chmod((app / "Contents/MacOS/Quillmar").c_str(), 0755);
}

// ASSERT_TRUE returns from this helper only. After a failed signing the caller still runs on, with
// the failure recorded.
void sign(const fs::path& app, const Seed& seed) {
  auto r = sys::sign_bundle(app, seed.bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

struct SignatureRow {
  const char* name;
  // Runs after both bundles have been signed, so whatever it changes is a change the signature did
  // not cover, unless it signs again itself.
  std::function<void(const fs::path& staged, const fs::path& installed)> arrange;
  std::optional<SignatureError::Kind> kind;  // none: accepted
  const char* message_part;                  // found in the error message
};

const Seed KEY_A(0x11), KEY_B(0x22);

// Rows are independent, as the test builds a fresh pair of bundles for each. Rows that touch the
// staged bundle expect StagedInvalid or OtherSigner, and rows that touch the installed one expect
// InstalledInvalid, so the error also tells which side failed.
const SignatureRow ROWS[] = {
    {"valid", [](const fs::path&, const fs::path&) {}, std::nullopt, ""},
    {"owner and write bits changed after signing",
     [](const fs::path& s, const fs::path&) {
       // Giving the file to another owner needs root. Neither mode change touches the owner's
       // execute bit of the file, and a directory is recorded by its path alone, so the manifest
       // stays the same and the row is accepted.
       ASSERT_EQ(::chown((s / "Contents/Info.plist").c_str(), 501, 20), 0);
       ASSERT_EQ(::chmod((s / "Contents/Info.plist").c_str(), 0600), 0);
       ASSERT_EQ(::chmod((s / "Contents/Resources").c_str(), 0700), 0);
     },
     std::nullopt, ""},
    {"unsigned", [](const fs::path& s, const fs::path&) { fs::remove(s / sys::SIGNATURE_FILE); },
     SignatureError::Kind::StagedInvalid, "not signed"},
    {"tampered file",
     [](const fs::path& s, const fs::path&) { write_file(s / "Contents/MacOS/service", "service binary!"); },
     SignatureError::Kind::StagedInvalid, "does not match"},
    {"added file", [](const fs::path& s, const fs::path&) { write_file(s / "Contents/MacOS/extra", ""); },
     SignatureError::Kind::StagedInvalid, "does not match"},
    {"added empty directory", [](const fs::path& s, const fs::path&) { fs::create_directory(s / "Contents/Plugins"); },
     SignatureError::Kind::StagedInvalid, "does not match"},
    {"removed file", [](const fs::path& s, const fs::path&) { fs::remove(s / "Contents/Resources/odd name %\n.txt"); },
     SignatureError::Kind::StagedInvalid, "does not match"},
    {"executable bit added",
     [](const fs::path& s, const fs::path&) { ASSERT_EQ(::chmod((s / "Contents/Info.plist").c_str(), 0744), 0); },
     SignatureError::Kind::StagedInvalid, "does not match"},
    {"link retargeted",
     [](const fs::path& s, const fs::path&) {
       // The old link has to go first, since creating a link over an existing path fails. The
       // manifest hashes the link's text and not what it points to, so it doesn't matter that
       // Versions/B does not exist.
       const fs::path l = s / "Contents/Frameworks/Foo.framework/Versions/Current";
       fs::remove(l);
       fs::create_directory_symlink("B", l);
     },
     SignatureError::Kind::StagedInvalid, "does not match"},
    {"file replaced by a link to the same content",
     [](const fs::path& s, const fs::path&) {
       // Reading Quillmar still gives "app binary", but its entry turns from a file into a link,
       // and copy adds an entry.
       write_file(s / "Contents/MacOS/copy", "app binary");
       fs::remove(s / "Contents/MacOS/Quillmar");
       fs::create_symlink("copy", s / "Contents/MacOS/Quillmar");
     },
     SignatureError::Kind::StagedInvalid, "does not match"},
    {"other signer", [](const fs::path& s, const fs::path&) { sign(s, KEY_B); }, SignatureError::Kind::OtherSigner,
     "signed by"},
    {"set-id file signed anyway",
     [](const fs::path& s, const fs::path&) { ASSERT_EQ(::chmod((s / "Contents/MacOS/service").c_str(), 04755), 0); },
     SignatureError::Kind::StagedInvalid, "set-id file"},
    {"malformed signature file",
     [](const fs::path& s, const fs::path&) { write_file(s / sys::SIGNATURE_FILE, "quillmar-bundle-signature 1\n"); },
     SignatureError::Kind::StagedInvalid, "malformed signature file"},
    {"signature file is a link to a valid one",
     [](const fs::path& s, const fs::path&) {
       // The link lies one level below Contents, so "../sig" leads to the moved, still valid
       // signature. The expected text is the system's ELOOP message: the signature file is refused
       // for being a link, before its content counts.
       fs::rename(s / sys::SIGNATURE_FILE, s / "Contents/sig");
       fs::create_symlink("../sig", s / sys::SIGNATURE_FILE);
     },
     SignatureError::Kind::StagedInvalid, "Too many levels of symbolic links"},
    {"installed bundle unsigned", [](const fs::path&, const fs::path& i) { fs::remove(i / sys::SIGNATURE_FILE); },
     SignatureError::Kind::InstalledInvalid, "not signed"},
    {"installed bundle tampered",
     [](const fs::path&, const fs::path& i) { write_file(i / "Contents/MacOS/service", "patched"); },
     SignatureError::Kind::InstalledInvalid, "does not match"},
    {"installed bundle missing", [](const fs::path&, const fs::path& i) { fs::remove_all(i); },
     SignatureError::Kind::InstalledInvalid, "No such file or directory"},
};

class SignatureCheck : public ::testing::TestWithParam<SignatureRow> {};

// Both bundles start out signed with KEY_A but with different Info.plist contents. The "valid" row
// thus shows that an update needs the same signer, not the same files.
TEST_P(SignatureCheck, Row) {
  const auto& row = GetParam();
  test_support::TempDir tmp;
  const fs::path installed = tmp / "Applications/Quillmar.app";
  const fs::path staged = tmp / "stage/Quillmar.app";
  make_bundle(installed);
  write_file(installed / "Contents/Info.plist", "<plist>1.5.0</plist>");  // an older release
  // Signing must follow the rewrite of Info.plist, or the installed bundle would count as tampered
  // in every row.
  sign(installed, KEY_A);
  make_bundle(staged);
  sign(staged, KEY_A);
  row.arrange(staged, installed);
  auto result = sys::check_same_signer(staged, installed);
  if (!row.kind) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return;
  }
  ASSERT_FALSE(result.has_value());
  // Compared as integers so that a failure prints readable numbers.
  EXPECT_EQ(static_cast<int>(result.error().kind), static_cast<int>(*row.kind)) << result.error().message;
  EXPECT_NE(result.error().message.find(row.message_part), std::string::npos) << result.error().message;
}

// Test names may hold only letters, digits and underscores, so "set-id file signed anyway" becomes
// set_id_file_signed_anyway. Names must also stay unique after this replacement. The cast is
// needed because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Rows, SignatureCheck, ::testing::ValuesIn(ROWS), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

TEST(SignatureManifest, FifoCannotBeSigned) {
  test_support::TempDir tmp;
  make_bundle(tmp / "A.app");
  ASSERT_EQ(::mkfifo((tmp / "A.app/Contents/pipe").c_str(), 0644), 0);
  auto r = sys::sign_bundle(tmp / "A.app", KEY_A.bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("unsupported file type"), std::string::npos) << r.error().message;
  // A refused signing must not leave a signature file behind.
  EXPECT_FALSE(fs::exists(tmp / "A.app" / sys::SIGNATURE_FILE));
}

// The tool as a program: keygen, sign, verify; then python3's nacl rebuilds
// the manifest on its own and checks the signature, so the format is not
// merely self-consistent.
TEST(SignBundleTool, SignsWhatAnIndependentVerifierAccepts) {
  test_support::TempDir tmp;
  const fs::path app = tmp / "Quillmar.app";
  make_bundle(app);
  sys::RealProcessRunner runner;
  const std::string key = (tmp / "signing.key").string();
  // Each run has two outcomes to check: the result says whether the program could be run, and the
  // status whether it succeeded.
  auto gen = runner.run({SIGN_BUNDLE_TOOL, {"keygen", key}, std::nullopt});
  ASSERT_TRUE(gen.has_value()) << gen.error().message;
  ASSERT_TRUE(gen->status.success()) << gen->stderr_bytes;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same path again: the second keygen has to fail, and the first key is used for the signing
  // below.
  auto again = runner.run({SIGN_BUNDLE_TOOL, {"keygen", key}, std::nullopt});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->status.success()) << "keygen must never overwrite a key";

  auto signed_ = runner.run({SIGN_BUNDLE_TOOL, {"sign", app.string(), key}, std::nullopt});
  ASSERT_TRUE(signed_.has_value());
  ASSERT_TRUE(signed_->status.success()) << signed_->stderr_bytes;
  auto verified = runner.run({SIGN_BUNDLE_TOOL, {"verify", app.string()}, std::nullopt});
  ASSERT_TRUE(verified.has_value());
  ASSERT_TRUE(verified->status.success()) << verified->stderr_bytes;
  auto signer = sys::verified_signer(app);
  ASSERT_TRUE(signer.has_value()) << signer.error().message;
  // Two hex digits for each of the 32 key bytes plus the terminating NUL: 2 * 32 + 1 = 65.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, signer->data(), signer->size());
  EXPECT_EQ(verified->stdout_bytes, std::string(hex) + "\n");

  // Paths are handled as bytes, so sorting goes by raw byte value. os.walk lists links to
  // directories without entering them, and lstat keeps them links. The signature file is left out
  // because it can't cover itself, while its directory still gets a "d" line. A change to the
  // manifest format has to be made here too.
  const char* checker = R"PY(
import hashlib, os, stat, sys
import nacl.signing
root = sys.argv[1].encode()
sigrel = b"Contents/_CodeSignature/bundle-signature"
def esc(p):
    return "".join(chr(c) if 0x20 < c < 0x7f and c != 0x25 else "%%%02X" % c for c in p)
entries = []
for d, dirs, files in os.walk(root):
    for n in dirs + files:
        entries.append(os.path.relpath(os.path.join(d, n), root))
lines = ["quillmar-bundle-manifest 1"]
for rel in sorted(entries):
    if rel == sigrel:
        continue
    full = os.path.join(root, rel)
    st = os.lstat(full)
    if stat.S_ISDIR(st.st_mode):
        lines.append("d " + esc(rel))
    elif stat.S_ISLNK(st.st_mode):
        lines.append("l %s %s" % (hashlib.sha256(os.readlink(full)).hexdigest(), esc(rel)))
    else:
        with open(full, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        lines.append("f %s %s %s" % ("x" if st.st_mode & 0o100 else "-", digest, esc(rel)))
manifest = ("\n".join(lines) + "\n").encode()
with open(os.path.join(root, sigrel)) as f:
    head, signer, signature = f.read().splitlines()
assert head == "quillmar-bundle-signature 1"
key = nacl.signing.VerifyKey(bytes.fromhex(signer.split()[1]))
key.verify(manifest, bytes.fromhex(signature.split()[1]))
print("ok")
)PY";
  // With -I Python ignores its environment variables, the user's packages and the current
  // directory, so only system-wide modules are used.
  auto py = runner.run({"/usr/bin/python3", {"-I", "-c", checker, app.string()}, std::nullopt});
  ASSERT_TRUE(py.has_value()) << py.error().message;
  if (py->stderr_bytes.find("No module named 'nacl'") != std::string::npos) GTEST_SKIP() << "python3-nacl missing";
  EXPECT_EQ(py->stdout_bytes, "ok\n") << py->stderr_bytes;

  // The checker must also refuse what we refuse.
  write_file(app / "Contents/MacOS/service", "patched");
  // The first run has shown that nacl is present, so a failing exit here comes from the changed
  // file.
  auto refused = runner.run({"/usr/bin/python3", {"-I", "-c", checker, app.string()}, std::nullopt});
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->status.success());
}

}  // namespace
