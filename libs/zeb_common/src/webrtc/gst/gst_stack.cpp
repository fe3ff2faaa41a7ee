/*
 * Runs WebRTC peer connections and data channels on GStreamer's webrtcbin element. Signal handlers
 * run on GStreamer's threads, copy what they were given and post it to one event thread, where
 * state changes, channel events and completions reach the caller in posting order. Channel events
 * also pass a gate in the peer, which holds them until the remote DTLS certificate has matched the
 * fingerprints of the accepted remote description; a mismatch fails the peer. The peer and channel
 * cores are shared between the caller's objects and the handlers, which hold them weakly, and
 * their mutexes are released before a caller's handler runs. A peer is configured and its signals
 * connected before its pipeline starts, and closing resets the channels before the pipeline stops.
 */
#include "libs/zeb_common/src/webrtc/gst/gst_stack.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/webrtc/gst/check_gate.hpp"
#include "libs/zeb_common/src/webrtc/gst/gst_library.hpp"

namespace zeb_common::webrtc::gst {
namespace {

// Log target for the stack's own lines: refused peers, ICE servers or local addresses that were
// not taken, and settings webrtcbin lacks.
constexpr std::string_view TARGET = "zeb_common::webrtc::gst";
// Lines about the configured servers go where the transport's own go.
constexpr std::string_view WEBRTC_TARGET = "zeb_common::webrtc";
// How long a close waits for the channels' resets to be acknowledged.
constexpr auto CLOSE_RESET_WAIT = std::chrono::milliseconds(500);

// The stack's own thread: runs posted work in order. Process-wide, never
// destroyed (work posted by GStreamer's threads may arrive at any time).
class EventQueue {
 public:
  // Starts the thread in the constructor body, when the mutex, condition variable and deque
  // declared further down already exist, so run() never sees them half built. The thread is
  // detached and uses `this` for ever, which is why the queue must not be destroyed.
  EventQueue() {
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "webrtc-gst");
      run();
    }).detach();
  }
  // Callable from any thread, including from work that is itself running on the queue, because
  // run() holds no lock while it calls the work. The notification comes after the unlock, so the
  // woken thread does not block on the mutex again.
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

 private:
  // Work must not throw, since an exception leaving this detached thread ends the process, and
  // should not block for long, since all peers share the thread. `work` lives inside the loop
  // body, so whatever it captured is released before the next wait; that release may be the last
  // one of a peer.
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !work_.empty(); });
        work = std::move(work_.front());
        work_.pop_front();
      }
      work();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
};

// The first call creates the queue and its thread; C++ makes the initialisation of a local static
// happen once even when several threads arrive together.
EventQueue& EVENTS() {
  static auto* queue = new EventQueue();
  return *queue;
}

// Takes ownership of `error`: the message is copied first, then the error is freed. With a null
// error, or one without a message, the result is `fallback`, so callers can pass on whatever GLib
// left them.
std::string error_text(const GstLibrary& lib, GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) lib.error_free(error);
  return text;
}

// For strings that GLib hands over to the caller, such as those read with object_get. Copies the
// text and frees the original; null becomes an empty string.
std::string take_string(const GstLibrary& lib, gchar* text) {
  std::string out = text ? text : "";
  if (text) lib.free(text);
  return out;
}

// Destroy notification of a signal connection: GObject calls it when the closure goes away, by
// disconnection or with the instance, so each box is deleted exactly once.
template <class Box>
void delete_box(gpointer data, GClosure*) {
  delete static_cast<Box*>(data);
}

// Moves `box` to the heap and gives it to the connection, which passes it to `callback` as its
// last argument. The casts switch off type checking: the callback's signature must fit the signal,
// and the type it casts `data` to must be the Box given here, or memory is misread without any
// compile error.
template <class Box, class Fn>
void connect(const GstLibrary& lib, gpointer instance, const char* signal, Fn callback, Box box) {
  lib.signal_connect_data(instance, signal, reinterpret_cast<GCallback>(callback), new Box(std::move(box)),
                          &delete_box<Box>, GConnectFlags(0));
}

struct PeerCore;

// The stack's side of one data channel, shared with the signal handlers.
struct ChannelCore {
  // Takes over one reference to the channel, which the destructor gives back. A caller that only
  // borrowed the channel, as on_remote_channel() does, must add a reference first.
  ChannelCore(const GstLibrary& l, GstWebRTCDataChannel* c, std::weak_ptr<PeerCore> p)
      : lib(&l), channel(c), peer(std::move(p)) {}
  ~ChannelCore() { lib->object_unref(channel); }

  // Returns a copy, so the handlers stay installed for later events, and the caller runs them
  // without the mutex. A handler may therefore call set_handlers() on its own channel without a
  // deadlock.
  DataChannelHandlers take_handlers() {
    std::lock_guard lock(mutex);
    return handlers;
  }

  const GstLibrary* lib;
  GstWebRTCDataChannel* channel;  // a reference of our own
  std::weak_ptr<PeerCore> peer;
  std::mutex mutex;
  DataChannelHandlers handlers;
};

// Weak on purpose: the core owns a reference to the channel and the channel owns this box through
// its connection, so a strong pointer would close a cycle and neither would ever be freed.
struct ChannelBox {
  std::weak_ptr<ChannelCore> core;
};

// The stack's side of one peer connection; signal handlers hold it weakly
// and hand everything to EVENTS().
struct PeerCore : std::enable_shared_from_this<PeerCore> {
  PeerCore(const GstLibrary& l, const PeerConfig& config)
      : lib(&l), multicast_dns(config.multicast_dns), congestion_control_off(config.congestion_control_off) {}
  // The pipeline has to be in the NULL state before its last reference goes, hence stop() first.
  // `webrtc` is not released here because the bin owns it. After a failed creation `pipeline` is
  // null and both steps skip it.
  ~PeerCore() {
    stop();
    if (dtls) lib->object_unref(dtls);
    if (pipeline) lib->gst_object_unref(pipeline);
  }

