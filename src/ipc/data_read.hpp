#pragma once
// The direct reader's entry point, for callers that hold the cursor.
#include "src/ipc/data.hpp"
#include "src/ipc/json_cursor.hpp"

namespace libquillmar::ipc {

// One whole message at the cursor, envelope and trailing check included.
json::Result<Data> read_data(json::Cursor& c, ReadReport& report);
json::Result<Data> read_data(json::Cursor& c);

}  // namespace libquillmar::ipc
