/*
 * Turns the signed preset text into changes on a CustomClientTarget. Control runs from
 * load_custom_client_from, which finds, reads and trims the file, to read_custom_client, which
 * undoes the base64, opens the signature and parses the JSON. Each of these steps must succeed
 * before the first call on the target, so a text that fails one of them leaves it untouched. The
 * two settings objects then go through apply_custom_settings, which picks a map for each member
 * with the tables built from the key arrays below.
 */
#include "src/common/custom_client.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace libquillmar::common {
namespace {

namespace zlog = zeb_common::log;

// The spelling given here is the one stored. "view_only" is entered in the table as "view-only",
// so a file saying "view-only" sets "view_only". The array size must be changed together with the
// list: too small fails to compile, too large leaves empty names that make_table would enter as
// well.
constexpr std::array<std::string_view, 29> DISPLAY_KEYS = {
    "view_only",
    "show_monitors_toolbar",
    "collapse_toolbar",
    "show_remote_cursor",
    "follow_remote_cursor",
    "follow_remote_window",
    "zoom-cursor",
    "show_quality_monitor",
    "disable_audio",
    "enable-file-copy-paste",
    "disable_clipboard",
    "lock_after_session_end",
    "privacy_mode",
    "touch-mode",
    "i444",
    "reverse_mouse_wheel",
    "swap-left-right-mouse",
    "displays_as_individual_windows",
    "use_all_my_displays_for_the_remote_session",
    "view_style",
    "terminal-persistent",
    "scroll_style",
    "edge-scroll-edge-thickness",
    "image_quality",
    "custom_image_quality",
    "custom-fps",
    "codec-preference",
    "sync-init-clipboard",
    "trackpad-speed",
};

// Searched after the display list. "touch-mode" stands in both, so a file's "touch-mode" goes to
// the display map and not to the local one.
constexpr std::array<std::string_view, 49> LOCAL_KEYS = {
    "theme",
    "lang",
    "enable-confirm-closing-tabs",
    "enable-open-new-connections-in-tabs",
    "use-texture-render",
    "allow-d3d-render",
    "sync-ab-with-recent-sessions",
    "sync-ab-tags",
    "filter-ab-by-intersection",
    "remote-menubar-drag-left",
    "remote-menubar-drag-right",
    "hideAbTagsPanel",
    "remoteMenubarState",
    "peer-sorting",
    "peer-tab-index",
    "peer-tab-order",
    "peer-tab-visible",
    "peer-card-ui-type",
    "current-ab-name",
    "disable-floating-window",
    "floating-window-size",
    "floating-window-untouchable",
    "floating-window-transparency",
    "floating-window-svg",
    "keep-screen-on",
    "keep-awake-during-outgoing-sessions",
    "disable-group-panel",
    "disable-discovery-panel",
    "pre-elevate-service",
    "allow-remote-cm-modification",
    "allow-sync-clipboard-between-sessions",
    "enable-check-update",
    "printer-incomming-job-action",
    "allow-printer-auto-print",
    "printer-selected-name",
    "allow-auto-record-outgoing",
    "hide-recording-button",
    "video-save-directory",
    "enable-tcp-punch",
    "enable-udp-punch",
    "enable-ipv6-punch",
    "enable-port-forward-mux",
    "enable-webrtc",
    "relay-fallback-delay",
    "touch-mode",
    "show-virtual-mouse",
    "show-virtual-joystick",
    "allow-ask-for-note",
    USE_CORE_HTTP_CLIENT_KEY,
};

// These names hold no underscore, so each one's lookup form and stored form are the same. Matches
// go to the option map of the layer being applied.
constexpr std::array<std::string_view, 60> SETTINGS_KEYS = {
    "access-mode",
    "enable-keyboard",
    "enable-clipboard",
    "enable-file-transfer",
    "enable-camera",
    "enable-terminal",
    "enable-remote-printer",
    "enable-audio",
    "enable-tunnel",
    "enable-remote-restart",
    "enable-record-session",
    "enable-block-input",
    "enable-privacy-mode",
    "allow-scope-violation-close",
    "allow-scope-violation-alarm",
    "allow-remote-config-modification",
    "allow-numeric-one-time-password",
    "enable-lan-discovery",
    "direct-server",
    "direct-access-port",
    "whitelist",
    "id-whitelist",
    "allow-auto-disconnect",
    "auto-disconnect-timeout",
    "allow-only-conn-window-open",
    "allow-auto-record-incoming",
    "windows-service-video-save-directory",
    "enable-abr",
    "allow-remove-wallpaper",
    "allow-always-software-render",
    "enable-hwcodec",
    "approve-mode",
    "verification-method",
    "temporary-password-length",
    "proxy-url",
    "proxy-username",
    "proxy-password",
    "custom-rendezvous-server",
    "api-server",
    "key",
    "allow-websocket",
    "preset-address-book-name",
    "preset-address-book-tag",
    "preset-address-book-alias",
    "preset-address-book-password",
    "preset-address-book-note",
    "preset-device-username",
    "preset-device-name",
    "preset-note",
    "enable-directx-capture",
    "enable-android-software-encoding-half-scale",
    "enable-trusted-devices",
    "relay-server",
    "ice-servers",
    "disable-udp",
    "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions",
    "allow-auto-update",
    "allow-kcp-congestion-control",
    "allow-webrtc-congestion-control",
};

// Searched last, so a name added here that is also in an earlier list would never reach the
// built-in map through this one.
constexpr std::array<std::string_view, 36> BUILTIN_KEYS = {
    "display-name",
    "avatar",
    "preset-device-group-name",
    "preset-user-name",
    "preset-strategy-name",
    "remove-preset-password-warning",
    "hide-general-settings",
    "hide-security-settings",
    "hide-network-settings",
    "hide-server-settings",
    "hide-proxy-settings",
    "hide-remote-printer-settings",
    "hide-websocket-settings",
    "hide-stop-service",
    "hide-username-on-card",
    "hide-help-cards",
    "default-connect-password",
    "hide-tray",
    "one-way-clipboard-redirection",
    "allow-logon-screen-password",
    "allow-deep-link-password",
    "allow-deep-link-server-settings",
    "one-way-file-transfer",
    "allow-https-21114",
    "allow-hostname-as-id",
    "register-device",
    "hide-powered-by-me",
    "main-window-always-on-top",
    "file-transfer-max-files",
    "disable-change-permanent-password",
    "disable-change-id",
    "disable-unlock-pin",
    "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window",
    "hide-elevate-button-in-accept-window",
    "allow-command-line-settings-when-settings-disabled",
};

std::string replace_all(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// If two listed names differ only in '_' and '-', emplace keeps the first and drops the second.
template <std::size_t N>
KeyTable make_table(const std::array<std::string_view, N>& names) {
  KeyTable table;
  for (auto name : names) table.emplace(replace_all(name, '_', '-'), std::string(name));
  return table;
}

// A usable single file and directory name component.
bool is_safe_app_name(std::string_view name) {
  // "." and ".." would name existing directories, a '/' would lead into another one, and a NUL
  // byte would cut the name short wherever it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Standard base64 with required, canonical padding; nothing else accepted.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Three bytes for each full group of four characters, plus three spare for an incomplete group:
  // 8 characters get room for 9 bytes. The real length is set after decoding.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // The null ignore list means that no character is skipped, so even a line break inside the text
  // ends the decoding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Because an end pointer is passed, libsodium reports success when it stops early. "AAAA!" would
  // decode to three bytes with the end at '!', so only a stop at the very end of the text counts.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// Gives the whole content or nothing: a read error drops what was gathered so far. An empty file
// is a success with an empty string.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

const KeyLists& custom_key_lists() {
  // Built on first use and never freed, so the returned reference stays valid even while static
  // objects are destroyed at exit.
  static const KeyLists* lists = new KeyLists{make_table(DISPLAY_KEYS), make_table(LOCAL_KEYS),
                                              make_table(SETTINGS_KEYS), make_table(BUILTIN_KEYS)};
  return *lists;
}

// The key is looked up exactly as the file spells it, while the tables hold dash forms.
// "view-only" therefore sets only "view_only" in the display map, but "view_only" matches no table
// and is written to all four maps in both forms. Later members overwrite earlier ones, and '-'
// sorts before '_', so with both present the value of "view_only" stays in the display map.
void apply_custom_settings(const nlohmann::json& value, const KeyLists& lists, LayerMaps maps) {
  if (!value.is_object()) return;
  // nlohmann's object is a std::map over std::string: ascending byte order.
  for (const auto& [key, member] : value.items()) {
    // Numbers, booleans and nested values are passed over without a log line; a switch has to be
    // written as a text.
    if (!member.is_string()) continue;
    const std::string& text = member.get_ref<const std::string&>();
    if (auto it = lists.display.find(key); it != lists.display.end()) {
      maps.display[it->second] = text;
    } else if (auto it = lists.local.find(key); it != lists.local.end()) {
      maps.local[it->second] = text;
    } else if (auto it = lists.settings.find(key); it != lists.settings.end()) {
      maps.options[it->second] = text;
    } else if (auto it = lists.builtin.find(key); it != lists.builtin.end()) {
      maps.builtin[it->second] = text;
    } else {
      // Both forms are fully converted: "foo_bar-baz" is stored as "foo-bar-baz" and
      // "foo_bar_baz", and the mixed spelling itself is not kept.
      std::string dash = replace_all(key, '_', '-');
      std::string underscore = replace_all(dash, '-', '_');
      for (SettingsMap* map : {&maps.display, &maps.local, &maps.options, &maps.builtin}) {
        (*map)[underscore] = text;
        (*map)[dash] = text;
      }
    }
  }
}

void read_custom_client(std::string_view text, std::string_view public_key_base64, CustomClientTarget& target) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    zlog::error(LOG_TARGET, "Failed to dec custom client config");
    return;
  }
  auto blob = decode_base64(text);
  if (!blob) {
    zlog::error(LOG_TARGET, "Failed to decode custom client config");
    return;
  }
  auto key = decode_base64(public_key_base64);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    zlog::error(LOG_TARGET, "Failed to parse public key of custom client");
    return;
  }
  // Must come before the subtraction below, which would wrap round to a huge size for a blob
  // shorter than a signature.
  if (blob->size() < crypto_sign_BYTES) {
    zlog::error(LOG_TARGET, "Failed to dec custom client config");
    return;
  }
  // The blob is the 64-byte signature followed by the message, so a blob of 100 bytes leaves 36
  // for the JSON.
  std::vector<unsigned char> payload(blob->size() - crypto_sign_BYTES);
  unsigned long long payload_len = 0;
  if (crypto_sign_open(payload.data(), &payload_len, blob->data(), blob->size(), key->data()) != 0) {
    zlog::error(LOG_TARGET, "Failed to dec custom client config");
    return;
  }
  payload.resize(payload_len);

