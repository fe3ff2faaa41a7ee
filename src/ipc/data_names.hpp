#pragma once
// Names of the schema for code that shows them (log lines), derived from the
// descriptions like every other list of names.
#include "src/ipc/data.hpp"

namespace libquillmar::ipc {

// The 82 key names in index order, "Layout" and "Raw" last.
inline constexpr const auto& kKeyNames = schema::variant_names<Key>;

}  // namespace libquillmar::ipc
