/*
 * Accepts connections on one IPC socket and starts a coroutine for each admitted peer.
 * start_ipc_server builds the runtime and spawns the loop, which first creates the endpoint and
 * then alternates between accepting and waiting for readiness. Everything shares one thread, so a
 * blocking call in the loop or in a handler holds up all the others. Errors on single connections
 * are logged and the loop goes on; an endpoint that cannot be created ends it, and that error
 * travels through the completion handler back to the caller.
 */
#include "src/ipc/ipc_server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/handler.hpp"

namespace libquillmar::ipc {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;

namespace {

constexpr std::string_view LOG_IPC = "libquillmar::ipc";
// Completion errors arrive as a tuple element instead of an exception, so a failed wait does not
// unwind the accept loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Out of descriptors or memory: retrying at once would only spin.
constexpr auto RESOURCE_PAUSE = std::chrono::milliseconds(100);

// Stands in until the request handler exists: the connection is closed.
asio::awaitable<void> close_admitted_connection(IpcConnection conn, std::string postfix) {
  zlog::debug(LOG_IPC, "Closing admitted ipc connection without a request handler: postfix={}", postfix);
  (void)conn;
  co_return;
}

// Shortages of descriptors or memory that may pass by themselves once other connections close.
bool resource_shortage(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

// _Exit runs no destructors and no atexit handlers.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

asio::awaitable<IpcError> ipc_server_loop_with(std::string postfix, ServerLoopOptions options) {
  std::string path = options.socket_path.empty() ? zeb_common::config::ipc_path(postfix) : options.socket_path;
  auto endpoint = co_await create_ipc_endpoint_at(postfix, path, std::move(options.endpoint));
  // The one way out of this coroutine with a value: past this point the loop has no break or
  // return.
  if (!endpoint) co_return endpoint.error();
  ConnectionHandler handler = options.handler ? options.handler : ConnectionHandler(close_admitted_connection);
  const bool is_protected = ipc_auth::is_protected_postfix(postfix);
  auto executor = co_await asio::this_coro::executor;
  auto& acceptor = endpoint->acceptor;
  asio::steady_timer pause(executor);
  for (;;) {
    // Accepting is tried first and waiting comes only after EAGAIN, so a queue of pending
    // connections is drained without a wait in between. The flags are set in the same call, which
    // leaves no moment in which a child process could inherit the descriptor.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
        auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, use_tuple);
        if (ec && ec != asio::error::operation_aborted) {
          zlog::error(LOG_IPC, "Couldn't get client: {}",
                      IpcError::from_os(std::error_code(ec.value(), std::system_category())).debug());
        }
        continue;
      }
      // Other failures concern one connection, such as a peer that gave up early, and are retried
      // at once. After a shortage the loop sleeps first; the timer wait lets running handlers go
      // on and free descriptors.
      zlog::error(LOG_IPC, "Couldn't get client: {}", IpcError::from_errno(code).debug());
      if (resource_shortage(code)) {
        pause.expires_after(RESOURCE_PAUSE);
        co_await pause.async_wait(use_tuple);
      }
      continue;
    }
    auto conn = wrap_ipc_stream(executor, fd);
    if (!conn) {
      zlog::error(LOG_IPC, "Couldn't get client: {}", conn.error().debug());
      continue;
    }
    // A copy, because postfix itself is needed again for the next connection while the handler's
    // task keeps its own.
    std::string owned_postfix = postfix;
    // The check runs before the handler sees the connection, so a rejected peer never reaches
    // request code. Unprotected postfixes skip it.
    if (is_protected && ipc_auth::authenticate_ipc_peer(conn->native_handle(), postfix, options.auth) ==
                            ipc_auth::AuthDecision::Rejected)
      continue;  // dropping the connection closes the socket; nothing is sent
    // The task is detached: the loop neither waits for it nor sees its outcome, so a slow handler
    // that suspends does not delay the next accept.
    asio::co_spawn(executor, handler(std::move(*conn), std::move(owned_postfix)), asio::detached);
  }
}

asio::awaitable<IpcError> ipc_server_loop(std::string postfix, ConnectionHandler handler) {
  // A named value, not a braced temporary: g++ 12 destroys temporaries of a
  // co_await operand twice.
  ServerLoopOptions options;
  options.handler = std::move(handler);
  co_return co_await ipc_server_loop_with(std::move(postfix), std::move(options));
}

std::expected<void, IpcError> start_ipc_server(std::string postfix, ConnectionHandler handler) {
  std::unique_ptr<asio::io_context> io;
  try {
    // The hint of 1 tells Asio to expect a single thread, which matches the one run() call below.
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  std::optional<IpcError> result;
  // The completion handler writes to result by reference. It runs inside io->run(), while this
  // function is still active. An exception that left the loop is turned into an error here, so
  // both outcomes end up in the same variable.
  asio::co_spawn(*io, ipc_server_loop(std::move(postfix), std::move(handler)),
                 [&](std::exception_ptr failure, IpcError error) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       result = IpcError::custom(ErrorKind::Other, std::string("ipc server failed: ") + e.what());
                     } catch (...) {
                       result = IpcError::custom(ErrorKind::Other, "ipc server failed");
                     }
                     return;
                   }
                   result = std::move(error);
                 });
  try {
    // Blocks until no work is left, which includes the accept loop. Exceptions thrown by the loop
    // come through the completion handler above; this catch takes those that escape run() itself.
    io->run();
  } catch (const std::exception& e) {
    return std::unexpected(IpcError::custom(ErrorKind::Other, std::string("ipc server failed: ") + e.what()));
  }
  if (result) return std::unexpected(std::move(*result));
  return {};
}

}  // namespace libquillmar::ipc
