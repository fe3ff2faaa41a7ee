#pragma once
// Facts about the running process: the path it was started by (argv[0]),
// process-unique thread numbers, its ids.
#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

// Records argv[0]; main calls this first thing. Later calls replace it.
void set_program_path(std::string argv0);

// The recorded argv[0]; when none was recorded, the first entry of the
// process's own command line as the kernel keeps it; empty when unknown.
std::string program_path();

// The file stem of program_path(): "service" for "/x/Contents/MacOS/service".
std::string program_stem();

// The file stem of a path: its last component without the last extension.
// A name that starts with its only dot ("." files) keeps it; ".." and an
// empty path give the empty text.
std::string file_stem(std::string_view path);

// The process-unique number of the calling thread, counted from 1 in the
// order threads first ask; the main thread is 1.
std::uint64_t thread_number();

std::uint32_t process_id();
std::uint32_t effective_uid();
std::uint32_t real_uid();

}  // namespace sys
