/*
 * Gives tests a scratch directory whose lifetime follows an object, plus small helpers for whole
 * files, directory listings and unique names that work on paths inside or outside it.
 */
#include "tests/support/temp_dir.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so path_ is copied from
  // the string only after the call.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/quillmar-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) std::abort();
}

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates calls: prefix "app" in process 412 gives
  // "app412x0", then "app412x1".
  return prefix + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

std::set<std::string> entry_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace test_support