  // Sets the pipeline to NULL once; later callers wait for the first.
  void stop() {
    // `closed` is set before the pipeline stops, so work already waiting on EVENTS() is dropped
    // instead of using a stopping element. The mutex is released before the state change: that
    // call waits for GStreamer's threads, and one of them may want the mutex to store the accepted
    // fingerprints, which would deadlock.
    std::call_once(stopped, [this] {
      {
        std::lock_guard lock(mutex);
        closed = true;
        gate.fail();
      }
      if (pipeline) lib->element_set_state(pipeline, GST_STATE_NULL);
    });
  }
  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  // Resets the open channels, so that the remote peer hears of the close,
  // and waits a little for the resets to go out; stopping alone is silent.
  void reset_channels() {
    // Strong references are collected under the mutex and used after it is released, so no call
    // into GStreamer is made with the lock held and no channel disappears during the wait. A peer
    // that is already closed has nothing left to reset.
    std::vector<std::shared_ptr<ChannelCore>> open;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      for (auto& weak : channels)
        if (auto channel = weak.lock()) open.push_back(std::move(channel));
    }
    auto state_of = [this](const ChannelCore& channel) {
      gint state = 0;
      lib->object_get(channel.channel, "ready-state", &state, nullptr);
      return state;
    };
    // Channels that are not open are neither closed nor waited for; one still connecting could
    // otherwise use up the whole wait.
    std::erase_if(open, [&](const auto& c) { return state_of(*c) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN; });
    for (auto& channel : open) lib->data_channel_close(channel->channel);
    // Polls every 5 ms until all the channels are closed or the deadline passes, so with 500 ms
    // that is about 100 rounds at most. An empty list ends at once. The calling thread is blocked
    // meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + CLOSE_RESET_WAIT;
    while (std::chrono::steady_clock::now() < deadline && std::any_of(open.begin(), open.end(), [&](const auto& c) {
             return state_of(*c) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
           })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // On EVENTS(): reports a state once, and nothing after Failed or Closed.
  void report(PeerState state) {
    // The handler is copied under the mutex and called without it, because it may call back into
    // the peer. For example Connecting, Connecting, Failed, Closed arrives as Connecting, Failed:
    // the repeat equals last_state, and Closed comes after `ended` was set. New is not reported as
    // a first state, since last_state starts with it.
    std::function<void(PeerState)> handler;
    {
      std::lock_guard lock(mutex);
      if (ended || state == last_state) return;
      last_state = state;
      ended = state == PeerState::Failed || state == PeerState::Closed;
      handler = state_handler;
    }
    if (handler) handler(state);
  }

  // On EVENTS(): a channel event carrying `bytes` of message, held until
  // the DTLS peer was checked.
  void gated(std::function<void()> event, std::uint64_t bytes = 0) {
    // The gate decides under the mutex, but the event runs after the unlock: a handler may ask for
    // ready_state(), which locks the same non-recursive mutex. Events of a closed peer are
    // dropped. Overflow fails the whole peer, because leaving out one message would break the
    // channel's stream unnoticed.
    CheckGate::Admit admitted;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      admitted = gate.admit(event, bytes);
    }
    switch (admitted) {
      case CheckGate::Admit::Run: event(); break;
      case CheckGate::Admit::Held:
      case CheckGate::Admit::Dropped: break;
      case CheckGate::Admit::Overflowed:
        refuse("more than " + std::to_string(MAX_QUEUED_RECEIVE_BYTES) +
               " bytes of channel events arrived before the DTLS check");
        break;
    }
  }

  // On EVENTS(): the peer fails. Nothing more of it is used, and its
  // pipeline stops off this thread (stopping waits for GStreamer's threads).
  void refuse(const std::string& why) {
    {
      // The gate fails first, so no held event can be delivered any more. Failed is then reported,
      // which also sets `ended`, so a later close() does not add a Closed. Setting `closed` last
      // makes post_to_peer() drop whatever is still queued.
      std::lock_guard lock(mutex);
      gate.fail();
    }
    log::warn(TARGET, "WebRTC peer refused: {}", why);
    report(PeerState::Failed);
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    // The thread holds the core strongly, so it stays alive until stop() has returned even if the
    // caller lets go of the peer in its Failed handler.
    auto self = shared_from_this();
    std::thread([self] { self->stop(); }).detach();
  }

  void connection_state_changed();
  void gathering_state_changed();
  // webrtcbin keeps its connection state when the remote peer closes DTLS:
  // the transport's own state tells.
  void watch_dtls();
  void dtls_state_changed();
  sys::Result<std::vector<std::uint8_t>> remote_certificate() const;

  // The function table is kept for the life of the process, so this plain pointer, and those in
  // the boxes, cannot dangle.
  const GstLibrary* lib;
  GstElement* pipeline = nullptr;  // owned; holds webrtc
  // Not a reference of its own: the element belongs to the pipeline's bin and is valid as long as
  // `pipeline` is held.
  GstElement* webrtc = nullptr;
  GObject* dtls = nullptr;  // a reference of our own, once connected
  const bool multicast_dns;
  // May be null. Otherwise the flag belongs to the configuration's owner and must outlive the
  // peer, since it is read when the connection comes up.
  const std::atomic<bool>* congestion_control_off;
  std::once_flag stopped;

  // Guards the fields below it. It is not recursive, so no caller's handler and no function that
  // locks it may be called while it is held.
  std::mutex mutex;
  // `closed` and `ended` differ: `closed` stops the use of the peer, `ended` only stops further
  // state reports. stop() sets `closed` before the final Closed has been reported, so one flag
  // could not serve for both.
  bool closed = false;
  bool ended = false;
  bool gathering_done = false;
  PeerState last_state = PeerState::New;
  CheckGate gate;
  // The values of the accepted remote description's fingerprint lines, hash name and digest
  // together. Replaced as a whole with each accepted remote description.
  std::vector<std::string> remote_fingerprints;
  // Weak entries, so the list does not keep a channel alive that the caller has dropped; readers
  // skip the expired ones.
  std::vector<std::weak_ptr<ChannelCore>> channels;
  std::function<void(PeerState)> state_handler;
  std::function<void(std::optional<std::string>)> candidate_handler;
  std::function<void(std::shared_ptr<DataChannel>)> channel_handler;
};

// Carries the function table beside the weak peer, because on_remote_channel() needs the table
// without locking the peer.
struct PeerBox {
  std::weak_ptr<PeerCore> core;
  const GstLibrary* lib;
};

// Runs `work` on EVENTS() with the peer, unless it is gone or closed.
template <class Fn>
void post_to_peer(const std::weak_ptr<PeerCore>& weak, Fn work) {
  // Whether the peer is gone or closed is tested when the work runs, not when it is posted, so a
  // close in between cancels it. The strong reference is taken only on this thread; if it turns
  // out to be the last one, the pipeline is stopped here and not on a GStreamer thread.
  EVENTS().post([weak, work = std::move(work)]() mutable {
    auto core = weak.lock();
    if (!core || core->is_closed()) return;
    work(*core);
  });
}

