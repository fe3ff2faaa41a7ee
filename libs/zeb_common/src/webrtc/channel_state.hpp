#pragma once
// ChannelState, the state of a WebRTC stream as a watch: written by the
// set-up's handlers, waited on by the stream until its channel is open.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "libs/zeb_common/src/lib/async_watch.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"

namespace zeb_common::webrtc {

struct ChannelState {
  enum class Kind : std::uint8_t { Connecting, Open, Closed };
  Kind kind = Kind::Connecting;
  std::string reason;  // of Closed: "failed" or "closed"

  static ChannelState connecting() { return {}; }
  static ChannelState open() { return {Kind::Open, {}}; }
  static ChannelState closed(std::string reason) { return {Kind::Closed, std::move(reason)}; }
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

using ChannelStateSender = async::WatchSender<ChannelState>;
using ChannelStateReceiver = async::WatchReceiver<ChannelState>;

// Success once the state is Open; "WebRTC connection closed: " + reason once
// it is Closed; "channel closed" when every writer is gone while it is
// Connecting; Interrupted when the caller stops waiting.
boost::asio::awaitable<IoResult<void>> webrtc_connection_watch(ChannelStateReceiver state);

}  // namespace zeb_common::webrtc
