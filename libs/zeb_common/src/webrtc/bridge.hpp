#pragma once
// The hand-over between the stack's threads and this component: events of
// one peer connection go to the WebRTC I/O runtime on one strand, in the
// order the stack reported them; a stack operation's completion resumes the
// coroutine that awaits it on that coroutine's own executor.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/zeb_common/src/lib/async_wait.hpp"
#include "libs/zeb_common/src/lib/io_runtime.hpp"
#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc {

class EventBridge {
 public:
  // No runtime: every event is dropped.
  EventBridge() = default;
  explicit EventBridge(async::IoRuntime* runtime) : runtime_(runtime) {
    if (runtime_) strand_.emplace(runtime_->make_strand());
  }

  // Runs `f` on the runtime, after every event handed over before it.
  template <class F>
  void post(F&& f) const {
    if (runtime_) runtime_->post(*strand_, std::forward<F>(f));
  }
  // Starts a task on the same strand.
  void spawn(boost::asio::awaitable<void> task) const {
    if (runtime_) runtime_->spawn_on(*strand_, std::move(task));
  }

 private:
  async::IoRuntime* runtime_ = nullptr;
  std::optional<async::IoRuntime::Strand> strand_;
};

namespace detail {

// The awaiting coroutine's handler, completed once: by the stack, or with an
// error when the stack drops the operation without completing it.
template <class Handler, class T>
class OnceCompletion {
 public:
  explicit OnceCompletion(Handler handler) : handler_(std::move(handler)) {}
  ~OnceCompletion() {
    if (handler_) {
      async::detail::post_completion(std::move(*handler_),
                                     sys::Result<T>(sys::fail("the WebRTC stack dropped an operation")));
    }
  }
  void complete(sys::Result<T> result) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        handler.emplace(std::move(*handler_));
        handler_.reset();
      }
    }
    if (handler) async::detail::post_completion(std::move(*handler), std::move(result));
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

}  // namespace detail

// Awaits a stack operation started by `start(Completion<T>)`.
template <class T, class Start>
auto stack_call(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(sys::Result<T>)>(
      [](auto handler, Start start) {
        auto once = std::make_shared<detail::OnceCompletion<decltype(handler), T>>(std::move(handler));
        start(Completion<T>([once](sys::Result<T> result) { once->complete(std::move(result)); }));
      },
      boost::asio::use_awaitable, std::move(start));
}

inline auto await_create_offer(std::shared_ptr<PeerConnection> pc) {
  return stack_call<SessionDescription>(
      [pc](Completion<SessionDescription> done) { pc->create_offer(std::move(done)); });
}
inline auto await_create_answer(std::shared_ptr<PeerConnection> pc) {
  return stack_call<SessionDescription>(
      [pc](Completion<SessionDescription> done) { pc->create_answer(std::move(done)); });
}
inline auto await_set_local(std::shared_ptr<PeerConnection> pc, SessionDescription description) {
  return stack_call<void>([pc, description](Completion<void> done) mutable {
    pc->set_local_description(std::move(description), std::move(done));
  });
}
inline auto await_set_remote(std::shared_ptr<PeerConnection> pc, SessionDescription description) {
  return stack_call<void>([pc, description](Completion<void> done) mutable {
    pc->set_remote_description(std::move(description), std::move(done));
  });
}
inline auto await_add_candidate(std::shared_ptr<PeerConnection> pc, std::uint32_t mline, std::string candidate) {
  return stack_call<void>([pc, mline, candidate](Completion<void> done) mutable {
    pc->add_ice_candidate(mline, std::move(candidate), std::move(done));
  });
}
inline auto await_close(std::shared_ptr<PeerConnection> pc) {
  return stack_call<void>([pc](Completion<void> done) { pc->close(std::move(done)); });
}

}  // namespace zeb_common::webrtc
