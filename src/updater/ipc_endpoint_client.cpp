/*
 * Lets blocking code talk to a user's IPC endpoint through asynchronous calls.
 * ipc_endpoint_services bundles the functions for the session check; its connect yields a
 * connection object whose send_query and read_reply each drive one task to its end on the shared
 * io_context. The context must outlive both the services and the connections, which hold
 * references to it. Failures come back as empty values, false or an error.
 */
#include "src/updater/ipc_endpoint_client.hpp"

#include <boost/asio/co_spawn.hpp>

#include <climits>
#include <exception>
#include <optional>

#include "libs/platform/peer_cred.hpp"
#include "libs/platform/proc_table.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "src/ipc/auth/ipc_auth.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/ipc_connection.hpp"

namespace libquillmar::updater {
namespace asio = boost::asio;

namespace {

// Runs one task on the check's own runtime to its end.
template <class T>
std::optional<T> run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  // Stays empty when the task throws, which is how callers tell that case from a finished task.
  std::optional<T> result;
  // The lambda captures nothing: its parameters are kept in the coroutine frame, while captures
  // would live in the lambda object.
  auto store = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, store(std::move(task), result), [](std::exception_ptr) {});
  // run leaves the context stopped once its work is done, so without restart the second task on
  // the same context would never run.
  io.restart();
  try {
    io.run();
  } catch (...) {
    return std::nullopt;
  }
  return result;
}

class IpcUserEndpointConnection final : public UserEndpointConnection {
 public:
  IpcUserEndpointConnection(asio::io_context& io, ipc::IpcConnection conn) : io_(io), conn_(std::move(conn)) {}
  std::optional<std::uint32_t> peer_euid() override { return ::sys::peer_uid(conn_.native_handle()); }
  std::optional<std::int64_t> peer_pid() override {
    auto pid = ::sys::peer_pid(conn_.native_handle());
    if (!pid) return std::nullopt;
    return *pid;
  }
  bool send_query() override {
    auto sent = run_to_end(io_, ipc::ipc_send(conn_, ipc::Data{ipc::data::HasNoActiveConns{std::nullopt}}));
    // True needs both: the task finished and the send itself reported success.
    return sent && *sent;
  }
  std::optional<bool> read_reply(std::chrono::milliseconds timeout) override {
    auto next = run_to_end(io_, ipc::ipc_next_timeout(conn_, static_cast<std::uint64_t>(timeout.count())));
    // Three layers can be empty here: the task's result, the outcome of the read, and the message
    // inside it.
    if (!next || !*next || !**next) return std::nullopt;
    const auto* reply = std::get_if<ipc::data::HasNoActiveConns>(&***next);
    if (!reply) return std::nullopt;
    // This value is itself optional, so a reply without an answer also reads as nothing.
    return reply->value;
  }

 private:
  asio::io_context& io_;
  ipc::IpcConnection conn_;
};

}  // namespace

EndpointServices ipc_endpoint_services(asio::io_context& io) {
  EndpointServices s;
  s.connect = [&io](const std::string& path,
                    std::chrono::milliseconds timeout) -> sys::Result<std::unique_ptr<UserEndpointConnection>> {
    auto connected = run_to_end(io, ipc::ipc_connect_timeout(path, static_cast<std::uint64_t>(timeout.count())));
    if (!connected) return sys::fail("the connect task did not finish");
    if (!*connected) return sys::fail(connected->error());
    return std::make_unique<IpcUserEndpointConnection>(io, std::move(**connected));
  };
  s.peer_executable_path = [](std::int64_t pid) -> sys::Result<std::string> {
    // Checked before the cast to 32 bits below, which could otherwise turn a large number into
    // another process's id.
    if (pid <= 0 || pid > INT32_MAX) return sys::fail("no such process");
    return ipc::ipc_auth::peer_executable_path(static_cast<std::int32_t>(pid));
  };
  s.same_executable_path = [](const std::string& a, const std::string& b) {
    return ipc::ipc_auth::same_executable_path(a, b);
  };
  s.app_name = [] { return zeb_common::config::app_name_global().get(); };
  return s;
}

}  // namespace libquillmar::updater
