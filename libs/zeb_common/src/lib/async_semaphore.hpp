#pragma once
// A fair, closable counting semaphore and an asynchronous mutex built on it.
// Permits go to waiters in arrival order; a permit is an owned value that
// may move to another task (for example a background task that must finish
// before the next holder starts) and returns itself when destroyed. Closing
// fails every waiter and every later acquire with Errc::semaphore_closed;
// permits already handed out stay valid. Thread-safe.
//
//   auto [ec, permit] = co_await gate.async_acquire(asio::as_tuple(asio::use_awaitable));
//   if (ec) ...  // semaphore_closed, or operation_aborted when cancelled (a deadline with `||`)
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/zeb_common/src/lib/async_wait.hpp"

namespace zeb_common::async {

namespace detail {
struct SemaphoreState;
}

// One permit of a Semaphore (or the lock of an AsyncMutex); empty after a move
// or release().
class Permit {
 public:
  Permit() noexcept = default;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> state) noexcept : state_(std::move(state)) {}
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Permit() { release(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  // Returns the permit now (to the first waiter, if any).
  void release() noexcept;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {

struct SemaphoreState {
  explicit SemaphoreState(std::size_t n) : permits(n) {}
  ~SemaphoreState();

  std::mutex mutex;
  std::size_t permits;
  bool closed = false;
  WaitQueue<error_code, Permit> waiters;
};

}  // namespace detail

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  // Waiters still queued complete with operation_aborted.
  ~Semaphore();

  // Completes (signature void(error_code, Permit)) with a permit, at once
  // when one is free and nobody waits before; Errc::semaphore_closed once
  // closed; operation_aborted when cancelled. A permit that reaches no
  // handler (its handler is destroyed unrun) returns itself.
  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(error_code, Permit)>(
        [](auto handler, std::shared_ptr<detail::SemaphoreState> s) {
          std::unique_lock lock(s->mutex);
          if (s->closed || s->permits > 0) {
            const bool closed = s->closed;
            if (!closed) --s->permits;
            lock.unlock();
            if (closed) {
              detail::post_completion(std::move(handler), error_code(Errc::semaphore_closed), Permit());
            } else {
              detail::post_completion(std::move(handler), error_code(), Permit(s));
            }
            return;
          }
          auto w = s->waiters.push(std::move(handler));
          detail::arm_cancellation(s, &detail::SemaphoreState::waiters, w, [] {
            return std::make_tuple(error_code(asio::error::operation_aborted), Permit());
          });
        },
        token, state_);
  }

  // A permit when one is free and nobody waits; nothing otherwise or once closed.
  std::optional<Permit> try_acquire();
  // Adds n permits (handed to waiters first).
  void add_permits(std::size_t n);
  // Fails every waiter and every later acquire.
  void close();
  bool is_closed() const;
  std::size_t available_permits() const;
  // Operations waiting for a permit.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// A mutex for tasks: the lock is a Permit, held across suspensions and
// released when destroyed. Fair (arrival order).
class AsyncMutex {
 public:
  AsyncMutex() : semaphore_(1) {}

  // Completes (signature void(error_code, Permit)) holding the lock;
  // operation_aborted when cancelled.
  template <class Token>
  auto async_lock(Token&& token) {
    return semaphore_.async_acquire(std::forward<Token>(token));
  }
  std::optional<Permit> try_lock() { return semaphore_.try_acquire(); }
  bool is_locked() const { return semaphore_.available_permits() == 0; }
  std::size_t waiting() const { return semaphore_.waiting(); }

 private:
  Semaphore semaphore_;
};

}  // namespace zeb_common::async
