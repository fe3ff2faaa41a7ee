#pragma once
// The accept loop of one IPC postfix: creates the endpoint, checks the peer of
// every connection on a protected postfix and runs each admitted connection as
// its own task on the same single-threaded runtime.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "src/ipc/auth/ipc_auth.hpp"
#include "src/ipc/handler.hpp"
#include "src/ipc/ipc_connection.hpp"
#include "src/ipc/ipc_endpoint.hpp"
#include "src/ipc/ipc_error.hpp"

namespace libquillmar::ipc {

struct ServerLoopOptions {
  std::string socket_path;  // ipc_path(postfix) when empty
  EndpointOptions endpoint;
  ipc_auth::AuthEnv auth;
  ConnectionHandler handler;  // closes each admitted connection when empty
};

// Runs until the endpoint cannot be created and returns that error; it never
// returns otherwise.
boost::asio::awaitable<IpcError> ipc_server_loop_with(std::string postfix, ServerLoopOptions options);
boost::asio::awaitable<IpcError> ipc_server_loop(std::string postfix, ConnectionHandler handler);

// Runs the accept loop of `postfix` with `handler` on a single-threaded
// runtime built on the calling thread; comes back only with the error that
// stopped the loop.
std::expected<void, IpcError> start_ipc_server(std::string postfix, ConnectionHandler handler);

}  // namespace libquillmar::ipc
