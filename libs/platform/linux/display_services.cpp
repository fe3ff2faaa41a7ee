/*
 * Implements the display interface for a system that reports no displays. The count and the list
 * succeed with zero and an empty vector, while reading or setting gamma tables fails with an
 * illegal argument error. Only uuid_string does real work, formatting the UUID it is given. The
 * callback methods do nothing, so nothing registered here is called.
 */
#include "libs/platform/display_services.hpp"

namespace sys {

namespace {

class LinuxDisplayServices final : public DisplayServices {
 public:
  std::expected<std::uint32_t, DisplayError> online_display_count() override { return 0; }
  std::expected<std::vector<DisplayId>, DisplayError> online_display_list(std::uint32_t) override {
    return std::vector<DisplayId>{};
  }
  std::optional<DisplayUuid> create_uuid(DisplayId) override { return std::nullopt; }
  std::optional<std::string> uuid_string(const DisplayUuid& uuid) override { return uuid_text(uuid); }
  std::uint32_t gamma_table_capacity(DisplayId) override { return 0; }
  std::expected<GammaTables, DisplayError> get_transfer_by_table(DisplayId, std::uint32_t) override {
    return std::unexpected(DISPLAY_ERROR_ILLEGAL_ARGUMENT);
  }
  DisplayError set_transfer_by_table(DisplayId, std::span<const float>, std::span<const float>,
                                     std::span<const float>) override {
    return DISPLAY_ERROR_ILLEGAL_ARGUMENT;
  }
  void restore_color_sync_settings() override {}
  void register_reconfiguration_callback(DisplayReconfigurationCallbackFn, void*) override {}
  void remove_reconfiguration_callback(DisplayReconfigurationCallbackFn, void*) override {}
};

}  // namespace

std::shared_ptr<DisplayServices> system_display_services() {
  // Held by a pointer that is never deleted, so it stays usable while other statics are destroyed
  // at exit.
  static auto* services = new std::shared_ptr<DisplayServices>(std::make_shared<LinuxDisplayServices>());
  return *services;
}

}  // namespace sys
