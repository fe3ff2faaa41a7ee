// Stand-in for the executables of an installed bundle, copied into test
// bundles as Contents/MacOS/<App> and, where a test needs a daemon fault the
// built service cannot play (a failing or hanging plist mode, no socket), as
// Contents/MacOS/service; built on the project's own endpoint, framing,
// message and property-list code:
//   service                 the daemon: the "_service" endpoint at
//                           "/tmp/<App>-service/ipc_service"
//   service --write-plists  the property-list mode (write_plists)
//   <App> --server          the agent: the user endpoint "/tmp/<App>-<uid>/ipc",
//                           answering HasNoActiveConns queries as told
//   <App>                   a user application: waits until killed
// Contents/Resources/standin.conf (key=value lines) tells a bundle how to
// behave: daemon=serve|no-socket|exit, agent=serve|no-socket|exit,
// write-plists=ok|fail|hang, no-active-conns=true|false.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "libs/zeb_common/src/bytes_codec/codec.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/ipc_endpoint.hpp"
#include "src/platform/macos/plists.hpp"

namespace fs = std::filesystem;
namespace ipc = libquillmar::ipc;
namespace codec = zeb_common::bytes_codec;

namespace {

struct Bundle {
  std::string app_name = "Quillmar";
  std::map<std::string, std::string> conf;
  std::string get(const std::string& key, const std::string& fallback) const {
    auto it = conf.find(key);
    return it == conf.end() ? fallback : it->second;
  }
};

Bundle read_bundle(const char* argv0) {
  Bundle b;
  const fs::path macos_dir = fs::path(argv0).parent_path();
  // ".../<App>.app/Contents/MacOS/<exe>"
  const fs::path app = macos_dir.parent_path().parent_path();
  if (app.extension() == ".app") b.app_name = app.stem().string();
  std::ifstream in(macos_dir.parent_path() / "Resources" / "standin.conf");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) b.conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return b;
}

[[noreturn]] void wait_forever() {
  while (true) pause();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Answers the frames of one connection until the peer goes: HasNoActiveConns
// queries with the told value; anything else ends the connection.
void answer(int fd, std::optional<bool> no_active_conns) {
  codec::LengthPrefixCodec state;
  codec::BytesMut in;
  char buf[8192];
  while (true) {
    auto frame = codec::length_prefix_decode(state, in);
    if (!frame) return;
    if (!*frame) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.extend(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    auto message = ipc::data_from_json((*frame)->view());
    if (!message || !std::holds_alternative<ipc::data::HasNoActiveConns>(*message)) return;
    const std::string reply = ipc::data_to_json(ipc::Data{ipc::data::HasNoActiveConns{no_active_conns}});
    codec::BytesMut out;
    if (!codec::length_prefix_encode(
            false, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), out) ||
        !write_all(fd, out.view())) {
      return;
    }
  }
}

// A plain coroutine, so that its arguments live in its own frame.
boost::asio::awaitable<void> create_endpoint(std::string postfix, std::string socket_path,
                                             std::optional<std::expected<ipc::IpcEndpoint, ipc::IpcError>>* out) {
  // An lvalue argument: g++ 12 destroys a defaulted by-value argument of a
  // coroutine call twice.
  ipc::EndpointOptions options;
  auto created = co_await ipc::create_ipc_endpoint_at(std::move(postfix), std::move(socket_path), std::move(options));
  out->emplace(std::move(created));
}

[[noreturn]] void serve(std::string postfix, std::string socket_path, std::optional<bool> no_active_conns) {
  boost::asio::io_context io;
  std::optional<std::expected<ipc::IpcEndpoint, ipc::IpcError>> endpoint;
  boost::asio::co_spawn(io, create_endpoint(postfix, socket_path, &endpoint), boost::asio::detached);
  io.run();
  if (!endpoint || !*endpoint) {
    std::fprintf(stderr, "stand-in: cannot serve %s: %s\n", socket_path.c_str(),
                 endpoint ? endpoint->error().message.c_str() : "no result");
    _exit(1);
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = (*endpoint)->acceptor.native_handle();
  while (true) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      pollfd p{listener, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    answer(fd, no_active_conns);
    close(fd);
  }
}

int write_plists(const Bundle& b) {
  const std::string mode = b.get("write-plists", "ok");
  if (mode == "hang") wait_forever();
  if (mode == "fail") {
    std::fputs("Failed to write plists: stand-in told to fail\n", stderr);
    return 1;
  }
  auto written = libquillmar::platform::macos::write_plists(b.app_name, std::nullopt,
                                                            libquillmar::platform::macos::plist_paths(b.app_name));
  if (!written) {
    std::fprintf(stderr, "Failed to write plists: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Bundle b = read_bundle(argv[0]);
  const std::string exe = fs::path(argv[0]).filename().string();
  const bool server = argc > 1 && std::string(argv[1]) == "--server";
  if (exe == "service") {
    if (argc > 1 && std::string(argv[1]) == "--write-plists") return write_plists(b);
    const std::string mode = b.get("daemon", "serve");
    if (mode == "exit") return 1;
    if (mode == "no-socket") wait_forever();
    serve("_service", "/tmp/" + b.app_name + "-service/ipc_service", std::nullopt);
  }
  if (server) {
    const std::string mode = b.get("agent", "serve");
    if (mode == "exit") return 1;
    if (mode == "no-socket") wait_forever();
    serve("", "/tmp/" + b.app_name + "-" + std::to_string(getuid()) + "/ipc",
          b.get("no-active-conns", "true") == "true");
  }
  wait_forever();
}