  // The JSON reader would skip a byte-order mark; the format has none.
  static constexpr unsigned char BOM[] = {0xEF, 0xBB, 0xBF};
  bool has_bom = payload.size() >= 3 && std::equal(BOM, BOM + 3, payload.begin());
  nlohmann::json parsed;
  // With exceptions switched off, malformed JSON gives a discarded value. That is no object, so it
  // ends in the same error branch as a valid array or number.
  if (!has_bom) parsed = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (has_bom || !parsed.is_object()) {
    zlog::error(LOG_TARGET, "Failed to parse custom client config");
    return;
  }

  if (auto it = parsed.find("app-name"); it != parsed.end()) {
    if (it->is_string()) {
      std::string name = it->get<std::string>();
      // It names files, directories and sockets: it must be one path component.
      if (is_safe_app_name(name))
        target.set_app_name(std::move(name));
      else
        zlog::error(LOG_TARGET, "Refused app-name of custom client config: not usable as a file name");
    }
    // Erased even when the name was refused or is no text; otherwise a refused name would still be
    // passed on by the last loop as a custom setting.
    parsed.erase(it);
  }
  const KeyLists& lists = custom_key_lists();
  int layer = 0;
  // The position in this list is the layer number, 0 for default and 1 for override, so the order
  // must not change.
  for (const char* member : {"default-settings", "override-settings"}) {
    if (auto it = parsed.find(member); it != parsed.end()) {
      // The lambda holds references to locals and to the member erased on the next line, so
      // with_layer has to run it before returning and must not keep it.
      target.with_layer(layer, [&](LayerMaps maps) { apply_custom_settings(*it, lists, maps); });
      parsed.erase(it);
    }
    // Counts on even when the member is absent, so a file with only "override-settings" still
    // writes to layer 1.
    ++layer;
  }
  // What is left are the members not handled above; only the texts among them are passed on.
  for (auto& [name, value] : parsed.items())
    if (value.is_string()) target.set_custom_setting(name, value.get<std::string>());
}

