/*
 * Reads a machine id from a file, strips trailing whitespace and returns the rest without checking
 * its format. The path can be chosen by the caller, with /etc/machine-id as the system default.
 * The file is opened on every call, so nothing is cached.
 */
#include "libs/platform/machine_id.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sys {
namespace {

class FileMachineIdSource final : public MachineIdSource {
 public:
  explicit FileMachineIdSource(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::string> read_machine_id() override {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      return fail_errno("cannot open " + path_.string());
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read " + path_.string());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
      text.pop_back();
    }
    // A file holding only whitespace ends up here too, so a successful result has at least one
    // character.
    if (text.empty()) return fail(ErrorKind::InvalidData, path_.string() + " is empty");
    return text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::shared_ptr<MachineIdSource> file_machine_id_source(std::filesystem::path path) {
  return std::make_shared<FileMachineIdSource>(std::move(path));
}

std::shared_ptr<MachineIdSource> system_machine_id_source() { return file_machine_id_source("/etc/machine-id"); }

}  // namespace sys
