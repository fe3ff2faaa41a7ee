#pragma once
// The service side of the local IPC protocol: the per-connection loop that
// reads one message at a time and decides whether this endpoint may handle
// it, and the request table that carries out one request and sends at most
// one reply. On "_service" only SyncConfig is let through.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/ipc/data.hpp"
#include "src/ipc/ipc_error.hpp"

namespace libquillmar::ipc {

inline constexpr std::string_view SERVICE_POSTFIX = "_service";

// The next message of a connection: a message, none for a frame that is not a
// readable message, or the error that ends the connection.
using NextMessage = std::function<boost::asio::awaitable<std::expected<std::optional<Data>, IpcError>>()>;
// Sends one reply on the connection the request came from.
using SendReply = std::function<boost::asio::awaitable<std::expected<void, IpcError>>(const Data&)>;

// What the handler needs beyond the configuration store and the statics; the
// process-wide defaults (default_handler_hooks) serve the real service, tests
// replace what would end the process or look outside it.
struct HandlerHooks {
  // The login name of the effective user, for SystemInfo.
  std::function<std::string()> username;
  // The peer's user id for the rejection warning on "_service".
  std::function<std::optional<std::uint32_t>()> peer_uid;
  // The network mode before an options or proxy write.
  std::function<bool()> no_socks_no_websocket;
  // After an options or proxy write (also one abandoned), with the mode from before it.
  std::function<void(bool previous)> retest_network;
  // TestRendezvousServer.
  std::function<void()> start_rendezvous_latency_test;

  // The close request.
  std::function<bool()> is_main_process;
  std::function<bool()> is_server_process;
  std::string open_program = "/usr/bin/open";
  std::function<void()> terminate_app;
  std::function<void(int status)> exit_process;
};

class IpcConnection;

// Serves one admitted connection; gets the connection and its own copy of the postfix.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(IpcConnection, std::string)>;
// The login name the handler reports for SystemInfo; the composition root
// passes the platform's (sys::current_username).
using UsernameFn = std::function<std::string()>;

// The body of the task of one admitted connection: reads requests until the
// connection is to be closed.
boost::asio::awaitable<void> handle_ipc_connection(IpcConnection conn, std::string postfix, UsernameFn username);
// Handles one request read from `conn`; replies on it.
boost::asio::awaitable<void> handle_ipc_request(IpcConnection& conn, Data request, UsernameFn username);
// The request handler as the accept loop runs it: handle_ipc_connection with
// `username`.
ConnectionHandler request_handler(UsernameFn username);

// The real process: network mode, process kind, exit, and `username`. The
// peer uid asks the kernel about `fd` (none for -1).
HandlerHooks default_handler_hooks(UsernameFn username, int fd = -1);

// The loop of one connection over any message source and reply path.
boost::asio::awaitable<void> handle_connection_with(std::string postfix, NextMessage next, SendReply reply,
                                                    HandlerHooks hooks);

// Carries out one request; never reports an error to its caller. False when
// the connection is to end: a configuration push that could not be stored is
// not answered.
boost::asio::awaitable<bool> handle_request_with(Data request, const SendReply& reply, const HandlerHooks& hooks);

// Releases held keys once per process.
void fix_key_down_timeout_at_exit();
bool KEY_RELEASE_AT_EXIT_DONE();

// Sleeps on the timer of the calling coroutine's runtime.
boost::asio::awaitable<void> sleep_secs(float seconds);

// Asks the application object of the process to terminate. This platform has
// no such object in the service: nothing is asked.
void terminate_app();

// The number of Config, Config2 and proxy fields of a pushed configuration
// that fell back to their empty value: one warning line with the count.
void warn_defaulted_fields(std::size_t count);

}  // namespace libquillmar::ipc
