#pragma once
// Name tables and matchers of the IPC message schema, shared by both reading
// roads (tag first and content first). Matchers compare whole names, byte for
// byte (after escapes are resolved), length first; they allocate nothing.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "src/ipc/json_cursor.hpp"

namespace libquillmar::ipc {

using NameList = std::span<const std::string_view>;

extern const std::array<std::string_view, 60> kDataVariantNames;
extern const std::array<std::string_view, 18> kFsVariantNames;
extern const std::array<std::string_view, 82> kKeyNames;
extern const std::array<std::string_view, 9> kMouseButtonNames;
extern const std::array<std::string_view, 2> kSwitchSidesUuidModeNames;
extern const std::array<std::string_view, 2> kJobResultNames;
extern const std::array<std::string_view, 5> kDataKeyboardNames;
extern const std::array<std::string_view, 1> kDataKeyboardResponseNames;
extern const std::array<std::string_view, 8> kDataMouseNames;
extern const std::array<std::string_view, 1> kDataControlNames;
extern const std::array<std::string_view, 11> kDataPortableServiceNames;
extern const std::array<std::string_view, 3> kPrivacyModeStateNames;
extern const std::array<std::string_view, 3> kCustomEventNames;

// Field names in declaration order.
extern const std::array<std::string_view, 19> kLoginFields;
extern const std::array<std::string_view, 7> kConfigFields;
extern const std::array<std::string_view, 7> kConfig2Fields;
extern const std::array<std::string_view, 3> kSocks5ServerFields;
extern const std::array<std::string_view, 5> kCursorFields;
extern const std::array<std::string_view, 4> kResolutionFields;
extern const std::array<std::string_view, 1> kChatMessageFields;
extern const std::array<std::string_view, 2> kSwitchPermissionFields;
extern const std::array<std::string_view, 5> kReadJobInitResultFields;
extern const std::array<std::string_view, 4> kFileBlockFromCMFields;  // the block is never carried
extern const std::array<std::string_view, 3> kFileReadDoneFields;
extern const std::array<std::string_view, 4> kFileReadErrorFields;
extern const std::array<std::string_view, 6> kFileDigestFromCMFields;
extern const std::array<std::string_view, 4> kAllFilesResultFields;
// The fields of each FS variant (SendConfirm has none).
NameList fs_fields(std::size_t variant);

// The index of `name` in `names`, or names.size() when it is none of them.
std::size_t match_name(NameList names, std::string_view name) noexcept;

// Variant matchers: index, or the unknown-variant error.
json::Result<std::size_t> data_variant_from_name(std::string_view name);
json::Result<std::size_t> fs_variant_from_name(std::string_view name);
json::Result<std::size_t> key_from_name(std::string_view name);
json::Result<std::size_t> mouse_button_from_name(std::string_view name);
json::Result<std::size_t> data_keyboard_variant_from_name(std::string_view name);
json::Result<std::size_t> data_mouse_variant_from_name(std::string_view name);
json::Result<std::size_t> data_portable_service_variant_from_name(std::string_view name);

// Field matchers: index in declaration order, or the field count when the
// name selects no field.
std::size_t login_field_from_name(std::string_view name) noexcept;  // 0..18, 19 for others
std::size_t login_field_from_bytes(std::span<const unsigned char> name) noexcept;
std::size_t config_field_id(std::string_view name) noexcept;   // 0..6, 7 for others
std::size_t config2_field_id(std::string_view name) noexcept;  // 0..6, 7 for others
// FileDigestFromCM: id, file_num, last_modified, file_size, is_resume, conn_id.
std::size_t file_record_field_id_a(std::string_view name) noexcept;
// ReadJobInitResult: id, file_num, include_hidden, conn_id, result.
std::size_t file_record_field_id_b(std::string_view name) noexcept;
// The field of FS variant `variant` that `name` selects, or its field count.
std::size_t fs_field_id(std::size_t variant, std::string_view name) noexcept;

}  // namespace libquillmar::ipc
