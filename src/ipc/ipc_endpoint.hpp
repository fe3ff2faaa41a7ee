#pragma once
// The listening side of one IPC postfix: a hardened socket directory, the
// stale-server probe, the socket itself and its pid file "<socket>.pid".
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "libs/platform/proc_table.hpp"
#include "src/ipc/ipc_error.hpp"

namespace libquillmar::ipc {

struct IpcEndpoint {
  std::string postfix;
  std::string socket_path;
  boost::asio::local::stream_protocol::acceptor acceptor;
};

// Answers whether a server already serves the socket.
using ServerProbe = std::function<boost::asio::awaitable<bool>()>;

struct EndpointOptions {
  ServerProbe probe;       // probe_ipc_server_at for the socket path when empty
  ::sys::ProcTable procs;  // for the pid-file hint
};

// Creates the endpoint of `postfix` at `socket_path` on the current executor.
boost::asio::awaitable<std::expected<IpcEndpoint, IpcError>> create_ipc_endpoint_at(std::string postfix,
                                                                                    std::string socket_path,
                                                                                    EndpointOptions options);
// The same at ipc_path(postfix).
boost::asio::awaitable<std::expected<IpcEndpoint, IpcError>> create_ipc_endpoint(std::string postfix);

// True when a server answers at the socket path: a connect within 1000 ms; for
// "_service" also a SyncConfig query answered with a payload within 1000 ms.
boost::asio::awaitable<bool> probe_ipc_server_at(std::string postfix, std::string socket_path);
boost::asio::awaitable<bool> probe_ipc_server(std::string postfix);

// Removes the entry `name` of the directory open at `dir_fd` without following a
// symbolic link (an empty directory goes too). `dir_path` is for messages only.
std::expected<void, IpcError> remove_entry_at_parent_fd(int dir_fd, std::string_view dir_path, std::string_view name);

}  // namespace libquillmar::ipc
