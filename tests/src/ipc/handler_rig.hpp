#pragma once
// A temporary HOME and application name for the process-wide configuration
// store, and a runner that feeds requests to the handler and collects its
// replies. CTest runs every case in its own process.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/handler.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace handler_test {

namespace asio = boost::asio;
namespace ipc = libquillmar::ipc;

struct Recorded {
  std::vector<ipc::Data> replies;
  std::vector<int> exits;
  int terminate_calls = 0;
};

class HandlerRig : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("HOME", home_.path().c_str(), 1), 0);
    app_ = test_support::unique_name("Handler");
    zeb_common::config::app_name_global().set(app_);
    hooks_.username = [] { return std::string("tester"); };
    hooks_.peer_uid = [] { return std::optional<std::uint32_t>(0); };
    hooks_.no_socks_no_websocket = [] { return true; };
    hooks_.is_main_process = [] { return false; };
    hooks_.is_server_process = [] { return false; };
    hooks_.terminate_app = [this] { ++rec_.terminate_calls; };
    hooks_.exit_process = [this](int status) { rec_.exits.push_back(status); };
  }

  ipc::SendReply recorder() {
    return [this](const ipc::Data& d) -> asio::awaitable<std::expected<void, ipc::IpcError>> {
      rec_.replies.push_back(d);
      co_return std::expected<void, ipc::IpcError>{};
    };
  }

  // Handles one request to its end; the replies it sent.
  std::vector<ipc::Data> handle(ipc::Data request) {
    rec_.replies.clear();
    ipc::SendReply reply = recorder();  // the handler keeps a reference
    test_support::run_until_idle(ipc::handle_request_with(std::move(request), reply, hooks_));
    return rec_.replies;
  }

  // Handles one request whose reply never completes; `while_pending` runs
  // before the task is dropped with its runtime (the handling abandoned).
  void handle_abandoned(ipc::Data request, const std::function<void()>& while_pending) {
    ipc::SendReply stuck = [](const ipc::Data&) -> asio::awaitable<std::expected<void, ipc::IpcError>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      co_return std::expected<void, ipc::IpcError>{};
    };
    asio::io_context io;
    asio::co_spawn(io, ipc::handle_request_with(std::move(request), stuck, hooks_), asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    while_pending();
  }

  // Runs the connection loop over a scripted list of reads; after the list
  // the peer has gone ("reset by the peer"). Returns how many reads were made.
  std::size_t run_loop(std::string postfix, std::deque<std::expected<std::optional<ipc::Data>, ipc::IpcError>> reads) {
    rec_.replies.clear();
    std::size_t made = 0;
    auto script = std::make_shared<decltype(reads)>(std::move(reads));
    ipc::NextMessage next = [script,
                             &made]() -> asio::awaitable<std::expected<std::optional<ipc::Data>, ipc::IpcError>> {
      ++made;
      if (script->empty()) {
        co_return std::unexpected(ipc::IpcError::custom(ipc::ErrorKind::ConnectionReset, "reset by the peer"));
      }
      auto item = std::move(script->front());
      script->pop_front();
      co_return item;
    };
    test_support::run_until_idle(ipc::handle_connection_with(std::move(postfix), next, recorder(), hooks_));
    return made;
  }

  test_support::TempDir home_;
  std::string app_;
  ipc::HandlerHooks hooks_;
  Recorded rec_;
};

}  // namespace handler_test
