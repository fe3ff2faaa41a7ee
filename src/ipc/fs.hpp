/*
 * Defines eighteen plain value types, one per file job, and the FS variant that holds exactly one
 * of them at a time. Beside each type stands a constexpr ipc_schema overload that pairs its
 * members with the strings used for them in JSON, so generic code can walk a job without code
 * written for it. No file is touched here, and no member is checked against another. A new job
 * needs its struct, its overload, a place in FS and a new count in the assertion.
 */
#pragma once
// The file-job union carried by the IPC message variant FS: listing,
// creating and removing directories and files, block writes, digest checks
// before a resume, renames and reads. Variants in their fixed order; the
// variant index is the place in FS. Each job's JSON description follows it.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/schema.hpp"

namespace libquillmar::ipc {

using Bytes = std::vector<std::uint8_t>;

namespace fs_job {

// Has the same members as ReadDir, so only the type tells the two jobs apart. As the first
// alternative of FS it is also what a default-constructed FS holds: an empty dir with
// include_hidden false.
struct ReadEmptyDirs {
  std::string dir;
  bool include_hidden = false;
  friend bool operator==(const ReadEmptyDirs&, const ReadEmptyDirs&) = default;
};
// The std::type_identity argument is an empty tag that only selects the overload, which is why it
// has no name. Its template argument makes fs_job an associated namespace, so an unqualified call
// finds the overload by argument-dependent lookup; moved to another namespace, it would no longer
// be found that way. The strings are independent of the C++ names: renaming a member leaves its
// string as it was, and changing a string changes what the peer has to use.
constexpr auto ipc_schema(std::type_identity<ReadEmptyDirs>) {
  return schema::struct_variant("ReadEmptyDirs", schema::field<&ReadEmptyDirs::dir>("dir"),
                                schema::field<&ReadEmptyDirs::include_hidden>("include_hidden"));
}

struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  friend bool operator==(const ReadDir&, const ReadDir&) = default;
};
constexpr auto ipc_schema(std::type_identity<ReadDir>) {
  return schema::struct_variant("ReadDir", schema::field<&ReadDir::dir>("dir"),
                                schema::field<&ReadDir::include_hidden>("include_hidden"));
}

struct RemoveDir {
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  friend bool operator==(const RemoveDir&, const RemoveDir&) = default;
};
constexpr auto ipc_schema(std::type_identity<RemoveDir>) {
  return schema::struct_variant("RemoveDir", schema::field<&RemoveDir::path>("path"),
                                schema::field<&RemoveDir::id>("id"), schema::field<&RemoveDir::recursive>("recursive"));
}

// Differs from RemoveDir in its last member, an integer file_num where the other has the flag
// recursive. Brace initialization goes by position, so check the order here before copying a list
// from one to the other.
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  friend bool operator==(const RemoveFile&, const RemoveFile&) = default;
};
constexpr auto ipc_schema(std::type_identity<RemoveFile>) {
  return schema::struct_variant("RemoveFile", schema::field<&RemoveFile::path>("path"),
                                schema::field<&RemoveFile::id>("id"), schema::field<&RemoveFile::file_num>("file_num"));
}

struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  friend bool operator==(const CreateDir&, const CreateDir&) = default;
};
constexpr auto ipc_schema(std::type_identity<CreateDir>) {
  return schema::struct_variant("CreateDir", schema::field<&CreateDir::path>("path"),
                                schema::field<&CreateDir::id>("id"));
}

struct NewWrite {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // Equality compares this list element by element, so the same files in another order make a
  // different job.
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size
  bool overwrite_detection = false;
  // A member of its own, not derived from files: with sizes 100 and 50 listed, nothing in this
  // type makes it 150. Whoever fills the job sets both.
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const NewWrite&, const NewWrite&) = default;
};
constexpr auto ipc_schema(std::type_identity<NewWrite>) {
  return schema::struct_variant(
      "NewWrite", schema::field<&NewWrite::path>("path"), schema::field<&NewWrite::id>("id"),
      schema::field<&NewWrite::file_num>("file_num"), schema::field<&NewWrite::files>("files"),
      schema::field<&NewWrite::overwrite_detection>("overwrite_detection"),
      schema::field<&NewWrite::total_size>("total_size"), schema::field<&NewWrite::conn_id>("conn_id"));
}

