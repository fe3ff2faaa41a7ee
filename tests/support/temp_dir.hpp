#pragma once
// A fresh directory under $TMPDIR (or /tmp) removed with everything in it when
// the object goes away. Tests never touch real system paths.
#include <filesystem>
#include <set>
#include <string>

namespace test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file (creating parents); aborts the test binary on failure.
void write_file(const std::filesystem::path& path, const std::string& content);
// The names of a directory's entries.
std::set<std::string> entry_names(const std::filesystem::path& dir);
// A name unique to this process and call, for application names and sockets.
std::string unique_name(const std::string& prefix);

}  // namespace test_support