// Runs `event` on EVENTS() through the peer's gate with the channel's
// handlers; it carries `bytes` of message.
template <class Fn>
void post_channel_event(const std::weak_ptr<ChannelCore>& weak, Fn event, std::uint64_t bytes = 0) {
  // The handlers are looked up when the gate lets the event run, not when the signal fired. A
  // message that arrives before the caller has installed its handlers, and is held, is therefore
  // still delivered to them. A held event keeps its channel alive through `core`.
  EVENTS().post([weak, event = std::move(event), bytes]() mutable {
    auto core = weak.lock();
    if (!core) return;
    auto peer = core->peer.lock();
    if (!peer) return;
    peer->gated([core, event = std::move(event)]() mutable { event(core->take_handlers()); }, bytes);
  });
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  post_channel_event(static_cast<ChannelBox*>(data)->core, [](DataChannelHandlers h) {
    if (h.on_open) h.on_open();
  });
}
void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  post_channel_event(static_cast<ChannelBox*>(data)->core, [](DataChannelHandlers h) {
    if (h.on_close) h.on_close();
  });
}
// The error is only lent for the duration of the signal, so its text is copied before the event is
// posted.
void on_channel_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  std::string text = error && error->message ? error->message : "data channel error";
  post_channel_event(static_cast<ChannelBox*>(data)->core, [text](DataChannelHandlers h) {
    if (h.on_error) h.on_error(text);
  });
}
void on_channel_buffered_low(GstWebRTCDataChannel*, gpointer data) {
  post_channel_event(static_cast<ChannelBox*>(data)->core, [](DataChannelHandlers h) {
    if (h.on_buffered_amount_low) h.on_buffered_amount_low();
  });
}

// `lib` is needed to read the GBytes on the signal's own thread, where the channel core is not
// locked.
struct MessageBox {
  std::weak_ptr<ChannelCore> core;
  const GstLibrary* lib;
};
void post_message(const MessageBox& box, std::vector<std::uint8_t> message, bool binary) {
  // Read before the call below, whose lambda moves the message away; the order in which arguments
  // are evaluated is not fixed, so taking the size there could give 0.
  const std::uint64_t size = message.size();
  post_channel_event(
      box.core,
      [message = std::move(message), binary](DataChannelHandlers h) mutable {
        if (h.on_message) h.on_message(std::move(message), binary);
      },
      size);
}
// Copies the payload, because the GBytes belongs to the emitter and may be gone once the signal
// returns. A null or empty GBytes is still posted, as an empty binary message.
void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto* box = static_cast<MessageBox*>(data);
  std::vector<std::uint8_t> message;
  if (bytes) {
    gsize size = 0;
    const auto* p = static_cast<const std::uint8_t*>(box->lib->bytes_get_data(bytes, &size));
    if (p && size) message.assign(p, p + size);
  }
  post_message(*box, std::move(message), true);
}
// Text travels as bytes with `binary` false, so both kinds of message share one handler and one
// count of held bytes. Null text becomes an empty message.
void on_channel_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto* box = static_cast<MessageBox*>(data);
  std::string copy = text ? text : "";
  post_message(*box, std::vector<std::uint8_t>(copy.begin(), copy.end()), false);
}

// Connects the channel's signals before anything else can see it, so that
// no message is lost.
std::shared_ptr<ChannelCore> adopt_channel(const GstLibrary& lib, GstWebRTCDataChannel* channel,
                                           std::weak_ptr<PeerCore> peer) {
  // Takes over the caller's reference to `channel`. The boxes convert the shared pointer to a weak
  // one, so the returned pointer is the only owner: if the caller drops it, the channel's
  // reference goes too and later signals find nothing to post to.
  auto core = std::make_shared<ChannelCore>(lib, channel, std::move(peer));
  connect(lib, channel, "on-open", &on_channel_open, ChannelBox{core});
  connect(lib, channel, "on-close", &on_channel_close, ChannelBox{core});
  connect(lib, channel, "on-error", &on_channel_error, ChannelBox{core});
  connect(lib, channel, "on-buffered-amount-low", &on_channel_buffered_low, ChannelBox{core});
  connect(lib, channel, "on-message-data", &on_channel_data, MessageBox{core, &lib});
  connect(lib, channel, "on-message-string", &on_channel_string, MessageBox{core, &lib});
  return core;
}

// Without this entry a channel would get no reset when the peer closes and no on_close when the
// remote side ends DTLS.
void register_channel(PeerCore& peer, const std::shared_ptr<ChannelCore>& channel) {
  std::lock_guard lock(peer.mutex);
  peer.channels.push_back(channel);
}

// The caller's view of a channel. Label, order and reliability are read once at construction;
// state and buffered amount are asked from webrtcbin on every call.
class GstChannel : public DataChannel {
 public:
  explicit GstChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {
    const GstLibrary& lib = *core_->lib;
    gchar* label = nullptr;
    gboolean ordered = TRUE;
    // -1 stands for "no limit set", and only values that fit 16 bits are kept: -1 gives an empty
    // optional, 0 gives 0 (no retransmission at all) and 65535 is the largest accepted. The
    // variables passed to object_get must have the exact types of the properties, as a variadic
    // call converts nothing.
    gint retransmits = -1, lifetime = -1;
    lib.object_get(core_->channel, "label", &label, "ordered", &ordered, "max-retransmits", &retransmits,
                   "max-packet-lifetime", &lifetime, nullptr);
    label_ = take_string(lib, label);
    ordered_ = ordered != FALSE;
    if (retransmits >= 0 && retransmits <= 0xffff) retransmits_ = static_cast<std::uint16_t>(retransmits);
    if (lifetime >= 0 && lifetime <= 0xffff) lifetime_ = static_cast<std::uint16_t>(lifetime);
  }

  std::string label() const override { return label_; }
  bool ordered() const override { return ordered_; }
  std::optional<std::uint16_t> max_retransmits() const override { return retransmits_; }
  std::optional<std::uint16_t> max_packet_lifetime() const override { return lifetime_; }

