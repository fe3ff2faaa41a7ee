#pragma once
// Reads a TOML file with Debian's own Python (tomllib) and hands back its
// content as JSON in document order: an independent check of our emitter.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace test_support {

inline bool python_tomllib_available() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import tomllib' >/dev/null 2>&1") == 0;
}

// The parsed document, or nothing when Python rejects the file.
inline std::optional<nlohmann::ordered_json> python_toml_as_json(const std::filesystem::path& file) {
  std::string command =
      "/usr/bin/python3 -c 'import json, sys, tomllib\n"
      "with open(sys.argv[1], \"rb\") as f:\n"
      "    print(json.dumps(tomllib.load(f)))' '" +
      file.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return nlohmann::ordered_json::parse(out, nullptr, false);
}

}  // namespace test_support
