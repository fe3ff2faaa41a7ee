// The service executable: started by launchd as root with no arguments, or
// with "--write-plists".
#include "src/platform/macos/service_main.hpp"

int main(int argc, char** argv) { return libquillmar::platform::macos::service_main(argc, argv); }
