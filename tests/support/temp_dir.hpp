#pragma once
// A fresh directory under $TMPDIR (or /tmp) removed with everything in it when
// the object goes away. Tests never touch real system paths.
#include <filesystem>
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
// A name unique to this process and call, for application names and sockets.
std::string unique_name(const std::string& prefix);

}  // namespace test_support
