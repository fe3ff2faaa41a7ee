/*
 * Flattens a key into one index: enum value, 80 or 81.
 */
#include "libs/inpulo/src/keys.hpp"

namespace inpulo {

std::size_t key_index(const Key& k) noexcept {
  if (const auto* n = std::get_if<NamedKey>(&k)) return static_cast<std::size_t>(*n);
  return k.index() == 1 ? 80 : 81;
}

}  // namespace inpulo
