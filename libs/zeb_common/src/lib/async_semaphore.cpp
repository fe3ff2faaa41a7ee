/*
 * Hands out a limited number of permits, queueing waiters when none is free. The state is shared
 * by the Semaphore and its outstanding Permits, so a permit can still be released after the
 * Semaphore is gone. Waiters are taken from the queue under the mutex but completed after it is
 * unlocked.
 */
#include "libs/zeb_common/src/lib/async_semaphore.hpp"

namespace zeb_common::async {
namespace detail {
namespace {

void abort_all(std::deque<WaiterPtr<error_code, Permit>> waiters, error_code ec) {
  for (auto& w : waiters) complete(w, ec, Permit());
}

}  // namespace

SemaphoreState::~SemaphoreState() { abort_all(waiters.take_all(), asio::error::operation_aborted); }

}  // namespace detail

void Permit::release() noexcept {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->closed) {
    // The permit passes straight to the next waiter without touching the count, so try_acquire
    // cannot take it in between.
    if (auto next = state_->waiters.pop_front()) {
      lock.unlock();
      detail::complete(next, error_code(), Permit(std::move(state_)));
      return;
    }
  }
  ++state_->permits;
  // Unlocked before the reset, since dropping the last reference destroys the mutex.
  lock.unlock();
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() {
  std::unique_lock lock(state_->mutex);
  auto waiters = state_->waiters.take_all();
  lock.unlock();
  detail::abort_all(std::move(waiters), asio::error::operation_aborted);
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

void Semaphore::add_permits(std::size_t n) {
  for (; n > 0; --n) {
    std::unique_lock lock(state_->mutex);
    auto next = state_->closed ? nullptr : state_->waiters.pop_front();
    if (!next) {
      // n is what remains: adding 3 with one waiter completes that waiter and adds 2 to the count.
      state_->permits += n;
      return;
    }
    lock.unlock();
    detail::complete(next, error_code(), Permit(state_));
  }
}

void Semaphore::close() {
  std::unique_lock lock(state_->mutex);
  // Set under the same lock that empties the queue, so later releases only raise the count.
  state_->closed = true;
  auto waiters = state_->waiters.take_all();
  lock.unlock();
  detail::abort_all(std::move(waiters), Errc::semaphore_closed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace zeb_common::async
