#pragma once
// The composition root of the service executable: wires the updater with the
// installation step and the user sessions of the platform integration, and
// the IPC server with its request handler, then runs the start sequence. The
// components themselves do not include each other for these.
namespace libquillmar::composition {

// The body of main().
int run(int argc, char** argv);

}  // namespace libquillmar::composition