  // A channel whose peer is gone or closed counts as Closed, whatever webrtcbin says. While the
  // certificate check is pending an open channel is shown as Connecting, which also makes send()
  // refuse.
  ChannelReadyState ready_state() const override {
    auto peer = core_->peer.lock();
    if (!peer || peer->is_closed()) return ChannelReadyState::Closed;
    gint state = 0;
    core_->lib->object_get(core_->channel, "ready-state", &state, nullptr);
    switch (static_cast<GstWebRTCDataChannelState>(state)) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: {
        std::lock_guard lock(peer->mutex);
        // Open only once the DTLS peer passed the check.
        return peer->gate.state() == CheckGate::State::Passed ? ChannelReadyState::Open : ChannelReadyState::Connecting;
      }
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return ChannelReadyState::Closing;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return ChannelReadyState::Closed;
      default: return ChannelReadyState::Connecting;
    }
  }
  std::uint64_t buffered_amount() const override {
    // The width must match the 64-bit property, because object_get writes through the pointer
    // without knowing the variable's size.
    guint64 amount = 0;
    core_->lib->object_get(core_->channel, "buffered-amount", &amount, nullptr);
    return amount;
  }
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override {
    // The explicit guint64 fixes the width of the variadic argument; a narrower integer would be
    // read wrongly by the callee.
    core_->lib->object_set(core_->channel, "buffered-amount-low-threshold", guint64{bytes}, nullptr);
  }
  // Replaces the whole set. Events already queued or held use the new handlers too, since they
  // look them up only when they run.
  void set_handlers(DataChannelHandlers handlers) override {
    std::lock_guard lock(core_->mutex);
    core_->handlers = std::move(handlers);
  }
  // A closed peer gives BrokenPipe, so callers can tell the end of the connection from a channel
  // that is merely not open yet.
  sys::Result<void> send(std::span<const std::uint8_t> message, bool binary) override {
    const GstLibrary& lib = *core_->lib;
    auto peer = core_->peer.lock();
    if (!peer || peer->is_closed()) return sys::fail(sys::ErrorKind::BrokenPipe, "WebRTC peer connection closed");
    // Goes through ready_state() rather than the raw property, so nothing is sent before the
    // remote certificate has passed the check.
    if (ready_state() != ChannelReadyState::Open) return sys::fail("data channel is not open");
    GError* error = nullptr;
    gboolean sent = FALSE;
    if (binary) {
      // bytes_new copies the message, so the caller's span need not outlive this call. The
      // reference made here is given back whether or not the send succeeds.
      GBytes* bytes = lib.bytes_new(message.data(), message.size());
      sent = lib.data_channel_send_data_full(core_->channel, bytes, &error);
      lib.bytes_unref(bytes);
    } else {
      // The send function takes a NUL-terminated string and a span is not terminated, hence the
      // copy.
      const std::string text(message.begin(), message.end());
      sent = lib.data_channel_send_string_full(core_->channel, text.c_str(), &error);
    }
    if (!sent) return sys::fail("data channel send failed: " + error_text(lib, error, "unknown error"));
    return {};
  }
  sys::Result<void> close() override {
    auto peer = core_->peer.lock();
    if (!peer || peer->is_closed()) return {};  // the pipeline is stopped: nothing left to reset
    core_->lib->data_channel_close(core_->channel);
    return {};
  }

 private:
  std::shared_ptr<ChannelCore> core_;
  std::string label_;
  bool ordered_ = true;
  std::optional<std::uint16_t> retransmits_;
  std::optional<std::uint16_t> lifetime_;
};

// -- peer connection signals --

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  // Copied at once, as the string belongs to the signal. A leading "a=" is cut, so "a=candidate:1
  // ..." becomes "candidate:1 ...", the form the handler gets in either case.
  std::string text = candidate ? candidate : "";
  if (text.starts_with("a=")) text.erase(0, 2);
  post_to_peer(static_cast<PeerBox*>(data)->core, [text](PeerCore& core) {
    std::function<void(std::optional<std::string>)> handler;
    {
      std::lock_guard lock(core.mutex);
      // After the end of gathering was announced, late candidates are dropped, so the empty
      // optional stays the last thing the handler sees.
      if (core.gathering_done) return;
      handler = core.candidate_handler;
    }
    if (handler && !text.empty()) handler(text);
  });
}
// The new value is not carried along; it is read when the work runs. If CONNECTING and CONNECTED
// follow each other before the queue gets there, both reads give Connected, report() drops the
// second, and Connecting is not seen.
void on_connection_state(GObject*, GParamSpec*, gpointer data) {
  post_to_peer(static_cast<PeerBox*>(data)->core, [](PeerCore& core) { core.connection_state_changed(); });
}
void on_gathering_state(GObject*, GParamSpec*, gpointer data) {
  post_to_peer(static_cast<PeerBox*>(data)->core, [](PeerCore& core) { core.gathering_state_changed(); });
}
// The peer is never locked here: the last holder's release stops the
// pipeline, which must not happen on a GStreamer thread.
void on_remote_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* box = static_cast<PeerBox*>(data);
  if (!channel) return;
  const GstLibrary& lib = *box->lib;
  // The signal only lends the channel, and the core made next gives back one reference when it is
  // destroyed, so one is added here. The handlers are connected before this signal returns, while
  // webrtcbin is still announcing the channel.
  lib.object_ref(channel);
  auto core = adopt_channel(lib, channel, box->core);
  post_to_peer(box->core, [core](PeerCore& p) {
    register_channel(p, core);
    // The caller learns of the channel only after the certificate check. Capturing `p` by
    // reference works because the event either runs at once or waits in p's own gate, and so
    // cannot outlive the peer.
    p.gated([core, &p] {
      auto facade = std::make_shared<GstChannel>(core);
      std::function<void(std::shared_ptr<DataChannel>)> handler;
      {
        std::lock_guard lock(p.mutex);
        handler = p.channel_handler;
      }
      if (handler) handler(std::move(facade));
    });
  });
}

void on_dtls_state(GObject*, GParamSpec*, gpointer data) {
  post_to_peer(static_cast<PeerBox*>(data)->core, [](PeerCore& core) { core.dtls_state_changed(); });
}

// Called from the one branch of connection_state_changed() that passes the gate, so `dtls` is
// filled once and no earlier reference is overwritten. Both object_get calls return a new
// reference: the SCTP transport's is given back here, the DTLS transport's in the destructor.
void PeerCore::watch_dtls() {
  GObject* sctp = nullptr;
  lib->object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return;
  {
    std::lock_guard lock(mutex);
    lib->object_get(sctp, "transport", &dtls, nullptr);
  }
  lib->object_unref(sctp);
  if (!dtls) return;
  connect(*lib, dtls, "notify::state", &on_dtls_state, PeerBox{weak_from_this(), lib});
  // Reads the state once by hand: a change that happened before the handler was connected sends no
  // notification, and the remote side's close would be missed.
  dtls_state_changed();
}

// A failed transport fails the peer, while a closed one ends only the channels and leaves the
// peer's reported state alone. Nothing marks a channel as already ended, so an on_close handler
// must accept being called again when the channel's own signal fires as well.
void PeerCore::dtls_state_changed() {
  gint state = 0;
  lib->object_get(dtls, "state", &state, nullptr);
  if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
    report(PeerState::Failed);
  } else if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) {
    // The remote peer closed: its channels end (readers see the end).
    std::vector<std::shared_ptr<ChannelCore>> ended;
    {
      std::lock_guard lock(mutex);
      for (auto& weak : channels)
        if (auto channel = weak.lock()) ended.push_back(std::move(channel));
    }
    for (auto& channel : ended) {
      gated([channel] {
        auto handlers = channel->take_handlers();
        if (handlers.on_close) handlers.on_close();
      });
    }
  }
}

