/*
 * Finds who owns the console by running ls on its path and picking one column out of the text.
 * console_owner starts the tool and hands the raw bytes to parse_console_owner, which makes them
 * valid UTF-8, goes line by line and lets fields split each line. A tool that could not be run and
 * a listing without a usable line give the same empty string, so callers cannot tell the two
 * apart.
 */
#include "src/platform/macos/console_owner.hpp"

#include "libs/platform/utf8.hpp"

namespace libquillmar::platform::macos {

namespace {

// Length of the Unicode white-space character at text[i], or 0.
std::size_t white_space_length(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // substr stops at the end of the text, so a sequence cut off there compares unequal instead of
  // reading past it.
  auto starts = [&](std::string_view seq) { return text.substr(i, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  // U+2000 to U+200A
  if (i + 2 < text.size() && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      static_cast<unsigned char>(text[i + 2]) >= 0x80 && static_cast<unsigned char>(text[i + 2]) <= 0x8A)
    return 3;
  return 0;
}

// Runs of white space yield no empty fields. The results are views into `line` and die with its
// buffer.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t ws = white_space_length(line, i);
    if (ws > 0) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      // Stepping by single bytes is enough: a UTF-8 continuation byte matches neither the ASCII
      // tests nor the lead byte of a sequence.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

}  // namespace

std::string parse_console_owner(std::string_view ls_output) {
  // `rest`, `line` and the fields all point into this string, so the result has to be copied out
  // before it goes.
  std::string text = sys::utf8_lossy(ls_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields(line);
    // Shorter lines are passed over. "crw------- 1 501 0" splits into four fields and gives "501".
    if (f.size() >= 3) return std::string(f[2]);
  }
  return {};
}

std::string console_owner(std::string_view option, ::sys::ProcessRunner& runner, std::string_view console_path) {
  auto out = runner.run({LS_PROGRAM, {std::string(option), std::string(console_path)}, std::nullopt});
  if (!out) return {};
  return parse_console_owner(out->stdout_bytes);
}

std::string console_owner(std::string_view option) { return console_owner(option, ::sys::real_process_runner()); }

}  // namespace libquillmar::platform::macos