// Carries the id alone, while CancelRead also carries a conn_id.
struct CancelWrite {
  std::int32_t id = 0;
  friend bool operator==(const CancelWrite&, const CancelWrite&) = default;
};
constexpr auto ipc_schema(std::type_identity<CancelWrite>) {
  return schema::struct_variant("CancelWrite", schema::field<&CancelWrite::id>("id"));
}

struct WriteBlock {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // Held exactly as given. Equality compares these bytes together with the compressed flag, so a
  // block and its compressed form are unequal even when they stand for the same content.
  Bytes data;
  bool compressed = false;
  friend bool operator==(const WriteBlock&, const WriteBlock&) = default;
};
constexpr auto ipc_schema(std::type_identity<WriteBlock>) {
  // The data member is the only one in this header with an explicit kind, ByteBuffer. SendConfirm
  // holds the same C++ type but leaves the kind unstated, so the member type alone does not decide
  // how bytes are described.
  return schema::struct_variant("WriteBlock", schema::field<&WriteBlock::id>("id"),
                                schema::field<&WriteBlock::file_num>("file_num"),
                                schema::field<&WriteBlock::data, schema::kind::ByteBuffer>("data"),
                                schema::field<&WriteBlock::compressed>("compressed"));
}

// An aggregate whose two members have the same type: WriteDone{3, 1} means id 3 and file_num 1,
// and swapped values compile without complaint. The same holds for the other jobs that begin with
// this pair.
struct WriteDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  friend bool operator==(const WriteDone&, const WriteDone&) = default;
};
constexpr auto ipc_schema(std::type_identity<WriteDone>) {
  return schema::struct_variant("WriteDone", schema::field<&WriteDone::id>("id"),
                                schema::field<&WriteDone::file_num>("file_num"));
}

struct WriteError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};
constexpr auto ipc_schema(std::type_identity<WriteError>) {
  return schema::struct_variant("WriteError", schema::field<&WriteError::id>("id"),
                                schema::field<&WriteError::file_num>("file_num"),
                                schema::field<&WriteError::err>("err"));
}

struct WriteOffset {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // Unsigned and 32 bits wide, so at most 4294967295, whereas the file sizes in CheckDigest and
  // NewWrite have 64 bits. Converting a size to this type can lose its upper half.
  std::uint32_t offset_blk = 0;
  friend bool operator==(const WriteOffset&, const WriteOffset&) = default;
};
constexpr auto ipc_schema(std::type_identity<WriteOffset>) {
  return schema::struct_variant("WriteOffset", schema::field<&WriteOffset::id>("id"),
                                schema::field<&WriteOffset::file_num>("file_num"),
                                schema::field<&WriteOffset::offset_blk>("offset_blk"));
}

struct CheckDigest {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  // The two flags are independent, and the type admits all four combinations.
  bool is_upload = false;
  bool is_resume = false;
  friend bool operator==(const CheckDigest&, const CheckDigest&) = default;
};
constexpr auto ipc_schema(std::type_identity<CheckDigest>) {
  return schema::struct_variant(
      "CheckDigest", schema::field<&CheckDigest::id>("id"), schema::field<&CheckDigest::file_num>("file_num"),
      schema::field<&CheckDigest::file_size>("file_size"), schema::field<&CheckDigest::last_modified>("last_modified"),
      schema::field<&CheckDigest::is_upload>("is_upload"), schema::field<&CheckDigest::is_resume>("is_resume"));
}

struct SendConfirm {
  Bytes value;
  friend bool operator==(const SendConfirm&, const SendConfirm&) = default;
};
// The only job described as a newtype instead of a struct variant. Its single field is given no
// name, so the description has no member string for value.
constexpr auto ipc_schema(std::type_identity<SendConfirm>) {
  return schema::newtype("SendConfirm", schema::field<&SendConfirm::value>());
}

