/*
 * Fills the two launchd property-list templates embedded in the program with an application's
 * names and puts them on disk. Each text goes through fill_plist_template, where substitute swaps
 * the stock names and the escaping helpers fit the values to XML and the shell, and ends in
 * write_file_atomically. Both templates are filled before the first write, so a missing or
 * unreadable one leaves the disk untouched.
 */
#include "src/platform/macos/plists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <locale.h>

#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/resources.hpp"

namespace libquillmar::platform::macos {

namespace {

constexpr std::string_view LOG_TARGET = "libquillmar::platform::macos";
constexpr std::string_view STOCK_BUNDLE_ID = "com.fenwold.quillmar";
constexpr std::string_view STOCK_LOWER_NAME = "quillmar";
constexpr std::string_view STOCK_NAME = "Quillmar";
// The application name the executable was built with; the property-list mode
// never reads the custom-client file.
constexpr std::string_view BUILT_IN_APP_NAME = "Quillmar";

// Scans left to right and does not look at inserted text again, so a `to` that contains `from`
// still ends. An empty `from` would match without moving forward, hence the early return.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// One pass over the bytes, so the "&" of an entity just added is not escaped again; the bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

bool shell_safe(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote_if_needed(std::string_view text) {
  if (shell_safe(text)) return std::string(text);
  return "'" + replace_all(std::string(text), "'", "'\\''") + "'";
}

// Unicode lower-casing of a UTF-8 text (simple case mapping).
std::string unicode_lower(std::string_view text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string in = sys::utf8_lossy(text);
  std::string out;
  const char* p = in.data();
  const char* end = p + in.size();
  // Decoded by hand (the input is valid UTF-8 now): mbrtowc would follow the
  // process's global locale.
  while (p < end) {
    unsigned char b0 = static_cast<unsigned char>(*p);
    // The lead byte gives the length and each further byte adds six bits. For É, bytes C3 89, len
    // is 2 and cp goes from 3 to 3 * 64 + 9 = 0xC9. Input cut off inside a character would make
    // the inner loop read past end.
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
    p += len;
    char32_t lower = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8))
                          : (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    // The result's own size picks the encoding, since a lower-case form can need a different
    // number of bytes. 0xE9 (é) gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
  }
  return out;
}

struct Names {
  std::optional<std::string> bundle_identifier;
  std::string lower_name;
  std::string name;
};

// The three replacements in their fixed order; step 2 also rewrites the
// identifier step 1 put in.
std::string substitute(std::string text, const Names& names, bool escape) {
  auto value = [&](const std::string& v) { return escape ? xml_escape(v) : v; };
  // The identifier goes first because the stock one contains the stock lower-case name: replacing
  // "quillmar" earlier would leave nothing to match here. Without an identifier, the next step
  // turns "com.fenwold.quillmar" into "com.fenwold.foo" for an application named Foo.
  if (names.bundle_identifier) text = replace_all(std::move(text), STOCK_BUNDLE_ID, value(*names.bundle_identifier));
  text = replace_all(std::move(text), STOCK_LOWER_NAME, value(names.lower_name));
  return replace_all(std::move(text), STOCK_NAME, value(names.name));
}

}  // namespace

std::optional<std::string_view> embedded_file(std::string_view name) { return resources::find(name); }

std::string fill_plist_template(std::string_view tmpl, std::string_view app_name,
                                std::optional<std::string_view> bundle_identifier) {
  Names names{bundle_identifier ? std::optional<std::string>(std::string(*bundle_identifier)) : std::nullopt,
              unicode_lower(app_name), std::string(app_name)};
  // The shell command after "-c" is filled raw, quoted for the shell, then escaped.
  constexpr std::string_view DASH_C = "<string>-c</string>";
  constexpr std::string_view OPEN = "<string>";
  constexpr std::string_view CLOSE = "</string>";
  // Just the first "-c" string counts; without a string element after it, the whole template gets
  // the plain fill at the end.
  std::size_t dash = tmpl.find(DASH_C);
  if (dash != std::string_view::npos) {
    std::size_t open = tmpl.find(OPEN, dash + DASH_C.size());
    std::size_t close = open == std::string_view::npos ? open : tmpl.find(CLOSE, open + OPEN.size());
    if (close != std::string_view::npos) {
      std::size_t inner = open + OPEN.size();
      // Both tags stay with the outer pieces. With the name "My App", the command
      // /Applications/Quillmar.app/run becomes /Applications/My App.app/run, gets single quotes
      // because of the blank, and those quotes then become XML entities.
      std::string command = substitute(std::string(tmpl.substr(inner, close - inner)), names, false);
      return substitute(std::string(tmpl.substr(0, inner)), names, true) + xml_escape(shell_quote_if_needed(command)) +
             substitute(std::string(tmpl.substr(close)), names, true);
    }
  }
  return substitute(std::string(tmpl), names, true);
}

PlistPaths plist_paths(std::string_view app_name, std::string_view root) {
  std::string name(app_name);
  std::string base(root);
  return {base + "/Library/LaunchDaemons/com.fenwold." + name + "_service.plist",
          base + "/Library/LaunchAgents/com.fenwold." + name + "_server.plist"};
}

sys::Result<void> write_file_atomically(const std::string& path, std::string_view bytes) {
  auto last_error = [] { return std::error_code(errno, std::system_category()); };
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  // O_EXCL refuses a name that already exists, even a symbolic link, so the bytes go into a file
  // this call created.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  std::error_code ec;
  if (fd < 0) {
    ec = last_error();
    // A leftover of an earlier run goes, so the next run succeeds.
    if (ec == std::errc::file_exists) ::unlink(tmp.c_str());
    return sys::fail(sys::Error::from_os(ec));
  }
  // Takes the error as an argument because close and unlink may overwrite errno before it is read.
  auto fail = [&](std::error_code e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sys::fail(sys::Error::from_os(e));
  };
  int rc;
  // The umask may have removed bits from the mode given to open; fchmod is not subject to it.
  do rc = ::fchmod(fd, 0644);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    // Treating a write of no bytes as progress would repeat the loop forever.
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that path does not come to name a file whose contents are still
  // unwritten.
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
  ::close(fd);
  return {};
}

// Each file is replaced on its own: when the agent write fails, the new daemon file stays in
// place.
sys::Result<void> write_plists(std::string_view app_name, std::optional<std::string_view> bundle_identifier,
                               const PlistPaths& paths) {
  auto load = [&](std::string_view name) -> sys::Result<std::string> {
    auto bytes = embedded_file(name);
    if (!bytes) return sys::fail(std::string(name) + " not found in embedded resources");
    if (!sys::is_valid_utf8(*bytes)) return sys::fail("Failed to read " + std::string(name));
    return fill_plist_template(*bytes, app_name, bundle_identifier);
  };
  auto daemon = QM_TRY(load("daemon.plist"));
  auto agent = QM_TRY(load("agent.plist"));
  QM_TRY(write_file_atomically(paths.daemon, daemon));
  QM_TRY(write_file_atomically(paths.agent, agent));
  zeb_common::log::info(LOG_TARGET, "[write-plists] Wrote daemon and agent plists");
  return {};
}

sys::Result<void> write_plists() {
  // Outside an application bundle there is no bundle identifier on this platform.
  return write_plists(BUILT_IN_APP_NAME, std::nullopt, plist_paths(BUILT_IN_APP_NAME));
}

}  // namespace libquillmar::platform::macos
