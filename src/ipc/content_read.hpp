#pragma once
// The tree road's entry: the content of a union's variant read from the
// ContentTree buffered when its "c" came before its "t" (content_read.cpp).
// Errors are unpositioned; the direct road gives them the envelope's
// position when it gives up.
#include <cstddef>

#include "src/ipc/content_tree.hpp"
#include "src/ipc/json_cursor.hpp"

namespace libquillmar::ipc {

// Room reserved ahead for a list read from a tree: its element count, capped.
inline constexpr std::size_t kReserveByteList = 1048576;  // plain byte strings
inline constexpr std::size_t kReserveByteBuffer = 4096;   // shared-buffer byte strings
inline constexpr std::size_t kReserveList = 32768;        // lists of other values

// The hook of the direct road: the content of variant `variant` of union U,
// read from the tree buffered before the tag. Fields of lenient records that
// fell back to their empty value are added to `defaulted`.
// Instantiated in content_read.cpp for every union of the schema.
template <class U>
json::Result<U> content_read_alternative(std::size_t variant, const ContentNode& content, std::size_t& defaulted);

}  // namespace libquillmar::ipc