// The handler gets an empty optional as the end-of-candidates mark. `gathering_done` makes that
// happen once, even if the property changes again later.
void PeerCore::gathering_state_changed() {
  gint state = 0;
  lib->object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::function<void(std::optional<std::string>)> handler;
  {
    std::lock_guard lock(mutex);
    if (gathering_done) return;
    gathering_done = true;
    handler = candidate_handler;
  }
  if (handler) handler(std::nullopt);
}

// Walks from webrtcbin to the SCTP transport, to its DTLS transport and to that one's PEM
// certificate, then converts it to DER, the form fingerprints are computed over. Each step can be
// missing before the connection is up and has its own error. The references and OpenSSL objects
// obtained on the way are released before the next check can return.
sys::Result<std::vector<std::uint8_t>> PeerCore::remote_certificate() const {
  GObject* sctp = nullptr;
  lib->object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return sys::fail("no SCTP transport yet");
  // Hides the member of the same name, which is still null at the first check, because
  // watch_dtls() runs only after it.
  GObject* dtls = nullptr;
  lib->object_get(sctp, "transport", &dtls, nullptr);
  lib->object_unref(sctp);
  if (!dtls) return sys::fail("no DTLS transport yet");
  gchar* pem = nullptr;
  lib->object_get(dtls, "remote-certificate", &pem, nullptr);
  lib->object_unref(dtls);
  const std::string text = take_string(*lib, pem);
  if (text.empty()) return sys::fail("no remote DTLS certificate yet");
  // The BIO reads straight from `text` without copying, so `text` must live until the BIO is
  // freed.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!cert) return sys::fail("the remote DTLS certificate is not PEM");
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  X509_free(cert);
  if (length <= 0) return sys::fail("the remote DTLS certificate has no DER form");
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Connected is the one state that is not passed straight on: the first time, the certificate is
// checked before anyone hears of it. After a Disconnected the gate is no longer pending, so a
// second Connected is reported without another check.
void PeerCore::connection_state_changed() {
  gint value = 0;
  lib->object_get(webrtc, "connection-state", &value, nullptr);
  PeerState state = PeerState::Unspecified;
  switch (static_cast<GstWebRTCPeerConnectionState>(value)) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: state = PeerState::New; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: state = PeerState::Connecting; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: state = PeerState::Connected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: state = PeerState::Disconnected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: state = PeerState::Failed; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: state = PeerState::Closed; break;
  }
  if (state != PeerState::Connected) {
    report(state);
    return;
  }
  bool pending = false;
  std::vector<std::string> fingerprints;
  {
    std::lock_guard lock(mutex);
    pending = gate.state() == CheckGate::State::Pending;
    fingerprints = remote_fingerprints;
  }
  if (pending) {
    // Reached once per peer, as the gate leaves Pending below; the note about congestion control
    // is therefore not repeated on a reconnect.
    if (congestion_control_off && congestion_control_off->load()) {
      log::debug(TARGET, "SCTP congestion control cannot be switched off in webrtcbin; it stays on");
    }
    auto der = remote_certificate();
    // A certificate that cannot be read counts as a failed check, so its error refuses the peer
    // just as a mismatch does.
    auto verdict = der ? check_certificate_fingerprints(*der, fingerprints) : sys::Result<void>(sys::fail(der.error()));
    if (!verdict) {
      refuse(verdict.error().message);
      return;
    }
    // The gate passes first, so a handler told of Connected already sees its channels as open; the
    // held events follow after the report. All this is one piece of work on EVENTS(), so no newer
    // channel event can slip in ahead of the held ones.
    std::vector<std::function<void()>> events;
    {
      std::lock_guard lock(mutex);
      events = gate.pass();
    }
    report(PeerState::Connected);
    watch_dtls();
    for (auto& event : events) event();
    return;
  }
  report(state);
}

// -- addresses, fingerprints, TURN URIs --

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Keeps letters, digits and the four marks - . _ ~, and turns any other byte into % and two hex
  // digits: "a:b@" becomes "a%3Ab%40". The loop variable is unsigned because a negative char would
  // give a wrong index into HEX for bytes from 0x80 up.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

// Hash names are compared without regard to case, so "SHA-256" and "sha-256" are the same. Null
// means an unknown hash, which the caller skips instead of treating it as a mismatch.
const EVP_MD* digest_named(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "sha-1") return EVP_sha1();
  if (lower == "sha-224") return EVP_sha224();
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-384") return EVP_sha384();
  if (lower == "sha-512") return EVP_sha512();
  return nullptr;
}

// Gives the notation of SDP fingerprints: the bytes 0x0A 0xFF become "0A:FF". No bytes give an
// empty string.
std::string hex_with_colons(const unsigned char* data, std::size_t size) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out.push_back(':');
    out.push_back(HEX[data[i] >> 4]);
    out.push_back(HEX[data[i] & 15]);
  }
  return out;
}

// The sizes are compared first because std::equal runs over the length of `a` and would read past
// the end of a shorter `b`. Letter case is ignored, since the remote side may write its hex in
// lower case.
bool same_hex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::toupper(x) == std::toupper(y);
         });
}

}  // namespace

// Lists the addresses of interfaces that are up, in system order and without duplicates; an empty
// `filter` accepts all. Loopback addresses are returned only when nothing else was kept, so a host
// without a network can still connect to itself. If the interfaces cannot be read the list is
// empty.
std::vector<std::string> local_ice_addresses(const std::function<bool(const boost::asio::ip::address&)>& filter) {
  std::vector<std::string> kept, loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return kept;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    boost::asio::ip::address address;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket address is in network byte order, while address_v4 takes a number in host
      // order.
      address = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      address = boost::asio::ip::address_v6(bytes);
    } else {
      continue;
    }
    if (filter && !filter(address)) continue;
    const std::string text = address.to_string();
    auto& into = address.is_loopback() ? loopback : kept;
    if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(text);
  }
  ::freeifaddrs(list);
  return kept.empty() ? loopback : kept;
}

// Collects the values from the session part and from all media parts into one list, in the order
// of the text: the line "a=fingerprint:sha-256 AB:CD" gives "sha-256 AB:CD". Lines may end in CRLF
// or LF, and the last one may have no ending.
std::vector<std::string> sdp_fingerprints(std::string_view sdp) {
  std::vector<std::string> out;
  constexpr std::string_view PREFIX = "a=fingerprint:";
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(PREFIX)) out.emplace_back(line.substr(PREFIX.size()));
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  return out;
}

