// The service executable: started by launchd as root with no arguments, or
// with "--write-plists".
#include "src/composition/composition.hpp"

int main(int argc, char** argv) { return libquillmar::composition::run(argc, argv); }
