// The include check that every build runs (tools/check_includes.py): a file
// may reach only headers of its own target, of the targets it links, and of
// what those hand on through PUBLIC links; third-party headers alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/process_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using test_support::TempDir;

const std::string CHECKER = QUILLMAR_SOURCE_DIR "/tools/check_includes.py";
const std::string BUILD_MANIFEST = QUILLMAR_BINARY_DIR "/include_check/manifest.json";

// The status is 0 for a pass, the checker's own code for a failure, and -1 when it could not be
// run.
struct Outcome {
  int status = -1;
  std::string report;  // standard error: one line per violation
};

Outcome run_checker(const std::string& manifest_path) {
  sys::RealProcessRunner runner;
  auto done = runner.run({"/usr/bin/python3", {CHECKER, manifest_path}, std::nullopt});
  // The runner's error text takes the place of the report, so a test that prints the report on
  // failure shows why the checker never ran.
  if (!done) return {-1, done.error().message};
  return {done->status.success() ? 0 : done->status.code, done->stderr_bytes};
}

// Stores the manifest inside the test's directory and checks that copy. The tree being checked is
// the one named by the manifest's "source_dir", which need not be this directory.
Outcome check(const TempDir& dir, const json& manifest) {
  test_support::write_file(dir / "manifest.json", manifest.dump(2));
  return run_checker((dir / "manifest.json").string());
}

json target(std::vector<std::string> files, std::vector<std::string> pub = {}, std::vector<std::string> priv = {}) {
  // nlohmann::json builds an object here because every inner list is a pair that starts with a
  // string; the vectors become arrays, empty ones included.
  return {{"files", files}, {"public", pub}, {"private", priv}};
}

// A small repository of three layers: base <- mid <- top, mid linking base
// PRIVATE or PUBLIC, and a target beside them.
json layered(const TempDir& dir, const std::string& mid_link_kind) {
  json m;
  m["source_dir"] = dir.path().string();
  m["generated_dir"] = (dir / "generated").string();
  // Maps header names to the libraries that provide them: the table below expects <fmt/format.h>
  // to be attributed to fmt::fmt through the "fmt/" entry. No target here links either library.
  m["third_party"] = {{"fmt/", {"fmt::fmt"}}, {"sodium.h", {"PkgConfig::SODIUM"}}};
  m["targets"]["base"] = target({"base/base.hpp", "base/base.cpp"});
  // The same files either way; only the list that holds base changes. Any string other than
  // "PUBLIC" gives the private form.
  m["targets"]["mid"] = mid_link_kind == "PUBLIC" ? target({"mid/mid.hpp", "mid/mid.cpp"}, {"base"})
                                                  : target({"mid/mid.hpp", "mid/mid.cpp"}, {}, {"base"});
  m["targets"]["top"] = target({"top/top.cpp"}, {}, {"mid"});
  // Neither links nor is linked by another target, so an include of its header from any layer
  // crosses no link.
  m["targets"]["side"] = target({"side/side.hpp"});
  return m;
}

// The contents fit the links of the PUBLIC form. mid.hpp includes base.hpp, so top.cpp reaches
// base without linking it directly, which is what makes the kind of mid's link matter.
void write_layers(const TempDir& dir) {
  test_support::write_file(dir / "base/base.hpp", "#pragma once\n#include <string>\n");
  test_support::write_file(dir / "base/base.cpp", "#include \"base/base.hpp\"\n");
  test_support::write_file(dir / "mid/mid.hpp", "#pragma once\n#include \"base/base.hpp\"\n");
  test_support::write_file(dir / "mid/mid.cpp", "#include \"mid/mid.hpp\"\n");
  test_support::write_file(dir / "top/top.cpp", "#include \"mid/mid.hpp\"\n");
  test_support::write_file(dir / "side/side.hpp", "#pragma once\n");
}

// The baseline for the table below: the unmodified tree passes with an empty report, so a failure
// there comes from what the row changes.
TEST(IncludeCheck, LayersThatIncludeOnlyWhatTheyLinkPass) {
  TempDir dir;
  write_layers(dir);
  Outcome o = check(dir, layered(dir, "PUBLIC"));
  EXPECT_EQ(o.status, 0) << o.report;
  EXPECT_EQ(o.report, "");
}

