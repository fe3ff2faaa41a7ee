#pragma once
// The accept loop of one IPC postfix: creates the endpoint, checks the peer of
// every connection on a protected postfix and runs each admitted connection as
// its own task on the same single-threaded runtime.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "src/ipc/auth/ipc_auth.hpp"
#include "src/ipc/ipc_connection.hpp"
#include "src/ipc/ipc_endpoint.hpp"
#include "src/ipc/ipc_error.hpp"

namespace libquillmar::ipc {

// Serves one admitted connection; gets the connection and its own copy of the postfix.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(IpcConnection, std::string)>;

struct ServerLoopOptions {
  std::string socket_path;  // ipc_path(postfix) when empty
  EndpointOptions endpoint;
  ipc_auth::AuthEnv auth;
  ConnectionHandler handler;  // the request handler when empty
};

// Runs until the endpoint cannot be created and returns that error; it never
// returns otherwise.
boost::asio::awaitable<IpcError> ipc_server_loop_with(std::string postfix, ServerLoopOptions options);
boost::asio::awaitable<IpcError> ipc_server_loop(std::string postfix);

}  // namespace libquillmar::ipc
