#pragma once
// The client side of the signed key exchange that turns a freshly connected
// rendezvous stream into an encrypted one, and the tunnel that carries one
// HTTP request to the API through the rendezvous server.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/zeb_common/src/lib/interval_counter.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/lib/secret_bytes.hpp"
#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/stream/stream.hpp"
#include "src/common/key_exchange_params.hpp"

namespace libquillmar::common {

using zeb_common::IoResult;
using zeb_common::SecretBytes;
using zeb_common::protos::Bytes;
using zeb_common::stream::MessageStream;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::string_view LOG_COMMON = "libquillmar::common";

// Where get_rendezvous_key looks: the local option "key", the user-side
// process's options, and the built-in key for an empty value.
struct RendezvousKeySource {
  std::function<std::string(std::string_view)> get_option;
  std::function<boost::asio::awaitable<std::map<std::string, std::string>>()> remote_options;
  std::string builtin_key;
  // The configuration store, get_options_over_ipc and the build's key.
  static RendezvousKeySource process();
};

boost::asio::awaitable<std::string> get_rendezvous_key(bool local, const RendezvousKeySource& source);
boost::asio::awaitable<std::string> get_rendezvous_key(bool local);

// The handshake's bounds: waiting for the server's first message and sending
// the reply.
struct HandshakeLimits {
  std::chrono::milliseconds first_message{18000};
  std::chrono::milliseconds send{18000};
};

// Secures `stream` with the server signing key `key` (standard base64 of 32
// bytes). Succeeds leaving the stream plain when the server's first message
// is not a key exchange (logged as a warning).
boost::asio::awaitable<IoResult<void>> secure_rendezvous_connection(MessageStream& stream, std::string key, bool log,
                                                                    HandshakeLimits limits);
boost::asio::awaitable<IoResult<void>> secure_rendezvous_connection(MessageStream& stream, std::string key, bool log);

struct SealedSessionKey {
  Bytes ephemeral_public;  // 32 bytes
  Bytes sealed;            // 48 bytes: the symmetric key boxed for the server
  SecretBytes symmetric;   // 32 bytes
};
// A fresh ephemeral box key pair and symmetric key; the ephemeral secret is
// wiped before returning. `server_public` must be 32 bytes.
SealedSessionKey create_sealed_session_key(std::span<const std::uint8_t> server_public);

// The next message, or nothing at the end of the stream; "deadline has
// elapsed" when `deadline` passes first.
boost::asio::awaitable<IoResult<std::optional<zeb_common::bytes_codec::BytesMut>>> next_with_deadline(
    MessageStream& stream, Deadline deadline);
// Sends one envelope, failing with "deadline has elapsed" at `deadline`.
boost::asio::awaitable<IoResult<void>> send_with_deadline(MessageStream& stream,
                                                          zeb_common::protos::RendezvousEnvelope message,
                                                          Deadline deadline);

// What the tunnel reads and whom it connects to.
struct TunnelEnv {
  std::function<std::string()> rendezvous_server;
  std::function<std::string(std::string_view)> get_option;
  std::function<boost::asio::awaitable<IoResult<MessageStream>>(std::string target, std::uint64_t timeout_ms)> connect;
  RendezvousKeySource keys;
  HandshakeLimits handshake;
  std::uint64_t connect_ms = 18000;
  std::chrono::milliseconds total{36000};
  zeb_common::IntervalCounter* heartbeat_counter = nullptr;
  // get_rendezvous_server, get_option, connect_stream and the process's
  // heartbeat counter.
  static TunnelEnv process();
};

// One request through the rendezvous server and its response.
boost::asio::awaitable<IoResult<zeb_common::protos::TunneledHttpResponse>> tcp_proxy_exchange(
    const TunnelEnv& env, std::string url, std::string method, std::vector<zeb_common::protos::HttpHeaderPair> headers,
    Bytes body);
boost::asio::awaitable<IoResult<zeb_common::protos::TunneledHttpResponse>> tcp_proxy_exchange(
    std::string url, std::string method, std::vector<zeb_common::protos::HttpHeaderPair> headers, Bytes body);

}  // namespace libquillmar::common