TEST(IncludeCheck, EachWayAroundTheLinksFails) {
  // One change to the passing tree: the file to overwrite, its new content, the kind of mid's link
  // and the report expected after the common prefix. The private-link row writes top.cpp with the
  // content it already has, so only the link kind differs.
  struct Row {
    const char* name;
    const char* file;
    const char* content;
    const char* mid_link;
    const char* expected;
  };
  const Row rows[] = {
      {"upward include", "base/base.cpp", "#include \"mid/mid.hpp\"\n", "PUBLIC",
       "base/base.cpp: includes mid/mid.hpp of mid, which base does not link"},
      {"sideways include", "mid/mid.cpp", "#include \"side/side.hpp\"\n", "PUBLIC",
       "mid/mid.cpp: includes side/side.hpp of side, which mid does not link"},
      {"private link handed on by a header", "top/top.cpp", "#include \"mid/mid.hpp\"\n", "PRIVATE",
       "mid/mid.hpp: includes base/base.hpp of base, which top does not link (via top/top.cpp -> mid/mid.hpp); "
       "if mid links it, make that link PUBLIC"},
      {"third-party header without its library", "mid/mid.cpp", "#include <fmt/format.h>\n", "PUBLIC",
       "mid/mid.cpp: includes <fmt/format.h> of fmt::fmt, which mid does not link"},
      {"header that no target lists", "top/top.cpp", "#include \"top/stray.hpp\"\n", "PUBLIC",
       "top/top.cpp: includes top/stray.hpp, which no target lists"},
      {"include that is not in the repository", "top/top.cpp", "#include \"nowhere/gone.hpp\"\n", "PUBLIC",
       "top/top.cpp: includes \"nowhere/gone.hpp\", which is not in the repository"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that a file overwritten by one row does not reach the next.
    TempDir dir;
    write_layers(dir);
    // Exists on disk but in no target's list, which separates the "no target lists" case from the
    // "not in the repository" case.
    test_support::write_file(dir / "top/stray.hpp", "#pragma once\n");
    // Must come after write_layers, which would otherwise put the passing content back.
    test_support::write_file(dir / row.file, row.content);
    Outcome o = check(dir, layered(dir, row.mid_link));
    EXPECT_EQ(o.status, 1);
    // A substring search, so the report may hold further lines; the status above must still be
    // exactly 1.
    EXPECT_NE(o.report.find(std::string("include layering: ") + row.expected), std::string::npos) << o.report;
  }
}

// The build's own manifest: the tree as it stands passes, and one upward
// include added to the updater (the installation step above it) fails.
TEST(IncludeCheck, AnUpwardIncludeInTheTreeFailsTheBuild) {
  std::string text = test_support::read_file(BUILD_MANIFEST);
  // read_file returns an empty string for a missing file, so this stops with a clear message
  // before json::parse would throw on it.
  ASSERT_FALSE(text.empty()) << "no manifest at " << BUILD_MANIFEST;
  json manifest = json::parse(text);
  // Checked unmodified first, so that the failure further down can be put down to the added file.
  Outcome as_built = run_checker(BUILD_MANIFEST);
  EXPECT_EQ(as_built.status, 0) << as_built.report;

  TempDir dir;
  const std::string upward = (dir / "upward.cpp").string();
  test_support::write_file(upward, "#include \"src/platform/macos/install_update.hpp\"\n");
  // Changes only the copy in memory, which check() writes to the temporary directory; the build's
  // own manifest stays as it is. The added path is absolute, and the report is expected to name it
  // in that form.
  manifest["targets"]["quillmar_updater"]["files"].push_back(upward);
  Outcome o = check(dir, manifest);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.report.find(upward + ": includes src/platform/macos/install_update.hpp of quillmar_platform_macos, "
                                   "which quillmar_updater does not link"),
            std::string::npos)
      << o.report;
}

}  // namespace
