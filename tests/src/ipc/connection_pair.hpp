// One end of a socket pair as an IpcConnection, the other as a raw
// descriptor the test writes to or closes.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string_view>

#include "src/ipc/ipc_connection.hpp"

namespace ipc_connection_test {

class ConnectionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto wrapped = libquillmar::ipc::wrap_ipc_stream(io.get_executor(), fds[0]);
    ASSERT_TRUE(wrapped);
    conn.emplace(std::move(*wrapped));
    peer = fds[1];
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
  }
  void peer_writes(std::string_view bytes) {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void peer_closes() {
    ::close(peer);
    peer = -1;
  }

  boost::asio::io_context io;
  std::optional<libquillmar::ipc::IpcConnection> conn;
  int peer = -1;
};

}  // namespace ipc_connection_test
