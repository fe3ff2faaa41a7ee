// Stands in for the check child: started with exactly the one argument
// "--check-hwcodec-config", it ends after HWCODEC_STAND_IN_MS milliseconds
// with the exit code HWCODEC_STAND_IN_CODE (default 0), or never when the
// time is "never". Any other command line ends it at once with 99.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "--check-hwcodec-config") return 99;
  const char* ms = std::getenv("HWCODEC_STAND_IN_MS");
  const char* code = std::getenv("HWCODEC_STAND_IN_CODE");
  if (ms != nullptr && std::string(ms) == "never") {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atol(ms) : 0));
  return code ? std::atoi(code) : 0;
}
