/*
 * Asks for the count first and passes it on as the list's upper limit, so a display that appears
 * between the two calls can be left out; an error from either call goes back unchanged.
 */
#include "libs/platform/display_services.hpp"

#include <fmt/format.h>

namespace sys {

std::expected<std::vector<DisplayId>, DisplayError> list_online_displays(DisplayServices& services) {
  auto count = services.online_display_count();
  if (!count) return std::unexpected(count.error());
  // No displays is a success with an empty list, and the second call is not made.
  if (*count == 0) return std::vector<DisplayId>{};
  return services.online_display_list(*count);
}

std::string uuid_text(const DisplayUuid& u) {
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", u[0],
      u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

}  // namespace sys
