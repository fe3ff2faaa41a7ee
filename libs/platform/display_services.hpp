#pragma once
// Display services: the online displays, each display's UUID, its gamma
// transfer tables (read and replaced as three tables of samples, red, green
// and blue), the system's own restore of every display's colour settings, and
// callbacks told of display reconfigurations (a display added, removed or
// given a new mode).
//
// macOS: online_display_count is CGGetOnlineDisplayList(0, NULL, &count);
// online_display_list is CGGetOnlineDisplayList(max, ids, &count);
// create_uuid is CGDisplayCreateUUIDFromDisplayID (null without a UUID), kept
// as its CFUUIDGetUUIDBytes before CFRelease; uuid_string is
// CFUUIDCreateString(kCFAllocatorDefault, CFUUIDCreateFromUUIDBytes(bytes))
// followed by CFStringGetCString(UTF-8) into a buffer of UUID_TEXT_BUFFER_SIZE
// bytes (none when either fails);
// gamma_table_capacity is CGDisplayGammaTableCapacity;
// get_transfer_by_table is CGGetDisplayTransferByTable(display, capacity, red,
// green, blue, &sample_count); set_transfer_by_table is
// CGSetDisplayTransferByTable(display, size, red, green, blue);
// restore_color_sync_settings is CGDisplayRestoreColorSyncSettings;
// register_/remove_reconfiguration_callback are
// CGDisplayRegisterReconfigurationCallback and
// CGDisplayRemoveReconfigurationCallback (their CGError is not looked at). The
// system calls a registered callback on the main thread, once with
// BEGIN_CONFIGURATION before a change and once with the change's flags after.
//
// Linux: a root service has no displays; the list is empty and every display
// call fails.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sys {

// CGDirectDisplayID.
using DisplayId = std::uint32_t;
// CGError: 0 for success.
using DisplayError = std::int32_t;
inline constexpr DisplayError DISPLAY_SUCCESS = 0;
inline constexpr DisplayError DISPLAY_ERROR_FAILURE = 1000;
inline constexpr DisplayError DISPLAY_ERROR_ILLEGAL_ARGUMENT = 1001;
inline constexpr DisplayError DISPLAY_ERROR_NONE_AVAILABLE = 1011;

// CGDisplayChangeSummaryFlags this program looks at.
inline constexpr std::uint32_t DISPLAY_BEGIN_CONFIGURATION = 0x01;
inline constexpr std::uint32_t DISPLAY_SET_MODE = 0x08;
inline constexpr std::uint32_t DISPLAY_ADDED = 0x10;
inline constexpr std::uint32_t DISPLAY_REMOVED = 0x20;

inline constexpr std::size_t UUID_TEXT_BUFFER_SIZE = 128;

using DisplayUuid = std::array<std::uint8_t, 16>;

// The tables as read: `sample_count` samples of each colour (the first ones
// of each vector).
struct GammaTables {
  std::vector<float> red;
  std::vector<float> green;
  std::vector<float> blue;
  std::uint32_t sample_count = 0;
};

using DisplayReconfigurationCallbackFn = void (*)(DisplayId display, std::uint32_t flags, void* user_info);

class DisplayServices {
 public:
  virtual ~DisplayServices() = default;
  virtual std::expected<std::uint32_t, DisplayError> online_display_count() = 0;
  // At most `max` ids, in the system's order.
  virtual std::expected<std::vector<DisplayId>, DisplayError> online_display_list(std::uint32_t max) = 0;
  virtual std::optional<DisplayUuid> create_uuid(DisplayId display) = 0;
  // The standard text form ("68753A44-4D6F-1226-9C60-0050E4C00067").
  virtual std::optional<std::string> uuid_string(const DisplayUuid& uuid) = 0;
  // 0 when the display has no gamma table to set.
  virtual std::uint32_t gamma_table_capacity(DisplayId display) = 0;
  // Reads up to `capacity` samples of each table.
  virtual std::expected<GammaTables, DisplayError> get_transfer_by_table(DisplayId display, std::uint32_t capacity) = 0;
  // The three spans are of one length, the tables' new sample count.
  virtual DisplayError set_transfer_by_table(DisplayId display, std::span<const float> red,
                                             std::span<const float> green, std::span<const float> blue) = 0;
  virtual void restore_color_sync_settings() = 0;
  virtual void register_reconfiguration_callback(DisplayReconfigurationCallbackFn callback, void* user_info) = 0;
  virtual void remove_reconfiguration_callback(DisplayReconfigurationCallbackFn callback, void* user_info) = 0;
};

// The ids of the online displays, asked in two calls (the count, then a list
// of that many).
std::expected<std::vector<DisplayId>, DisplayError> list_online_displays(DisplayServices& services);

// The standard upper-case text form of UUID bytes.
std::string uuid_text(const DisplayUuid& uuid);

// The system's display services, made on first use.
std::shared_ptr<DisplayServices> system_display_services();

}  // namespace sys
