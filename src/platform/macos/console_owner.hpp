#pragma once
// The owner of the console device as `ls` lists it: the third column of the
// listing of the console path ("-n" gives the numeric uid).
#include <string>
#include <string_view>

#include "libs/platform/process_runner.hpp"

namespace libquillmar::platform::macos {

inline constexpr const char* LS_PROGRAM = "/bin/ls";

// The third white-space separated field of the first line that has one; "" if none.
std::string parse_console_owner(std::string_view ls_output);

// Lists the console path with `option` ("/bin/ls <option> <console_path>");
// "" on any failure. The exit status is not looked at.
std::string console_owner(std::string_view option, ::sys::ProcessRunner& runner,
                          std::string_view console_path = "/dev/console");
std::string console_owner(std::string_view option);

}  // namespace libquillmar::platform::macos
