/*
 * Tests the text rules that decide which download addresses the updater accepts and how a release
 * page address becomes a download address. UrlAllowlist checks a whole URL against a host given at
 * construction, is_single_path_component decides whether a text can serve as one file name, and
 * rewrite_release_url and last_path_part work on slash-separated segments. The tables consist
 * mostly of near misses, each differing from a valid input in one respect.
 */
#include "src/updater/url_allowlist.hpp"

#include <gtest/gtest.h>

using libquillmar::updater::is_single_path_component;
using libquillmar::updater::last_path_part;
using libquillmar::updater::rewrite_release_url;
using libquillmar::updater::UrlAllowlist;

namespace {
// Must stay above BASE: within one source file these strings are initialised in order of
// definition, and BASE is built from this one.
const std::string H = "code.example.net";
// Supplies four of the six path segments a valid URL has; the tag and the file name follow. It
// ends in a slash, so BASE + "/q.dmg" yields an empty tag and BASE + "q.dmg" is one segment short.
const std::string BASE = "https://" + H + "/quillmar/quillmar/releases/download/";
}  // namespace

// The match is on exact text, without normalising. An upper-case host or an explicit port 443
// would reach the same server, yet both are refused. Escapes cannot hide a special name either:
// %2e is a dot, so "%2e%2e" is refused just like "..", and so are encoded slashes, backslashes and
// NUL.
TEST(UrlAllowlist, TableOfUrls) {
  UrlAllowlist allow(H);
  struct Case {
    std::string url;
    bool accepted;
    // Printed with the URL on failure, since many rows differ by a single character.
    const char* why;
  } cases[] = {
      {BASE + "1.5.1/quillmar-1.5.1-aarch64.dmg", true, "the release image"},
      {BASE + "v2.0-rc1/quillmar-v2.0-rc1-aarch64.dmg", true, "a tag with letters and dashes"},
      {BASE + "1.5.1/.hidden", true, "a dot file is an ordinary component"},
      {"http://" + H + "/quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "scheme http"},
      {"HTTPS://" + H + "/quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "scheme in upper case"},
      {"https://other.example.net/quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "another host"},
      {"https://CODE.example.net/quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "host in upper case"},
      {"https://" + H + "./quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "trailing dot"},
      {"https://" + H + ":443/quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "port 443"},
      {"https://" + H + ":8443/quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "another port"},
      {"https://user@" + H + "/quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "user name"},
      {"https://user:pw@" + H + "/quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "user and password"},
      {"https://" + H + "@evil.example.net/quillmar/quillmar/releases/download/1.5.1/q.dmg", false,
       "host as user info"},
      {BASE + "1.5.1/q.dmg?", false, "empty query"},
      {BASE + "1.5.1/q.dmg?a=1", false, "query"},
      {BASE + "1.5.1/q.dmg#", false, "empty fragment"},
      {BASE + "1.5.1/q.dmg#top", false, "fragment"},
      {BASE + "1.5.1/q.dmg/", false, "seventh, empty segment"},
      {BASE + "1.5.1/q.dmg/more", false, "seventh segment"},
      {BASE + "q.dmg", false, "missing segment"},
      {BASE + "/q.dmg", false, "empty tag"},
      {"https://" + H + "//quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "empty first segment"},
      {"https://" + H + "/quillmar/quillmar/releases/tag/1.5.1/q.dmg", false, "release page, not download"},
      {"https://" + H + "/Quillmar/quillmar/releases/download/1.5.1/q.dmg", false, "segment case"},
      {BASE + "1.5.1/..", false, "file name .."},
      {BASE + "1.5.1/.", false, "file name ."},
      {BASE + "1.5.1/%2e%2e", false, "file name %2e%2e"},
      {BASE + "1.5.1/%2E.", false, "file name %2E."},
      {BASE + "1.5.1/.%2e", false, "file name .%2e"},
      {BASE + "1.5.1/%2e", false, "file name %2e"},
      {BASE + "../q.dmg", false, "tag .."},
      {BASE + "./q.dmg", false, "tag ."},
      {BASE + "%2e%2e/q.dmg", false, "tag %2e%2e"},
      {BASE + "1.5.1/a%2fb.dmg", false, "encoded slash in the file name"},
      {BASE + "1.5.1/a%5cb.dmg", false, "encoded backslash in the file name"},
      {BASE + "1.5.1/a%00.dmg", false, "encoded NUL"},
      {BASE + "1.5.1/a%zz.dmg", false, "malformed escape"},
      {BASE + "1.5.1\\q.dmg", false, "backslash as separator"},
      {BASE + "1.5.1/..\\q.dmg", false, "backslash in the file name"},
      {BASE + "1.5.1/a:b.dmg", false, "colon in the file name"},
      {BASE + "1.5.1/a b.dmg", false, "space"},
      {BASE + "1.5.1/q.dmg\n", false, "control byte"},
      {" " + BASE + "1.5.1/q.dmg", false, "leading space"},
      {"", false, "empty text"},
  };
  for (const auto& c : cases) EXPECT_EQ(allow.accepts(c.url), c.accepted) << c.why << ": " << c.url;
}

TEST(UrlAllowlist, HostIsTheInjectedOneAndEmptyHostAcceptsNothing) {
  EXPECT_FALSE(UrlAllowlist("other.example.net").accepts(BASE + "1.5.1/q.dmg"));
  EXPECT_TRUE(UrlAllowlist("other.example.net")
                  .accepts("https://other.example.net/quillmar/quillmar/releases/download/1.5.1/q.dmg"));
  EXPECT_FALSE(UrlAllowlist("").accepts("https:///quillmar/quillmar/releases/download/1.5.1/q.dmg"));
}

// Only "." and ".." are special; "..." and ".hidden" are ordinary names. Backslash and colon are
// refused along with the slash, so "C:x" fails as well.
TEST(IsSinglePathComponent, Table) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"quillmar-1.5.1-aarch64.dmg", true},
      {"a", true},
      {"...", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"C:x", false},
      {"x/", false},
  };
  // The brackets keep the empty text visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(is_single_path_component(c.text), c.expected) << "[" << c.text << "]";
}

// A segment is replaced only if it is exactly "tag". The word inside "tagged.example.net",
// "vintage-tag" or "x?tag=tag" stays, an address that already says "download" comes back
// unchanged, and no scheme is needed: "tag/1.0" becomes "download/1.0".
TEST(RewriteReleaseUrl, OnlyThePathSegmentTagChanges) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://code.example.net/quillmar/quillmar/releases/tag/1.5.1",
       "https://code.example.net/quillmar/quillmar/releases/download/1.5.1"},
      {"https://tagged.example.net/quillmar/quillmar/releases/tag/vintage-tag",
       "https://tagged.example.net/quillmar/quillmar/releases/download/vintage-tag"},
      {"https://code.example.net/quillmar/quillmar/releases/download/1.5.1",
       "https://code.example.net/quillmar/quillmar/releases/download/1.5.1"},
      {"https://code.example.net/tag/x?tag=tag", "https://code.example.net/download/x?tag=tag"},
      {"https://code.example.net", "https://code.example.net"},
      {"tag/1.0", "download/1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_release_url(c.in), c.out) << c.in;
  // The result is whatever follows the last slash, or the whole text if there is none. A trailing
  // slash gives an empty string, which is_single_path_component refuses.
  EXPECT_EQ(last_path_part("https://h/a/b/1.5.1"), "1.5.1");
  EXPECT_EQ(last_path_part("1.5.1"), "1.5.1");
  EXPECT_EQ(last_path_part("https://h/a/"), "");
}
