#pragma once
// A watch: one value that senders replace and receivers read, waking every
// waiting receiver on each change. Receivers see the newest value only, not
// every value sent. Thread-safe; a single sender or receiver object is used
// by one task at a time (copy it for another task).
//
//   auto [tx, rx] = async::watch_channel(State::Connecting);
//   for (;;) {
//     State s = rx.borrow_and_update();
//     if (s != State::Connecting) break;
//     auto [ec] = co_await rx.async_changed(asio::as_tuple(asio::use_awaitable));
//     if (ec) ...  // Errc::channel_closed: every sender is gone
//   }
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "libs/zeb_common/src/lib/async_wait.hpp"

namespace zeb_common::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  ~WatchState() {
    for (auto& w : waiters.take_all()) complete(w, error_code(asio::error::operation_aborted));
  }

  void senders_gone(std::unique_lock<std::mutex>& lock) {
    auto woken = waiters.take_all();
    lock.unlock();
    for (auto& w : woken) complete(w, error_code(Errc::channel_closed));
  }
  void receivers_gone(std::unique_lock<std::mutex>&) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitQueue<error_code> waiters;
};

template <class T>
using WatchSenderHandle = CountedHandle<WatchState<T>, &WatchState<T>::senders, &WatchState<T>::senders_gone>;
template <class T>
using WatchReceiverHandle = CountedHandle<WatchState<T>, &WatchState<T>::receivers, &WatchState<T>::receivers_gone>;

}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

template <class T>
class WatchSender : public detail::WatchSenderHandle<T> {
 public:
  // Stores the value and wakes every waiting receiver. False when no
  // receiver is left (the value is stored all the same).
  bool send(T value) {
    std::unique_lock lock(s_->mutex);
    s_->value = std::move(value);
    ++s_->version;
    const bool heard = s_->receivers > 0;
    auto woken = s_->waiters.take_all();
    lock.unlock();
    for (auto& w : woken) detail::complete(w, error_code());
    return heard;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }
  // A receiver for which the current value counts as seen.
  WatchReceiver<T> subscribe() const;

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
  using detail::WatchSenderHandle<T>::s_;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : detail::WatchSenderHandle<T>(std::move(s)) {}
};

template <class T>
class WatchReceiver : public detail::WatchReceiverHandle<T> {
 public:
  // A receiver of a watch whose senders are gone, holding T().
  WatchReceiver() requires std::default_initializable<T>
      : detail::WatchReceiverHandle<T>(std::make_shared<detail::WatchState<T>>(T())) {
    s_->senders = 0;
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }
  // A copy of the current value, which then counts as seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  // Whether a value newer than the last one seen was sent.
  bool has_changed() const {
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_;
  }
  // Whether every sender is gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->senders == 0;
  }

  // Completes (signature void(error_code)) once a value newer than the last
  // one seen exists, at once when there is one; it does not mark it seen
  // (borrow_and_update does). Errc::channel_closed when every sender is gone
  // and nothing new was sent; operation_aborted when cancelled.
  template <class Token>
  auto async_changed(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) {
          std::unique_lock lock(s->mutex);
          if (s->version != seen || s->senders == 0) {
            const error_code ec = s->version != seen ? error_code() : error_code(Errc::channel_closed);
            lock.unlock();
            detail::post_completion(std::move(handler), ec);
            return;
          }
          auto w = s->waiters.push(std::move(handler));
          detail::arm_cancellation(s, &detail::WatchState<T>::waiters, w,
                                   [] { return std::make_tuple(error_code(asio::error::operation_aborted)); });
        },
        token, s_, seen_);
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
  using detail::WatchReceiverHandle<T>::s_;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : detail::WatchReceiverHandle<T>(std::move(s)), seen_(seen) {}

  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(s_->mutex);
  ++s_->receivers;
  return WatchReceiver<T>(s_, s_->version);
}

// A watch holding `initial`, which counts as seen by the first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace zeb_common::async
