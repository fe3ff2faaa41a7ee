#pragma once
// The common core of the asynchronous primitives (async_watch.hpp,
// async_semaphore.hpp, async_channel.hpp): a queue of suspended operations
// that any thread may complete or cancel, and the error codes of the
// primitives. Operations follow Asio's completion-token model, so they work
// with use_awaitable, as_tuple, awaitable operators (a deadline with `||`)
// and plain callbacks alike. A completion is always posted to the handler's
// own executor, never run inside the call that completes it; a waiting
// operation keeps its executor's context busy (outstanding work) and honours
// per-operation cancellation of any type by completing with
// boost::asio::error::operation_aborted.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zeb_common::async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Why an operation of a primitive failed (besides operation_aborted).
enum class Errc {
  semaphore_closed = 1,  // "semaphore closed"
  channel_closed = 2,    // "channel closed": every sender of a watch or channel is gone
};

const boost::system::error_category& error_category() noexcept;
inline error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), error_category()}; }

}  // namespace zeb_common::async

template <>
struct boost::system::is_error_code_enum<zeb_common::async::Errc> : std::true_type {};

namespace zeb_common::async::detail {

// One suspended operation.
// (Asio 1.26's any_completion_handler must only ever be move-constructed:
// its move assignment and its construction from an lvalue wrap it again.)
template <class... Args>
struct Waiter {
  template <class Handler>
  explicit Waiter(Handler&& h)
      : executor(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler(std::forward<Handler>(h)) {}

  // The handler's executor, tracking work so that its context keeps running.
  asio::any_io_executor executor;
  asio::any_completion_handler<void(Args...)> handler;
};

template <class... Args>
using WaiterPtr = std::shared_ptr<Waiter<Args...>>;

// Posts a handler's completion to its own executor.
template <class Handler, class... Values>
void post_completion(Handler handler, Values&&... values) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, asio::append(std::move(handler), std::forward<Values>(values)...));
}

// Completes a waiter that was taken off its queue; call it without the
// owner's lock held.
template <class... Args, class... Values>
void complete(const WaiterPtr<Args...>& waiter, Values&&... values) {
  asio::post(waiter->executor,
             [handler = std::move(waiter->handler),
              args = std::make_tuple(std::decay_t<Values>(std::forward<Values>(values))...)]() mutable {
               std::apply([&](auto&... a) { std::move(handler)(std::move(a)...); }, args);
             });
  waiter->executor = asio::any_io_executor();
}

// Waiters in arrival order. Every member is called with the owner's mutex held.
template <class... Args>
class WaitQueue {
 public:
  using Ptr = WaiterPtr<Args...>;

  template <class Handler>
  Ptr push(Handler&& handler) {
    auto waiter = std::make_shared<Waiter<Args...>>(std::forward<Handler>(handler));
    waiters_.push_back(waiter);
    return waiter;
  }
  bool erase(const Ptr& waiter) {
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it == waiters_.end()) return false;
    waiters_.erase(it);
    return true;
  }
  Ptr pop_front() {
    if (waiters_.empty()) return nullptr;
    Ptr front = std::move(waiters_.front());
    waiters_.pop_front();
    return front;
  }
  std::deque<Ptr> take_all() { return std::exchange(waiters_, {}); }
  bool empty() const noexcept { return waiters_.empty(); }
  std::size_t size() const noexcept { return waiters_.size(); }

 private:
  std::deque<Ptr> waiters_;
};

// Connects the waiter's cancellation slot, if it has one: a cancellation
// takes the waiter off `Owner::*queue` (under `owner->mutex`) and completes
// it with the values `cancelled()` returns as a tuple. Call it with the
// owner's mutex held, right after the push. A waiter completed meanwhile is
// left alone.
template <class Owner, class Queue, class... Args, class Cancelled>
void arm_cancellation(const std::shared_ptr<Owner>& owner, Queue Owner::*queue, const WaiterPtr<Args...>& waiter,
                      Cancelled cancelled) {
  auto slot = waiter->handler.get_cancellation_slot();
  if (!slot.is_connected()) return;
  slot.assign([weak_owner = std::weak_ptr<Owner>(owner), weak_waiter = std::weak_ptr<Waiter<Args...>>(waiter), queue,
               cancelled](asio::cancellation_type) {
    auto o = weak_owner.lock();
    auto w = weak_waiter.lock();
    if (!o || !w) return;
    std::unique_lock lock(o->mutex);
    if (!((*o).*queue).erase(w)) return;
    lock.unlock();
    std::apply([&](auto&&... values) { complete(w, std::move(values)...); }, cancelled());
  });
}

// A copyable handle on shared state that counts its copies in `Count`
// (under the state's mutex). When the last copy goes, `Gone` runs with that
// lock held; it may unlock it to complete waiters.
template <class State, std::size_t State::*Count, void (State::*Gone)(std::unique_lock<std::mutex>&)>
class CountedHandle {
 public:
  CountedHandle(const CountedHandle& other) : s_(other.s_) { retain(); }
  CountedHandle& operator=(const CountedHandle& other) {
    if (this != &other) {
      release();
      s_ = other.s_;
      retain();
    }
    return *this;
  }
  CountedHandle(CountedHandle&& other) noexcept : s_(std::move(other.s_)) {}
  CountedHandle& operator=(CountedHandle&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~CountedHandle() { release(); }

 protected:
  // Takes over a count already made for this handle.
  explicit CountedHandle(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

 private:
  void retain() {
    std::lock_guard lock(s_->mutex);
    ++((*s_).*Count);
  }
  void release() {
    if (!s_) return;
    {
      std::unique_lock lock(s_->mutex);
      if (--((*s_).*Count) == 0) ((*s_).*Gone)(lock);
    }
    s_.reset();
  }
};

}  // namespace zeb_common::async::detail
