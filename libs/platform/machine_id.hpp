#pragma once
// The machine's stable identifier text: what the secret store derives its
// machine key from. It must be the same text on every run of the machine, so
// there is exactly one source per platform and no fallback between sources.
#include <filesystem>
#include <memory>
#include <string>

#include "libs/platform/error.hpp"

namespace sys {

class MachineIdSource {
 public:
  virtual ~MachineIdSource() = default;
  // The identifier text, or an error text for the log.
  virtual Result<std::string> read_machine_id() = 0;
};

// Linux: the content of /etc/machine-id, without its trailing line break.
std::shared_ptr<MachineIdSource> system_machine_id_source();

// The same reading rules on another file (tests, other roots).
std::shared_ptr<MachineIdSource> file_machine_id_source(std::filesystem::path path);

}  // namespace sys