// Every fingerprint with a known hash must match, not just one of them. Entries without a space or
// with an unknown hash are skipped, but at least one known entry is required: a matching sha-256
// beside an unknown "foo" passes, while "foo" alone or an empty list fails.
sys::Result<void> check_certificate_fingerprints(std::span<const std::uint8_t> der,
                                                 const std::vector<std::string>& fingerprints) {
  std::size_t known = 0;
  for (const auto& fingerprint : fingerprints) {
    const std::size_t space = fingerprint.find(' ');
    if (space == std::string::npos) continue;
    const EVP_MD* md = digest_named(std::string_view(fingerprint).substr(0, space));
    if (!md) continue;
    ++known;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), hash, &length, md, nullptr) != 1)
      return sys::fail("cannot hash the remote DTLS certificate");
    std::string_view value = std::string_view(fingerprint).substr(space + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    while (value.ends_with(' ')) value.remove_suffix(1);
    if (!same_hex(value, hex_with_colons(hash, length)))
      return sys::fail("the remote DTLS certificate does not match the fingerprint of the remote description");
  }
  if (known == 0) return sys::fail("the remote description has no fingerprint of a known hash");
  return {};
}

std::string turn_server_uri(std::string_view url, std::string_view username, std::string_view credential) {
  const std::size_t colon = url.find(':');
  const std::string_view scheme = url.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
  return std::string(scheme) + "://" + percent_encode(username) + ":" + percent_encode(credential) + "@" +
         std::string(rest);
}

namespace {

std::string_view url_scheme(std::string_view url) { return url.substr(0, url.find(':')); }

// The ICE servers as webrtcbin takes them: its one STUN server, and TURN
// servers with their credentials.
void apply_ice_servers(const GstLibrary& lib, GstElement* webrtc, const std::vector<IceServer>& servers) {
  bool have_stun = false;
  bool have_stuns = false;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      const std::string_view scheme = url_scheme(url);
      const std::string_view rest = std::string_view(url).substr(scheme.size() + 1);
      if (scheme == "stun") {
        // The first STUN URL in list order wins; setting the property again would replace it with
        // a later one.
        if (have_stun) {
          log::debug(TARGET, "webrtcbin takes one STUN server: {} not used", url);
          continue;
        }
        have_stun = true;
        const std::string uri = "stun://" + std::string(rest);
        lib.object_set(webrtc, "stun-server", uri.c_str(), nullptr);
      } else if (scheme == "stuns") {
        have_stuns = true;
        log::debug(TARGET, "webrtcbin has no STUN over TLS: {} not used", url);
      } else if (scheme == "turn" || scheme == "turns") {
        const std::string uri = turn_server_uri(url, server.username, server.credential);
        gboolean added = FALSE;
        lib.signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
        // Logs the configured URL and not `uri`, which contains the user name and credential.
        if (!added) log::warn(TARGET, "webrtcbin refused the TURN server {}", url);
      }
    }
  }
  // The list stands in for the built-in STUN servers, so none is left.
  static std::atomic<bool> warned{false};
  // The exchange comes last in the condition, so the flag is used up only when the warning is
  // really due. It is static, so the line appears once per process and not for each peer.
  if (have_stuns && !have_stun && !warned.exchange(true)) {
    log::warn(WEBRTC_TARGET,
              "no STUN server is used: webrtcbin has no STUN over TLS, and the ICE servers name no other STUN server");
  }
}

// One pending webrtcbin operation. `done` is called exactly once: by promise_changed() when there
// is an outcome, or else by promise_freed() when the promise goes away without one. The promise
// owns the box.
struct PromiseBox {
  const GstLibrary* lib;
  std::function<void(sys::Result<const GstStructure*>)> done;
};

void promise_changed(GstPromise* promise, gpointer data) {
  auto* box = static_cast<PromiseBox*>(data);
  const GstLibrary& lib = *box->lib;
  // Emptying box->done before calling it is what keeps promise_freed() from reporting the same
  // operation a second time.
  auto done = std::exchange(box->done, nullptr);
  if (!done) return;
  // Does not block here, because the change function is called only after the promise has left its
  // pending state; the call just reads the result. Interrupted and expired promises are reported
  // as dropped.
  if (lib.promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    done(sys::fail("webrtcbin dropped the operation"));
    return;
  }
  // The reply belongs to the promise, so `done` must take what it needs before it returns. A null
  // reply is still a success: setting a description answers without a structure.
  const GstStructure* reply = lib.promise_get_reply(promise);
  if (reply && lib.structure_has_field(reply, "error")) {
    GError* error = nullptr;
    lib.structure_get(reply, "error", lib.error_get_type(), &error, nullptr);
    done(sys::fail(error_text(lib, error, "webrtcbin failed the operation")));
    return;
  }
  done(reply);
}

void promise_freed(gpointer data) {
  auto* box = static_cast<PromiseBox*>(data);
  if (box->done) box->done(sys::fail("webrtcbin dropped the operation"));
  delete box;
}

// Emits `signal` on webrtcbin with the arguments and a promise whose reply
// goes to `done` (on webrtcbin's thread).
template <class... Args>
void emit_with_promise(const GstLibrary& lib, GstElement* webrtc, const char* signal,
                       std::function<void(sys::Result<const GstStructure*>)> done, Args... args) {
  // The box passes to the promise, and promise_freed() deletes it. Giving back our reference at
  // the end leaves the promise to webrtcbin; if nobody kept it, it is freed right there and `done`
  // still gets its failure.
  auto* box = new PromiseBox{&lib, std::move(done)};
  GstPromise* promise = lib.promise_new_with_change_func(&promise_changed, box, &promise_freed);
  lib.signal_emit_by_name(webrtc, signal, args..., promise);
  lib.mini_object_unref(GST_MINI_OBJECT_CAST(promise));
}

std::optional<GstWebRTCSDPType> gst_sdp_type(SdpType type) {
  switch (type) {
    case SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    case SdpType::Unspecified: break;
  }
  return std::nullopt;
}

// The host of a candidate attribute ("candidate:f c transport priority host port typ ...").
std::string_view candidate_host(std::string_view candidate) {
  // Skips four space-separated fields and returns the fifth: "candidate:1 1 udp 2122 abc.local
  // 5000 typ host" gives "abc.local". With fewer fields the result is empty, which no caller takes
  // for an mDNS name.
  for (int field = 0; field < 4; ++field) {
    const std::size_t space = candidate.find(' ');
    if (space == std::string_view::npos) return {};
    candidate.remove_prefix(space + 1);
  }
  return candidate.substr(0, candidate.find(' '));
}

}  // namespace

// Copies the text line by line and leaves out candidates whose host ends in ".local". The lines
// that stay keep their own endings, so an SDP without such candidates comes back byte for byte,
// including a last line without a newline.
std::string without_mdns_candidates(std::string_view sdp) {
  std::string out;
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    const std::string_view line = sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    std::string_view bare = line;
    while (bare.ends_with('\n') || bare.ends_with('\r')) bare.remove_suffix(1);
    const bool mdns = bare.starts_with("a=candidate:") && candidate_host(bare.substr(2)).ends_with(".local");
    if (!mdns) out.append(line);
    sdp.remove_prefix(line.size());
  }
  return out;
}

