/*
 * Lets a coroutine wait until a watched connection state settles: Open is success, Closed an error
 * with its reason.
 */
#include "libs/zeb_common/src/webrtc/channel_state.hpp"

#include "libs/zeb_common/src/webrtc/awaiting.hpp"

namespace zeb_common::webrtc {

boost::asio::awaitable<IoResult<void>> webrtc_connection_watch(ChannelStateReceiver state) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // Marks the value as seen before judging it, so a state written after this still ends the wait
    // below.
    const ChannelState now = state.borrow_and_update();
    if (now.kind == ChannelState::Kind::Open) co_return IoResult<void>();
    if (now.kind == ChannelState::Kind::Closed)
      co_return std::unexpected(IoError(IoErrorKind::Other, "WebRTC connection closed: " + now.reason));
    auto [ec] = co_await state.async_changed(use_tuple);
    if (ec == asio::error::operation_aborted) co_return std::unexpected(aborted_error());
    if (ec) co_return std::unexpected(IoError(IoErrorKind::Other, ec.message()));
  }
}

}  // namespace zeb_common::webrtc
