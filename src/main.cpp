// The service executable: started by launchd as root with no arguments, or
// with "--write-plists".
#include <cstdio>

int main(int, char**) {
  std::fputs("service: the start-up sequence is not built yet\n", stderr);
  return 1;
}