namespace {

// The caller's handle on a peer. It holds the core strongly; dropping it without close() still
// stops the pipeline through the core's destructor, but without channel resets or a Closed report.
class GstPeer : public PeerConnection {
 public:
  explicit GstPeer(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
  const PeerCore& core() const { return *core_; }

  void on_state_change(std::function<void(PeerState)> handler) override {
    std::lock_guard lock(core_->mutex);
    core_->state_handler = std::move(handler);
  }
  void on_local_candidate(std::function<void(std::optional<std::string>)> handler) override {
    std::lock_guard lock(core_->mutex);
    core_->candidate_handler = std::move(handler);
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    std::lock_guard lock(core_->mutex);
    core_->channel_handler = std::move(handler);
  }

  // The null argument asks for webrtcbin's default channel options. The reference returned by the
  // signal goes to adopt_channel(). The channel is usually still connecting at this point, so the
  // caller should wait for on_open before sending.
  sys::Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) override {
    if (core_->is_closed()) return sys::fail("WebRTC peer connection closed");
    const GstLibrary& lib = *core_->lib;
    GstWebRTCDataChannel* channel = nullptr;
    lib.signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
    if (!channel) return sys::fail("webrtcbin refused to create the data channel " + label);
    auto adopted = adopt_channel(lib, channel, core_);
    register_channel(*core_, adopted);
    return std::make_shared<GstChannel>(std::move(adopted));
  }

  void create_offer(Completion<SessionDescription> done) override {
    create("create-offer", "offer", SdpType::Offer, std::move(done));
  }
  void create_answer(Completion<SessionDescription> done) override {
    create("create-answer", "answer", SdpType::Answer, std::move(done));
  }
  void set_local_description(SessionDescription description, Completion<void> done) override {
    set("set-local-description", std::move(description), std::move(done));
  }
  void set_remote_description(SessionDescription description, Completion<void> done) override {
    // Kept only once webrtcbin took the description: a refused one must not
    // change what a pending check compares against.
    auto accepted = [weak = std::weak_ptr<PeerCore>(core_), fingerprints = sdp_fingerprints(description.sdp)] {
      // Runs on webrtcbin's thread, hence the mutex. The capture is weak because the pending
      // promise belongs to webrtcbin, which the core owns; a strong pointer would keep the core
      // alive through its own pipeline.
      if (auto core = weak.lock()) {
        std::lock_guard lock(core->mutex);
        core->remote_fingerprints = fingerprints;
      }
    };
    // Done after the fingerprints were taken and before the text is moved into set(). Left in,
    // ".local" hosts would be handed to the ICE agent for resolving although multicast DNS is off.
    if (!core_->multicast_dns) description.sdp = without_mdns_candidates(description.sdp);
    set("set-remote-description", std::move(description), std::move(done), std::move(accepted));
  }
  void add_ice_candidate(std::uint32_t mline_index, std::string candidate, Completion<void> done) override {
    if (candidate.starts_with("a=")) candidate.erase(0, 2);
    // Failures are delivered through `done` on EVENTS(), like the success, so the caller has one
    // path to handle.
    if (core_->is_closed()) return finish(std::move(done), sys::fail("WebRTC peer connection closed"));
    if (!core_->multicast_dns && candidate_host(candidate).ends_with(".local"))
      return finish(std::move(done),
                    sys::fail("mDNS candidates are not resolved: " + std::string(candidate_host(candidate))));
    // webrtcbin 1.22 has no completion for this: it is queued, and its failures are only logged.
    core_->lib->signal_emit_by_name(core_->webrtc, "add-ice-candidate", guint{mline_index}, candidate.c_str());
    // Success means only that the candidate was handed over, not that it was valid or usable.
    finish(std::move(done), {});
  }
  sys::Result<std::vector<std::uint8_t>> remote_certificate() const override { return core_->remote_certificate(); }

  // The resets need a running pipeline, so they come before stop(). Blocks the caller for up to
  // CLOSE_RESET_WAIT plus the time the pipeline takes to stop. A repeated close skips both,
  // reports nothing new and still calls `done`.
  void close(Completion<void> done) override {
    core_->reset_channels();
    core_->stop();
    auto core = core_;
    // Posted directly and not with post_to_peer(), which would drop it because the peer is closed
    // by now. `core` is captured strongly, so the final report arrives even if the caller has
    // released the peer.
    EVENTS().post([core, done = std::move(done)] {
      core->report(PeerState::Closed);
      std::vector<std::weak_ptr<ChannelCore>> channels;
      {
        std::lock_guard lock(core->mutex);
        // Clearing the handlers after the last report releases whatever they captured; a handler
        // that holds its own peer or channel would otherwise keep it alive for ever. `done` comes
        // last, so no handler of this peer starts after it from this work.
        core->state_handler = nullptr;
        core->candidate_handler = nullptr;
        core->channel_handler = nullptr;
        channels.swap(core->channels);
      }
      for (auto& weak : channels) {
        if (auto channel = weak.lock()) {
          std::lock_guard channel_lock(channel->mutex);
          channel->handlers = {};
        }
      }
      done({});
    });
  }

 private:
  // Posts the completion, so it runs on EVENTS() and never inside the caller's own call, even for
  // an immediate failure. type_identity_t leaves T to be deduced from `done` alone, which lets
  // callers pass {} or sys::fail(...) as the result.
  template <class T>
  static void finish(Completion<T> done, std::type_identity_t<sys::Result<T>> result) {
    EVENTS().post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }

  void create(const char* signal, const char* field, SdpType type, Completion<SessionDescription> done) {
    if (core_->is_closed())
      return finish(std::move(done), sys::Result<SessionDescription>(sys::fail("WebRTC peer connection closed")));
    const GstLibrary* lib = core_->lib;
    std::string name = field;
    // The callback runs on webrtcbin's thread while the reply is valid, so the SDP is turned into
    // text there and only the string travels on.
    emit_with_promise(
        *lib, core_->webrtc, signal,
        [lib, name, type, done](sys::Result<const GstStructure*> reply) {
          if (!reply) return finish(done, sys::Result<SessionDescription>(std::unexpected(reply.error())));
          GstWebRTCSessionDescription* description = nullptr;
          // A successful reply may be null, so it is tested before the field is read.
          // structure_get returns a copy of the description, which has to be freed here.
          if (*reply)
            lib->structure_get(*reply, name.c_str(), lib->session_description_get_type(), &description, nullptr);
          if (!description || !description->sdp)
            return finish(done, sys::Result<SessionDescription>(sys::fail("webrtcbin gave no " + name)));
          // The text is an allocation of its own, so the description can be freed before
          // take_string() copies and frees the text.
          gchar* text = lib->sdp_message_as_text(description->sdp);
          lib->session_description_free(description);
          finish(done, sys::Result<SessionDescription>(SessionDescription{type, take_string(*lib, text)}));
        },
        static_cast<GstStructure*>(nullptr));
  }

