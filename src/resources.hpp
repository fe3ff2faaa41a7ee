#pragma once
// Files of resources/ compiled into the executable (templates, installer
// scripts); the table is generated at build time.
#include <optional>
#include <span>
#include <string_view>

namespace libquillmar::resources {

struct Resource {
  std::string_view name;   // file name in resources/
  std::string_view bytes;  // exact file content
};

std::span<const Resource> all();
std::optional<std::string_view> find(std::string_view name);

}  // namespace libquillmar::resources
