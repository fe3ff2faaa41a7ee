/*
 * Turns the callbacks of a stack data channel into awaitable reads and writes of whole messages.
 * The stack's handlers feed a shared core: messages and errors go into its inbox, which
 * raw_channel_read drains, and a drop in the buffered amount bumps a watch on which
 * raw_channel_write waits. Channel is the handle for opening and closing; once the channel has
 * opened, detach() gives a RawChannel on the same core. Handlers can run on the stack's threads,
 * so the changing state is guarded by the core's mutex.
 */
#include "libs/zeb_common/src/webrtc/channel.hpp"

#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <vector>

#include "libs/zeb_common/src/lib/async_channel.hpp"
#include "libs/zeb_common/src/lib/async_watch.hpp"
#include "libs/zeb_common/src/webrtc/awaiting.hpp"

namespace zeb_common::webrtc {
namespace detail {

using InboxItem = IoResult<std::vector<std::uint8_t>>;

// State behind one channel, shared by its Channel and the RawChannels detached from it. The label
// and delivery settings are copied from the stack once, at construction, and are therefore read
// without the mutex.
struct ChannelCore {
  ChannelCore(std::shared_ptr<DataChannel> dc, EventBridge b, ChannelOptions o)
      : channel(std::move(dc)), bridge(std::move(b)), options(o) {
    auto [tx, rx] = async::unbounded_channel<InboxItem>();
    inbox_tx.emplace(std::move(tx));
    inbox_rx.emplace(std::move(rx));
    auto [wtx, wrx] = async::watch_channel<std::uint64_t>(0);
    writable_tx.emplace(std::move(wtx));
    writable_rx.emplace(std::move(wrx));
    if (channel) {
      label = channel->label();
      ordered = channel->ordered();
      max_retransmits = channel->max_retransmits();
      max_packet_lifetime = channel->max_packet_lifetime();
    } else {
      inbox_tx.reset();  // a placeholder never receives
    }
  }

  // Stack events; `mutex` is never held while calling out.
  void opened() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      // The same opening can be reported by the stack and by adopt(); only the first report takes
      // the handler, so it is posted once.
      if (is_open || closed) return;
      is_open = true;
      handler = std::move(open_handler);
      open_handler = nullptr;
    }
    if (handler) bridge.post(std::move(handler));
  }
  void received(std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex);
    if (!inbox_tx) return;
    // With a limit of 100 and 90 bytes unread, a message of 10 is accepted and one of 11 ends the
    // inbox. The error is queued behind the accepted messages, and dropping the sender makes later
    // messages be ignored.
    if (queued_bytes + message.size() > options.max_queued_bytes) {
      inbox_tx->send(InboxItem(std::unexpected(IoError(
          IoErrorKind::Other, fmt::format("more than {} received bytes left unread", options.max_queued_bytes)))));
      inbox_tx.reset();
      return;
    }
    queued_bytes += message.size();
    inbox_tx->send(InboxItem(std::move(message)));
  }
  void failed(std::string error) {
    std::lock_guard lock(mutex);
    if (!inbox_tx) return;
    inbox_tx->send(InboxItem(std::unexpected(IoError(IoErrorKind::Other, std::move(error)))));
    inbox_tx.reset();
  }
  // Can run twice, from Channel::close() and from the stack's close event; the second swap finds
  // no sender. `closed` is set before the writers are woken, so a woken writer sees it and stops
  // waiting. The sender is destroyed only after the mutex is released.
  void ended() {
    std::optional<async::UnboundedSender<InboxItem>> tx;
    {
      std::lock_guard lock(mutex);
      closed = true;
      open_handler = nullptr;
      tx.swap(inbox_tx);
    }
    writable_changed();
  }
  void writable_changed() {
    std::lock_guard lock(mutex);
    writable_tx->send(++writable_events);
  }

  std::shared_ptr<DataChannel> channel;  // none for a placeholder
  EventBridge bridge;
  ChannelOptions options;
  std::string label;
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_lifetime;

  std::mutex mutex;
  bool is_open = false;
  bool closed = false;
  std::function<void()> open_handler;
  std::uint64_t queued_bytes = 0;
  std::optional<async::UnboundedSender<InboxItem>> inbox_tx;  // gone once the channel ended
  std::optional<async::UnboundedReceiver<InboxItem>> inbox_rx;
  std::uint64_t writable_events = 0;
  std::optional<async::WatchSender<std::uint64_t>> writable_tx;  // bumped when writers may go on
  std::optional<async::WatchReceiver<std::uint64_t>> writable_rx;
};

}  // namespace detail