// Here id comes before path, the reverse of RemoveDir and CreateDir, which matters for positional
// initialization.
struct Rename {
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  friend bool operator==(const Rename&, const Rename&) = default;
};
constexpr auto ipc_schema(std::type_identity<Rename>) {
  return schema::struct_variant("Rename", schema::field<&Rename::id>("id"), schema::field<&Rename::path>("path"),
                                schema::field<&Rename::new_name>("new_name"));
}

// Shares several members with NewWrite but not their order: conn_id precedes overwrite_detection
// here and follows it there.
struct ReadFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool overwrite_detection = false;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};
constexpr auto ipc_schema(std::type_identity<ReadFile>) {
  return schema::struct_variant("ReadFile", schema::field<&ReadFile::path>("path"), schema::field<&ReadFile::id>("id"),
                                schema::field<&ReadFile::file_num>("file_num"),
                                schema::field<&ReadFile::include_hidden>("include_hidden"),
                                schema::field<&ReadFile::conn_id>("conn_id"),
                                schema::field<&ReadFile::overwrite_detection>("overwrite_detection"));
}

struct CancelRead {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const CancelRead&, const CancelRead&) = default;
};
constexpr auto ipc_schema(std::type_identity<CancelRead>) {
  return schema::struct_variant("CancelRead", schema::field<&CancelRead::id>("id"),
                                schema::field<&CancelRead::conn_id>("conn_id"));
}

// A skip and an offset travel side by side, not as alternatives: skip true with offset_blk 5 is a
// valid value of this type, and the receiver has to decide which one counts.
struct SendConfirmForRead {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool skip = false;
  std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const SendConfirmForRead&, const SendConfirmForRead&) = default;
};
constexpr auto ipc_schema(std::type_identity<SendConfirmForRead>) {
  return schema::struct_variant("SendConfirmForRead", schema::field<&SendConfirmForRead::id>("id"),
                                schema::field<&SendConfirmForRead::file_num>("file_num"),
                                schema::field<&SendConfirmForRead::skip>("skip"),
                                schema::field<&SendConfirmForRead::offset_blk>("offset_blk"),
                                schema::field<&SendConfirmForRead::conn_id>("conn_id"));
}

struct ReadAllFiles {
  std::string path;
  std::int32_t id = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  friend bool operator==(const ReadAllFiles&, const ReadAllFiles&) = default;
};
constexpr auto ipc_schema(std::type_identity<ReadAllFiles>) {
  return schema::struct_variant(
      "ReadAllFiles", schema::field<&ReadAllFiles::path>("path"), schema::field<&ReadAllFiles::id>("id"),
      schema::field<&ReadAllFiles::include_hidden>("include_hidden"), schema::field<&ReadAllFiles::conn_id>("conn_id"));
}

}  // namespace fs_job

using FS =
    std::variant<fs_job::ReadEmptyDirs, fs_job::ReadDir, fs_job::RemoveDir, fs_job::RemoveFile, fs_job::CreateDir,
                 fs_job::NewWrite, fs_job::CancelWrite, fs_job::WriteBlock, fs_job::WriteDone, fs_job::WriteError,
                 fs_job::WriteOffset, fs_job::CheckDigest, fs_job::SendConfirm, fs_job::Rename, fs_job::ReadFile,
                 fs_job::CancelRead, fs_job::SendConfirmForRead, fs_job::ReadAllFiles>;

// Catches an alternative added or dropped without thought, but not a reordering, which would shift
// indices silently. Indices run from 0 for ReadEmptyDirs to 17 for ReadAllFiles.
static_assert(std::variant_size_v<FS> == 18);

namespace fs_job {
// FS is an alias of a std::variant and has no namespace of its own to search. Lookup reaches
// fs_job through the variant's template arguments, so the overload for the union is declared here
// and not beside the alias, after which fs_job is reopened.
constexpr auto ipc_schema(std::type_identity<FS>) { return schema::EnvelopeForm{"FS"}; }
}  // namespace fs_job

}  // namespace libquillmar::ipc
