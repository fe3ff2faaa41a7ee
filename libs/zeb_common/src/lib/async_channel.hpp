#pragma once
// An unbounded multi-producer, single-consumer queue. Senders never wait and
// may run on any thread; the receiver waits for the next value, and sees the
// end once every sender is gone and the queue is drained. With one value it
// serves as a one-shot result slot: when the receiver is gone, sent values
// are destroyed at once (in the sender's thread). Thread-safe.
//
//   auto [tx, rx] = async::unbounded_channel<std::string>();
//   auto [ec, item] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
//   if (!ec && !item) ...  // the end
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/zeb_common/src/lib/async_wait.hpp"

namespace zeb_common::async {

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;

namespace detail {

template <class T>
struct ChannelState {
  ~ChannelState() {
    for (auto& w : waiters.take_all()) complete(w, error_code(asio::error::operation_aborted), std::optional<T>());
  }

  void senders_gone(std::unique_lock<std::mutex>& lock) {
    auto ended = waiters.take_all();
    lock.unlock();
    for (auto& w : ended) complete(w, error_code(), std::optional<T>());
  }

  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue<error_code, std::optional<T>> waiters;
};

template <class T>
using ChannelSenderHandle = CountedHandle<ChannelState<T>, &ChannelState<T>::senders, &ChannelState<T>::senders_gone>;

}  // namespace detail

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel();

template <class T>
class UnboundedSender : public detail::ChannelSenderHandle<T> {
 public:
  // Queues the value (or hands it to the waiting receiver). False when the
  // receiver is gone; the value is destroyed then.
  bool send(T value) {
    std::unique_lock lock(s_->mutex);
    if (!s_->receiver_alive) {
      lock.unlock();
      return false;  // `value` goes with this frame, outside the lock
    }
    if (auto w = s_->waiters.pop_front()) {
      lock.unlock();
      detail::complete(w, error_code(), std::optional<T>(std::move(value)));
      return true;
    }
    s_->items.push_back(std::move(value));
    return true;
  }
  // Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel<T>();
  using detail::ChannelSenderHandle<T>::s_;
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> s) : detail::ChannelSenderHandle<T>(std::move(s)) {}
};

template <class T>
class UnboundedReceiver {
 public:
  // A receiver that has already seen the end.
  UnboundedReceiver() : s_(std::make_shared<detail::ChannelState<T>>()) { s_->senders = 0; }
  UnboundedReceiver(UnboundedReceiver&& other) noexcept : s_(std::move(other.s_)) {}
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() { release(); }

  // Completes (signature void(error_code, std::optional<T>)) with the next
  // value, at once when one is queued; with nothing (and no error) once every
  // sender is gone and the queue is empty; operation_aborted when cancelled
  // (no value is lost then).
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> s) {
          std::unique_lock lock(s->mutex);
          if (!s->items.empty() || s->senders == 0) {
            std::optional<T> item;
            if (!s->items.empty()) {
              item.emplace(std::move(s->items.front()));
              s->items.pop_front();
            }
            lock.unlock();
            detail::post_completion(std::move(handler), error_code(), std::move(item));
            return;
          }
          auto w = s->waiters.push(std::move(handler));
          detail::arm_cancellation(s, &detail::ChannelState<T>::waiters, w, [] {
            return std::make_tuple(error_code(asio::error::operation_aborted), std::optional<T>());
          });
        },
        token, s_);
  }

  // The next queued value, if any.
  std::optional<T> try_receive() {
    std::lock_guard lock(s_->mutex);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(s_->items.front()));
    s_->items.pop_front();
    return item;
  }
  // Whether every sender is gone (values may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(s_->mutex);
    return s_->senders == 0;
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel<T>();
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void release() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace zeb_common::async
