#pragma once
// A data channel as this component holds it: the stack's channel, taken over
// the moment the stack hands it out (so no message is lost), with an inbox of
// received messages and its detached form, RawChannel, through which the
// stream reads and writes whole messages itself.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/webrtc/bridge.hpp"
#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc {

// A write waits while more than this is buffered in the stack, until the
// buffered amount falls to SEND_LOW_WATER.
inline constexpr std::uint64_t SEND_HIGH_WATER = 1u << 20;
inline constexpr std::uint64_t SEND_LOW_WATER = 256u << 10;

struct ChannelOptions {
  bool detach_enabled = true;
  std::uint64_t max_queued_bytes = MAX_QUEUED_RECEIVE_BYTES;
};

namespace detail {
struct ChannelCore;
}

class RawChannel;

class Channel {
 public:
  // Takes over the handlers of the stack's channel at once; events are
  // handed to the runtime through `bridge`.
  static std::shared_ptr<Channel> adopt(std::shared_ptr<DataChannel> channel, EventBridge bridge,
                                        ChannelOptions options = {});
  // A channel that never opens (the answering side's slot before a remote
  // channel arrives).
  static std::shared_ptr<Channel> placeholder();

  std::string label() const;
  bool ordered() const;
  std::optional<std::uint16_t> max_retransmits() const;
  std::optional<std::uint16_t> max_packet_lifetime() const;
  bool is_open() const;

  // Runs `handler` on the runtime once the channel opens (soon, when it is
  // open already); replaces an earlier handler; runs at most once.
  void on_open(std::function<void()> handler);
  // The detached form; refused when detaching is not enabled or the channel
  // has not opened.
  IoResult<std::shared_ptr<RawChannel>> detach();
  // Closes the stack's channel; readers see the end.
  IoResult<void> close();

  explicit Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

class RawChannel {
 public:
  explicit RawChannel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<detail::ChannelCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

// The next message copied into `into`: its length (0 for an empty message
// or once the channel ended), the stack's error, or an error when it does
// not fit. Interrupted when the caller stops waiting (nothing consumed).
boost::asio::awaitable<IoResult<std::size_t>> raw_channel_read(std::shared_ptr<RawChannel> channel,
                                                               std::span<std::uint8_t> into);
// Writes one binary message, first waiting while the stack buffers more
// than SEND_HIGH_WATER bytes.
boost::asio::awaitable<IoResult<void>> raw_channel_write(std::shared_ptr<RawChannel> channel,
                                                         std::span<const std::uint8_t> message);

}  // namespace zeb_common::webrtc