std::shared_ptr<Channel> Channel::adopt(std::shared_ptr<DataChannel> channel, EventBridge bridge,
                                        ChannelOptions options) {
  auto core = std::make_shared<detail::ChannelCore>(channel, std::move(bridge), options);
  // The core owns the stack's channel, which is given these handlers; a strong pointer in them
  // could keep both alive for ever. An event that arrives after the core is gone does nothing.
  std::weak_ptr<detail::ChannelCore> weak = core;
  DataChannelHandlers handlers;
  handlers.on_open = [weak] {
    if (auto c = weak.lock()) c->opened();
  };
  handlers.on_message = [weak](std::vector<std::uint8_t> message, bool) {
    if (auto c = weak.lock()) c->received(std::move(message));
  };
  handlers.on_buffered_amount_low = [weak] {
    if (auto c = weak.lock()) c->writable_changed();
  };
  handlers.on_error = [weak](std::string error) {
    if (auto c = weak.lock()) c->failed(std::move(error));
  };
  handlers.on_close = [weak] {
    if (auto c = weak.lock()) c->ended();
  };
  channel->set_buffered_amount_low_threshold(SEND_LOW_WATER);
  channel->set_handlers(std::move(handlers));
  // The channel may have opened or closed before the handlers were in place.
  switch (channel->ready_state()) {
    // Reading the state after the handlers are set leaves no gap: an opening is seen here, by the
    // handler or by both, and opened() ignores the repeat.
    case ChannelReadyState::Open: core->opened(); break;
    case ChannelReadyState::Closing:
    case ChannelReadyState::Closed: core->ended(); break;
    case ChannelReadyState::Connecting: break;
  }
  return std::make_shared<Channel>(std::move(core));
}

std::shared_ptr<Channel> Channel::placeholder() {
  return std::make_shared<Channel>(std::make_shared<detail::ChannelCore>(nullptr, EventBridge(), ChannelOptions{}));
}

std::string Channel::label() const { return core_->label; }
bool Channel::ordered() const { return core_->ordered; }
std::optional<std::uint16_t> Channel::max_retransmits() const { return core_->max_retransmits; }
std::optional<std::uint16_t> Channel::max_packet_lifetime() const { return core_->max_packet_lifetime; }

bool Channel::is_open() const {
  std::lock_guard lock(core_->mutex);
  return core_->is_open && !core_->closed;
}

void Channel::on_open(std::function<void()> handler) {
  {
    std::lock_guard lock(core_->mutex);
    // The channel can no longer open, so the handler is dropped without being run.
    if (core_->closed) return;
    if (!core_->is_open) {
      core_->open_handler = std::move(handler);
      return;
    }
  }
  core_->bridge.post(std::move(handler));
}

IoResult<std::shared_ptr<RawChannel>> Channel::detach() {
  std::lock_guard lock(core_->mutex);
  if (!core_->options.detach_enabled) return io_error(IoErrorKind::Other, "data channel detaching is not enabled");
  // `is_open` stays true after the end, so a channel that opened and then closed can still be
  // detached and its unread messages read.
  if (!core_->is_open) return io_error(IoErrorKind::Other, "data channel is not open");
  return std::make_shared<RawChannel>(core_);
}

IoResult<void> Channel::close() {
  if (!core_->channel) return {};
  auto result = core_->channel->close();
  // Ends the core at once, whatever the stack answered, so readers and writers need not wait for
  // its close event.
  core_->ended();
  return result;
}

boost::asio::awaitable<IoResult<std::size_t>> raw_channel_read(std::shared_ptr<RawChannel> channel,
                                                               std::span<std::uint8_t> into) {
  auto& core = *channel->core();
  auto [ec, item] = co_await core.inbox_rx->async_receive(use_tuple);
  if (ec) co_return std::unexpected(aborted_error());
  if (!item) co_return std::size_t{0};
  if (!*item) co_return std::unexpected(std::move(*item).error());
  const auto& message = **item;
  {
    std::lock_guard lock(core.mutex);
    // Gives the room back to received(), which counted these bytes before queueing the message.
    core.queued_bytes -= message.size();
  }
  // The message has already left the inbox, so one that does not fit is lost to the reader.
  if (message.size() > into.size()) {
    co_return std::unexpected(
        IoError(IoErrorKind::Other,
                fmt::format("message of {} bytes exceeds the {} byte read buffer", message.size(), into.size())));
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!message.empty()) std::memcpy(into.data(), message.data(), message.size());
  co_return message.size();
}

boost::asio::awaitable<IoResult<void>> raw_channel_write(std::shared_ptr<RawChannel> channel,
                                                         std::span<const std::uint8_t> message) {
  auto& core = *channel->core();
  // Each write has its own receiver, so concurrent writers do not mark changes as seen for one
  // another.
  auto writable = *core.writable_rx;
  for (;;) {
    // Must come before the checks: a change between them and the wait then still counts as new and
    // wakes this writer.
    writable.borrow_and_update();
    {
      std::lock_guard lock(core.mutex);
      if (core.closed) break;  // the stack's send reports it
    }
    // Exactly 1048576 buffered bytes still pass; one more waits for the event at 262144. The loop
    // then measures again, as another writer may have filled the buffer meanwhile.
    if (core.channel->buffered_amount() <= SEND_HIGH_WATER) break;
    auto [ec] = co_await writable.async_changed(use_tuple);
    if (ec) co_return std::unexpected(aborted_error());
  }
  co_return core.channel->send(message, true);
}

}  // namespace zeb_common::webrtc