void load_custom_client_from(const std::filesystem::path& executable, std::string_view public_key_base64,
                             CustomClientTarget& target) {
  // A bare file name has no directory to start from, so nothing is loaded.
  if (executable.empty() || !executable.has_parent_path()) return;
  std::filesystem::path path = executable.parent_path() / "../Resources" / "custom.txt";
  std::error_code ec;
  // With the error code overload, a path that cannot be examined also gives false and is treated
  // like a missing file.
  if (!std::filesystem::exists(path, ec)) return;
  auto content = read_whole_file(path);
  // The check comes before trimming because trim_unicode_space relies on valid UTF-8.
  if (!content || !sys::is_valid_utf8(*content)) {
    zlog::error(LOG_TARGET, "Failed to read custom client config");
    return;
  }
  // decode_base64 accepts no white space, so a final line break in the file would make it fail
  // without this trim. The view points into content, which lives until the call is over.
  read_custom_client(trim_unicode_space(*content), public_key_base64, target);
}

// Returns a view into the caller's text, which must outlive it. Text made up only of white space
// gives an empty view.
std::string_view trim_unicode_space(std::string_view text) noexcept {
  auto is_space = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Decodes the (valid) code point starting at i and its length.
  auto decode = [&](std::size_t i, std::size_t& len) -> char32_t {
    unsigned char c = byte(i);
    if (c < 0x80) return len = 1, c;
    len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // A sequence cut off by the end of the text reads as U+FFFD, which is not a space, so trimming
    // stops there instead of reading past the end.
    if (i + len > text.size()) return len = 1, 0xFFFD;
    // The mask keeps the payload bits of the lead byte. For E3 80 80 the length is 3 and the mask
    // 0x0F, leaving 3; two shifts by six bits then give U+3000.
    char32_t cp = c & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    return cp;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_space(decode(begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walking backwards, the last byte may be a continuation byte (10xxxxxx), so the start is
    // moved back to the lead byte before decoding.
    std::size_t start = end - 1;
    while (start > begin && (byte(start) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    // The decoded character must also end exactly at end; if it does not, the bytes are kept.
    if (!is_space(decode(start, len)) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace libquillmar::common
