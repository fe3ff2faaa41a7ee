#pragma once
// Entry points of the direct reader that the content-first road builds on.
#include <cstddef>
#include <optional>

#include "src/ipc/data.hpp"
#include "src/ipc/json_cursor.hpp"

namespace libquillmar::ipc {

// One whole message at the cursor, envelope and trailing check included.
json::Result<Data> read_data(json::Cursor& c);
// One whole FS value (envelope, tag and content).
json::Result<FS> read_fs_value(json::Cursor& c);
// The unit variant of Data with this index (one of the twelve).
Data unit_data(std::size_t variant);
// The value of a message whose "c" was left out, when the variant allows it.
std::optional<Data> data_without_content(std::size_t variant);

}  // namespace libquillmar::ipc