  // `accepted` runs on webrtcbin's thread as soon as it took the description.
  void set(const char* signal, SessionDescription description, Completion<void> done,
           std::function<void()> accepted = {}) {
    if (core_->is_closed())
      return finish(std::move(done), sys::Result<void>(sys::fail("WebRTC peer connection closed")));
    const GstLibrary* lib = core_->lib;
    const auto type = gst_sdp_type(description.type);
    // An unspecified type is refused here, because webrtcbin has no value that it could be mapped
    // to.
    if (!type) return finish(std::move(done), sys::Result<void>(sys::fail("a session description needs a type")));
    GstSDPMessage* message = nullptr;
    if (lib->sdp_message_new_from_text(description.sdp.c_str(), &message) != GST_SDP_OK || !message)
      return finish(std::move(done), sys::Result<void>(sys::fail("the session description is not SDP")));
    // The new description takes over `message`, so from here on only the description is freed, and
    // the message with it.
    GstWebRTCSessionDescription* gst_description = lib->session_description_new(*type, message);
    emit_with_promise(
        *lib, core_->webrtc, signal,
        [done, accepted](sys::Result<const GstStructure*> reply) {
          if (!reply) return finish(done, sys::Result<void>(std::unexpected(reply.error())));
          // Called before the completion is posted, so the new fingerprints are in place when the
          // caller hears of the success.
          if (accepted) accepted();
          finish(done, sys::Result<void>());
        },
        gst_description);
    lib->session_description_free(gst_description);
  }

  std::shared_ptr<PeerCore> core_;
};

}  // namespace

// Settings, ICE servers and local addresses go in before the pipeline plays, so that gathering
// uses them, and signals are connected before it too, so that none is missed. Once the element is
// in the bin, the early error returns need no clean-up of the pipeline: the core's destructor
// stops and releases it.
sys::Result<std::shared_ptr<PeerConnection>> GstStack::create_peer_connection(const PeerConfig& config) {
  auto loaded = gst_library();
  if (!loaded) return sys::fail(loaded.error().context("WebRTC stack unavailable"));
  const GstLibrary& lib = **loaded;
  auto core = std::make_shared<PeerCore>(lib, config);
  core->pipeline = lib.pipeline_new(nullptr);
  core->webrtc = lib.element_factory_make("webrtcbin", nullptr);
  if (!core->pipeline || !core->webrtc) {
    // The element is not in the bin yet, so both parts are released by hand. `pipeline` is then
    // set to null, or the core's destructor would release it a second time.
    if (core->webrtc) lib.gst_object_unref(core->webrtc);
    if (core->pipeline) lib.gst_object_unref(core->pipeline);
    core->pipeline = nullptr;
    return sys::fail("cannot make a webrtcbin pipeline");
  }
  // The bin takes ownership of the element; from here on the pipeline alone is to be released.
  lib.bin_add(reinterpret_cast<GstBin*>(core->pipeline), core->webrtc);
  lib.object_set(core->webrtc, "bundle-policy", gint{GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE}, "ice-transport-policy",
                 gint{config.ice_transport_policy == IceTransportPolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                               : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL},
                 nullptr);
  apply_ice_servers(lib, core->webrtc, config.ice_servers);

  GObject* ice = nullptr;
  lib.object_get(core->webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return sys::fail("webrtcbin has no ICE agent");
  for (const auto& address : local_ice_addresses(config.address_filter)) {
    gboolean added = FALSE;
    lib.signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    if (!added) log::debug(TARGET, "the ICE agent refused the local address {}", address);
  }
  if (config.max_binding_requests) {
    GObject* agent = nullptr;
    // The property is looked up first, because reading one that an object lacks makes GObject log
    // a warning. An ICE agent without it is an error and not ignored: a limit that was asked for
    // must not silently have no effect.
    if (lib.object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) lib.object_get(ice, "agent", &agent, nullptr);
    if (!agent) {
      lib.object_unref(ice);
      return sys::fail("webrtcbin's ICE agent does not expose its retransmission setting");
    }
    lib.object_set(agent, "stun-max-retransmissions", guint{*config.max_binding_requests}, nullptr);
    lib.object_unref(agent);
  }
  lib.object_unref(ice);

  connect(lib, core->webrtc, "on-ice-candidate", &on_ice_candidate, PeerBox{core, &lib});
  connect(lib, core->webrtc, "notify::connection-state", &on_connection_state, PeerBox{core, &lib});
  connect(lib, core->webrtc, "notify::ice-gathering-state", &on_gathering_state, PeerBox{core, &lib});
  connect(lib, core->webrtc, "on-data-channel", &on_remote_channel, PeerBox{core, &lib});
  // On failure the core goes out of scope with its handlers still connected; they hold it only
  // weakly, so it is destroyed and stops the pipeline.
  if (lib.element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return sys::fail("the webrtcbin pipeline did not start");
  return std::shared_ptr<PeerConnection>(std::make_shared<GstPeer>(std::move(core)));
}

// Reads the limit back from the live ICE agent instead of remembering the configured value, so it
// shows what is really in force. Empty for a peer of another stack or when no agent is reachable.
std::optional<std::uint32_t> GstStack::binding_request_limit(const PeerConnection& peer) {
  const auto* ours = dynamic_cast<const GstPeer*>(&peer);
  if (!ours) return std::nullopt;
  const GstLibrary& lib = *ours->core().lib;
  GObject* ice = nullptr;
  lib.object_get(ours->core().webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return std::nullopt;
  GObject* agent = nullptr;
  lib.object_get(ice, "agent", &agent, nullptr);
  lib.object_unref(ice);
  if (!agent) return std::nullopt;
  guint retransmissions = 0;
  lib.object_get(agent, "stun-max-retransmissions", &retransmissions, nullptr);
  lib.object_unref(agent);
  return retransmissions;
}

// One stack object for all callers. The shared pointer is allocated and never deleted, so it stays
// usable while other static objects are being destroyed at exit.
std::shared_ptr<WebRtcStack> gst_webrtc_stack() {
  static auto* stack = new std::shared_ptr<WebRtcStack>(std::make_shared<GstStack>());
  return *stack;
}

}  // namespace zeb_common::webrtc::gst

namespace zeb_common::webrtc {

// Cheap to call early: it only hands out the stack object, and GStreamer is loaded by the first
// create_peer_connection().
std::shared_ptr<WebRtcStack> process_webrtc_stack() { return gst::gst_webrtc_stack(); }

}  // namespace zeb_common::webrtc
