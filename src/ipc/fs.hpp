#pragma once
// The file-job union carried by the IPC message variant FS: listing,
// creating and removing directories and files, block writes, digest checks
// before a resume, renames and reads. Variants in their fixed order; the
// variant index is the place in FS.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace libquillmar::ipc {

using Bytes = std::vector<std::uint8_t>;

namespace fs_job {

struct ReadEmptyDirs {
  std::string dir;
  bool include_hidden = false;
  friend bool operator==(const ReadEmptyDirs&, const ReadEmptyDirs&) = default;
};
struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  friend bool operator==(const ReadDir&, const ReadDir&) = default;
};
struct RemoveDir {
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  friend bool operator==(const RemoveDir&, const RemoveDir&) = default;
};
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  friend bool operator==(const RemoveFile&, const RemoveFile&) = default;
};
struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  friend bool operator==(const CreateDir&, const CreateDir&) = default;
};
struct NewWrite {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size
  bool overwrite_detection = false;
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const NewWrite&, const NewWrite&) = default;
};
struct CancelWrite {
  std::int32_t id = 0;
  friend bool operator==(const CancelWrite&, const CancelWrite&) = default;
};
struct WriteBlock {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;
  bool compressed = false;
  friend bool operator==(const WriteBlock&, const WriteBlock&) = default;
};
struct WriteDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  friend bool operator==(const WriteDone&, const WriteDone&) = default;
};
struct WriteError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};
struct WriteOffset {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint32_t offset_blk = 0;
  friend bool operator==(const WriteOffset&, const WriteOffset&) = default;
};
struct CheckDigest {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  friend bool operator==(const CheckDigest&, const CheckDigest&) = default;
};
struct SendConfirm {
  Bytes value;
  friend bool operator==(const SendConfirm&, const SendConfirm&) = default;
};
struct Rename {
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct ReadFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool overwrite_detection = false;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};
struct CancelRead {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const CancelRead&, const CancelRead&) = default;
};
struct SendConfirmForRead {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool skip = false;
  std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const SendConfirmForRead&, const SendConfirmForRead&) = default;
};
struct ReadAllFiles {
  std::string path;
  std::int32_t id = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  friend bool operator==(const ReadAllFiles&, const ReadAllFiles&) = default;
};

}  // namespace fs_job

using FS =
    std::variant<fs_job::ReadEmptyDirs, fs_job::ReadDir, fs_job::RemoveDir, fs_job::RemoveFile, fs_job::CreateDir,
                 fs_job::NewWrite, fs_job::CancelWrite, fs_job::WriteBlock, fs_job::WriteDone, fs_job::WriteError,
                 fs_job::WriteOffset, fs_job::CheckDigest, fs_job::SendConfirm, fs_job::Rename, fs_job::ReadFile,
                 fs_job::CancelRead, fs_job::SendConfirmForRead, fs_job::ReadAllFiles>;

static_assert(std::variant_size_v<FS> == 18);

}  // namespace libquillmar::ipc
