/*
 * Simulates a WebRTC stack in memory, with one worker thread that runs queued events in order. Two
 * peers link when one is given a candidate whose port the other gathered, after their offer and
 * answer have crossed; their channels are then announced, opened and joined in pairs. A sent
 * message waits in the queue until deliver() hands it to the partner channel. The stack's mutex
 * guards the state of peers and channels, and handlers are called after it is released. Peers and
 * channels refer to the stack weakly, so it must outlive their use.
 */
#include "libs/zeb_common/src/webrtc/fake/fake_stack.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "libs/zeb_common/src/webrtc/sdp.hpp"

namespace zeb_common::webrtc::fake {
namespace {

// `read()` under the stack's mutex.
template <class F>
auto locked(const std::weak_ptr<FakeStack>& weak, F read) {
  // The stack must still exist here. The guard is declared after `stack`, so the mutex is unlocked
  // before this reference goes. The plain `auto` return type makes a copy of the value while the
  // lock is held.
  auto stack = weak.lock();
  std::lock_guard lock(stack->mutex());
  return read();
}

// Handler calls collected under the stack's mutex and made after it.
using Calls = std::vector<std::function<void()>>;

// Must be called without the mutex, since a handler may call back into methods that take it. The
// calls run in the order they were collected.
void run_all(Calls& calls) {
  for (auto& call : calls) call();
  calls.clear();
}

std::string random_text(std::size_t length) {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text(length, 'a');
  for (auto& c : text) c = ALPHABET[randombytes_uniform(static_cast<std::uint32_t>(ALPHABET.size()))];
  return text;
}

std::vector<std::uint8_t> random_certificate() {
  std::vector<std::uint8_t> bytes(32);
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// The port of a candidate attribute ("candidate:f c transport priority address port typ ...").
std::optional<std::uint16_t> candidate_port(std::string_view candidate) {
  std::vector<std::string_view> fields;
  while (!candidate.empty()) {
    const std::size_t space = candidate.find(' ');
    fields.push_back(candidate.substr(0, space));
    if (space == std::string_view::npos) break;
    candidate.remove_prefix(space + 1);
  }
  if (fields.size() < 6) return std::nullopt;
  try {
    const unsigned long port = std::stoul(std::string(fields[5]));
    if (port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------- FakeChannel

FakeChannel::FakeChannel(std::shared_ptr<FakeStack> stack, std::string label, FakeChannelOptions options)
    : stack_(stack), label_(std::move(label)), options_(options) {}

ChannelReadyState FakeChannel::ready_state() const {
  return locked(stack_, [&] { return state_; });
}

std::uint64_t FakeChannel::buffered_amount() const {
  return locked(stack_, [&] { return buffered_; });
}

void FakeChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  locked(stack_, [&] { low_threshold_ = bytes; });
}

void FakeChannel::set_handlers(DataChannelHandlers handlers) {
  locked(stack_, [&] { handlers_ = std::move(handlers); });
}

sys::Result<void> FakeChannel::send(std::span<const std::uint8_t> message, bool binary) {
  auto stack = stack_.lock();
  std::lock_guard lock(stack->mutex_);
  if (state_ != ChannelReadyState::Open) return sys::fail("data channel is not open");
  // Counts down accepted sends: after fail_sends_after(2) two sends succeed and the third fails. A
  // send refused because the channel is not open uses up nothing.
  if (sends_left_) {
    if (*sends_left_ == 0) return sys::fail("fake send failure");
    --*sends_left_;
  }
  // Bytes count as buffered from here until deliver() subtracts them, so messages held by a pause
  // keep the amount high.
  buffered_ += message.size();
  std::vector<std::uint8_t> copy(message.begin(), message.end());
  if (paused_) {
    held_.emplace_back(std::move(copy), binary);
    return {};
  }
  // The event owns the channel, so a message still goes out if the caller has dropped its pointer.
  // Queuing under the same lock keeps messages in the order of the sends.
  auto self = shared_from_this();
  stack->enqueue_locked([self, copy = std::move(copy), binary]() mutable { self->deliver(std::move(copy), binary); });
  return {};
}

// Only queues the ending: the channel stays open until the event runs, so messages queued earlier
// are delivered first. A forced failure returns at once and leaves the channel as it was.
sys::Result<void> FakeChannel::close() {
  auto stack = stack_.lock();
  {
    std::lock_guard lock(stack->mutex_);
    if (close_fails_) return sys::fail("fake channel close failure");
  }
  stack->enqueue([self = shared_from_this(), stack] {
    Calls calls;
    {
      std::lock_guard lock(stack->mutex_);
      self->end_locked(true);
      auto partner = self->partner_.lock();
      if (partner) partner->end_locked(false);
      for (auto* c : {self.get(), partner.get()}) {
        // Taking the handler out as it is collected means that a later close cannot call it again.
        // The partner is null for a channel that was not announced yet.
        if (c && c->handlers_.on_close) calls.push_back(std::exchange(c->handlers_.on_close, nullptr));
      }
    }
    run_all(calls);
  });
  return {};
}

void FakeChannel::open_locked() {
  if (state_ == ChannelReadyState::Connecting) state_ = ChannelReadyState::Open;
}

void FakeChannel::end_locked(bool this_side) {
  // The first ending wins, so closed_by_this_side_ keeps its value when the other side closes
  // later.
  if (state_ == ChannelReadyState::Closed) return;
  state_ = ChannelReadyState::Closed;
  closed_by_this_side_ = this_side;
}

void FakeChannel::deliver(std::vector<std::uint8_t> message, bool binary) {
  auto stack = stack_.lock();
  Calls calls;
  {
    std::lock_guard lock(stack->mutex_);
    // The low-buffer handler fires only when the amount crosses the threshold downwards. With a
    // threshold of 100, a 60-byte delivery from 150 to 90 fires it, and the next one, starting at
    // 90, does not. The amount falls even if the partner is closed and the message is lost.
    const std::uint64_t before = buffered_;
    buffered_ -= message.size();
    if (before > low_threshold_ && buffered_ <= low_threshold_ && handlers_.on_buffered_amount_low)
      calls.push_back(handlers_.on_buffered_amount_low);
    auto partner = partner_.lock();
    if (partner && partner->state_ == ChannelReadyState::Open) {
      partner->received_sizes_.push_back(message.size());
      // An empty message adds a size but no first byte, so the two records can differ in length.
      if (!message.empty()) partner->received_flags_.push_back(message[0]);
      // The handler is copied because it runs after the unlock, when the partner's own handlers
      // may already have been replaced or cleared.
      if (auto on_message = partner->handlers_.on_message) {
        calls.push_back(
            [on_message, message = std::move(message), binary]() mutable { on_message(std::move(message), binary); });
      }
    }
  }
  run_all(calls);
}

void FakeChannel::pause_delivery() {
  locked(stack_, [&] { paused_ = true; });
}

void FakeChannel::resume_delivery() {
  auto stack = stack_.lock();
  // One lock covers ending the pause and queuing the held messages, so a new send cannot overtake
  // them.
  std::lock_guard lock(stack->mutex_);
  paused_ = false;
  auto self = shared_from_this();
  for (auto& [message, binary] : held_)
    stack->enqueue_locked([self, m = std::move(message), b = binary]() mutable { self->deliver(std::move(m), b); });
  held_.clear();
}

// Replaces any earlier count; with 0 the very next send on an open channel fails.
void FakeChannel::fail_sends_after(std::size_t n) {
  locked(stack_, [&] { sends_left_ = n; });
}

// Affects only the channel's own close(); closing its peer still ends the channel.
void FakeChannel::fail_close() {
  locked(stack_, [&] { close_fails_ = true; });
}

std::vector<std::size_t> FakeChannel::received_sizes() const {
  return locked(stack_, [&] { return received_sizes_; });
}

std::vector<std::uint8_t> FakeChannel::received_flags() const {
  return locked(stack_, [&] { return received_flags_; });
}

bool FakeChannel::closed_by_this_side() const {
  return locked(stack_, [&] { return state_ == ChannelReadyState::Closed && closed_by_this_side_; });
}

std::shared_ptr<FakeChannel> FakeChannel::partner() const {
  return locked(stack_, [&] { return partner_.lock(); });
}

// ------------------------------------------------------------------- FakePeer

FakePeer::FakePeer(std::shared_ptr<FakeStack> stack, PeerConfig config, std::vector<std::uint8_t> certificate)
    : stack_(stack),
      config_(std::move(config)),
      certificate_(std::move(certificate)),
      ufrag_(random_text(8)),
      password_(random_text(24)) {}

FakePeer::~FakePeer() = default;

void FakePeer::on_state_change(std::function<void(PeerState)> handler) {
  locked(stack_, [&] {
    // A handler set after the close is ignored, because close_now() has already removed the
    // handlers and would not release a new one.
    if (!closed_) on_state_ = std::move(handler);
  });
}

void FakePeer::on_local_candidate(std::function<void(std::optional<std::string>)> handler) {
  locked(stack_, [&] {
    if (!closed_) on_candidate_ = std::move(handler);
  });
}

void FakePeer::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  locked(stack_, [&] {
    if (!closed_) on_data_channel_ = std::move(handler);
  });
}

sys::Result<std::shared_ptr<DataChannel>> FakePeer::create_data_channel(const std::string& label) {
  {
    auto stack = stack_.lock();
    std::lock_guard lock(stack->mutex_);
    if (closed_) return sys::fail("peer connection is closed");
  }
  return create_channel(label, FakeChannelOptions{});
}

std::shared_ptr<FakeChannel> FakePeer::create_channel(const std::string& label, FakeChannelOptions options) {
  auto stack = stack_.lock();
  auto channel = std::make_shared<FakeChannel>(stack, label, options);
  bool linked = false;
  {
    std::lock_guard lock(stack->mutex_);
    // Adding the channel and reading the partner under one lock pairs with link_with(), which sets
    // the partner and copies the channel list under one lock. A channel is thus announced either
    // here or there, without a gap between the two.
    channels_.push_back(channel);
    linked = partner_.lock() != nullptr;
  }
  // Called after the unlock because announce() takes the mutex to queue its event.
  if (linked) announce(channel);
  return channel;
}

// Hashes the certificate into the form SDP uses: "sha-256 " followed by 32 upper-case hex pairs
// joined by colons, 95 characters in all.
std::string FakePeer::fingerprint() const {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, certificate_.data(), certificate_.size());
  std::string text = "sha-256 ";
  for (std::size_t i = 0; i < sizeof hash; ++i) text += fmt::format("{}{:02X}", i ? ":" : "", hash[i]);
  return text;
}

// Takes the mutex to read the padding, so it must be called without it. The offer leaves the DTLS
// role open with actpass and the answer takes the active one.
std::string FakePeer::make_sdp(SdpType type) const {
  auto stack = stack_.lock();
  std::string sdp =
      "v=0\r\no=- 4215775240449105457 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  sdp += "a=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + password_ + "\r\na=ice-options:trickle\r\n";
  sdp += "a=fingerprint:" + fingerprint() + "\r\n";
  sdp += type == SdpType::Offer ? "a=setup:actpass\r\n" : "a=setup:active\r\n";
  sdp += "a=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  std::size_t padding;
  {
    std::lock_guard lock(stack->mutex_);
    padding = stack->options_.sdp_padding;
  }
  if (padding > 0) sdp += "a=x-padding:" + std::string(padding, 'p') + "\r\n";
  return sdp;
}

void FakePeer::create_offer(Completion<SessionDescription> done) {
  auto stack = stack_.lock();
  stack->enqueue([self = shared_from_this(), done = std::move(done)] {
    SessionDescription offer{SdpType::Offer, self->make_sdp(SdpType::Offer)};
    done(offer);
  });
}

void FakePeer::create_answer(Completion<SessionDescription> done) {
  auto stack = stack_.lock();
  // The signaling state is checked when the event runs, not at the call, so a remote offer queued
  // just before counts.
  stack->enqueue([self = shared_from_this(), stack, done = std::move(done)] {
    bool can_answer;
    {
      std::lock_guard lock(stack->mutex_);
      can_answer = !self->closed_ && self->signaling_ == Signaling::HaveRemoteOffer;
    }
    if (!can_answer) return done(sys::fail("no remote offer to answer"));
    done(SessionDescription{SdpType::Answer, self->make_sdp(SdpType::Answer)});
  });
}

// Applies one offer/answer step and returns the error text, which its callers test for being
// non-empty. The offering side goes Stable, HaveLocalOffer, then Stable on the remote answer; the
// answering side goes through HaveRemoteOffer. A refused step changes nothing.
std::string FakePeer::step_signaling_locked(bool local, SdpType type) {
  if (closed_) return "peer connection is closed";
  const Signaling offered = local ? Signaling::HaveLocalOffer : Signaling::HaveRemoteOffer;
  const Signaling answered_from = local ? Signaling::HaveRemoteOffer : Signaling::HaveLocalOffer;
  if (type == SdpType::Offer && signaling_ == Signaling::Stable) {
    signaling_ = offered;
  } else if (type == SdpType::Answer && signaling_ == answered_from) {
    signaling_ = Signaling::Stable;
  } else {
    return fmt::format("cannot {} a {} {} in this signaling state", local ? "set" : "apply", local ? "local" : "remote",
                       sdp_type_name(type));
  }
  // Remembered because add_ice_candidate() links only peers that have both set a local
  // description.
  if (local) local_type_ = type;
  return "";
}

void FakePeer::set_local_description(SessionDescription description, Completion<void> done) {
  auto stack = stack_.lock();
  stack->enqueue([self = shared_from_this(), stack, description = std::move(description), done = std::move(done)] {
    std::string error;
    {
      std::lock_guard lock(stack->mutex_);
      error = self->step_signaling_locked(true, description.type);
    }
    if (!error.empty()) return done(sys::fail(error));
    // The completion comes before gathering, so the caller sees its description accepted before
    // the first candidate arrives.
    done({});
    self->gather();
  });
}

void FakePeer::gather() {
  auto stack = stack_.lock();
  std::vector<std::string> candidates;
  std::function<void(std::optional<std::string>)> handler;
  {
    std::lock_guard lock(stack->mutex_);
    if (closed_) return;
    std::size_t k = 0;
    // With a relay-only policy no host candidate is made and the interfaces are not looked at.
    if (config_.ice_transport_policy == IceTransportPolicy::All) {
      for (const auto& text : stack->options_.interfaces) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(text, ec);
        // A skipped address uses up neither a port nor a number. The first accepted one gets
        // number 1 and priority 2130706430.
        if (ec || (config_.address_filter && !config_.address_filter(address))) continue;
        const std::uint16_t port = stack->next_port();
        // The port is kept so that add_ice_candidate() can find this peer from the candidate text
        // alone.
        ports_.push_back(port);
        ++k;
        candidates.push_back(
            fmt::format("candidate:{} 1 UDP {} {} {} typ host", k, 2130706431 - k, address.to_string(), port));
      }
    }
    for (const auto& server : config_.ice_servers) {
      for (const auto& url : server.urls) {
        // Also matches "turns" URLs. Numbering goes on from the host candidates: after one host
        // candidate the first relay one is number 2 with priority 16777213.
        if (!url.starts_with("turn")) continue;
        const std::uint16_t port = stack->next_port();
        ports_.push_back(port);
        ++k;
        candidates.push_back(
            fmt::format("candidate:{} 1 UDP {} 127.0.0.1 {} typ relay raddr 0.0.0.0 rport 0", k, 16777215 - k, port));
      }
    }
    // These texts are passed on as they stand and no port is recorded for them.
    for (const auto& extra : stack->options_.extra_candidates) candidates.push_back(extra);
    handler = on_candidate_;
  }
  if (!handler) return;
  for (auto& c : candidates) handler(std::move(c));
  // The empty value marks the end of gathering and has to come last.
  handler(std::nullopt);
}

void FakePeer::set_remote_description(SessionDescription description, Completion<void> done) {
  auto stack = stack_.lock();
  stack->enqueue([self = shared_from_this(), stack, description = std::move(description), done = std::move(done)] {
    // Parsing comes first, so a malformed SDP is reported without moving the signaling state.
    auto sdp = parse_sdp(description.sdp);
    if (!sdp) return done(std::unexpected(sdp.error()));
    std::string error;
    {
      std::lock_guard lock(stack->mutex_);
      error = self->step_signaling_locked(false, description.type);
      if (error.empty()) self->remote_ufrag_ = sdp_ice_ufrag(*sdp);
    }
    if (!error.empty()) return done(sys::fail(error));
    done({});
  });
}

void FakePeer::add_ice_candidate(std::uint32_t, std::string candidate, Completion<void> done) {
  auto stack = stack_.lock();
  stack->enqueue([self = shared_from_this(), stack, candidate = std::move(candidate), done = std::move(done)] {
    std::shared_ptr<FakePeer> other;
    const auto port = candidate_port(candidate);
    {
      std::lock_guard lock(stack->mutex_);
      // Looks for another peer that gathered this port. The candidate itself is not stored: if the
      // two sides are not ready yet, nothing links, and a later candidate has to do it.
      for (const auto& p : stack->peers_) {
        if (p == self || !port || std::find(p->ports_.begin(), p->ports_.end(), *port) == p->ports_.end()) continue;
        // Both sides must be open, stable and unlinked, and each must hold the other's ICE user
        // name. The partner checks make further candidates harmless after the link.
        const bool ready = !self->closed_ && !p->closed_ && self->signaling_ == Signaling::Stable &&
                           p->signaling_ == Signaling::Stable && self->local_type_ && p->local_type_ &&
                           p->remote_ufrag_ == self->ufrag_ && self->remote_ufrag_ == p->ufrag_ &&
                           !self->partner_.lock() && !p->partner_.lock();
        if (ready) other = p;
      }
    }
    // Succeeds whether or not a peer matched, and before the link so that the caller's completion
    // precedes the state changes.
    done({});
    if (other) self->link_with(other);
  });
}

// Runs on the worker, from the event of add_ice_candidate(), without the mutex held. Both sides
// are joined in one locked step, so neither is seen linked alone.
void FakePeer::link_with(const std::shared_ptr<FakePeer>& other) {
  auto stack = stack_.lock();
  Calls calls;
  std::vector<std::shared_ptr<FakeChannel>> mine, theirs;
  {
    std::lock_guard lock(stack->mutex_);
    partner_ = other;
    other->partner_ = shared_from_this();
    // Two loops, so both peers hear Connecting before either hears Connected. The handlers run
    // later, when state_ is already Connected on both.
    for (auto* p : {this, other.get()}) {
      p->report_state_locked(PeerState::Connecting);
      if (p->on_state_) calls.push_back([h = p->on_state_] { h(PeerState::Connecting); });
    }
    for (auto* p : {this, other.get()}) {
      p->report_state_locked(PeerState::Connected);
      if (p->on_state_) calls.push_back([h = p->on_state_] { h(PeerState::Connected); });
      // The switch is read once, at this moment; changes made to it later do not show in
      // congestion_control_off_at_start().
      p->congestion_off_ = p->config_.congestion_control_off->load();
    }
    mine = channels_;
    theirs = other->channels_;
  }
  run_all(calls);
  // Announcing only queues events, so channels open after the Connected handlers have run.
  for (auto& c : mine) announce(c);
  for (auto& c : theirs) other->announce(c);
}

void FakePeer::announce(const std::shared_ptr<FakeChannel>& local) {
  auto stack = stack_.lock();
  stack->enqueue([self = shared_from_this(), stack, local] {
    std::shared_ptr<FakeChannel> remote;
    std::function<void(std::shared_ptr<DataChannel>)> handler;
    {
      std::lock_guard lock(stack->mutex_);
      auto other = self->partner_.lock();
      // Only a channel that is still Connecting is announced, which leaves out one that was
      // already opened or closed.
      if (!other || self->closed_ || local->state_ != ChannelReadyState::Connecting) return;
      remote = std::make_shared<FakeChannel>(stack, local->label_, local->options_);
      remote->partner_ = local;
      local->partner_ = remote;
      // This list keeps the remote end alive, since the two ends refer to each other weakly and
      // the other peer may have no handler.
      other->remote_channels_.push_back(remote);
      handler = other->on_data_channel_;
    }
    // The receiver gets the channel before it opens and can install its handlers first. Sends fail
    // until then, so no message is missed.
    if (handler) handler(remote);
    Calls calls;
    {
      std::lock_guard lock(stack->mutex_);
      for (auto* c : {local.get(), remote.get()}) {
        c->open_locked();
        if (c->handlers_.on_open) calls.push_back(c->handlers_.on_open);
      }
    }
    run_all(calls);
  });
}

// Sets the field only; the callers collect or call the handler themselves.
void FakePeer::report_state_locked(PeerState state) { state_ = state; }

// Queues a state change for this peer alone, leaving its partner and channels untouched. A closed
// peer ignores it.
void FakePeer::report_state(PeerState state) {
  auto stack = stack_.lock();
  stack->enqueue([self = shared_from_this(), stack, state] {
    std::function<void(PeerState)> handler;
    {
      std::lock_guard lock(stack->mutex_);
      if (self->closed_) return;
      self->report_state_locked(state);
      handler = self->on_state_;
    }
    if (handler) handler(state);
  });
}

void FakePeer::fail_close() {
  locked(stack_, [&] { close_fails_ = true; });
}

sys::Result<std::vector<std::uint8_t>> FakePeer::remote_certificate() const {
  auto stack = stack_.lock();
  std::lock_guard lock(stack->mutex_);
  auto other = partner_.lock();
  // The state is checked as well as the partner, so a peer moved to Failed by report_state() gives
  // no certificate even while linked.
  if (!other || state_ != PeerState::Connected) return sys::fail("DTLS transport is not connected");
  return other->certificate_;
}

void FakePeer::close(Completion<void> done) {
  auto stack = stack_.lock();
  std::function<void()> run = [self = shared_from_this(), done = std::move(done)]() mutable {
    self->close_now(std::move(done));
  };
  {
    std::lock_guard lock(stack->mutex_);
    // Counts requests, including those held back and those for a peer that is already closed.
    ++close_calls_;
    // After shutdown began the request is no longer held, because shutdown() has already emptied
    // that list; enqueue() then drops it and `done` is not called.
    if (stack->holding_closes_ && !stack->stopping_) {
      stack->held_closes_.push_back(std::move(run));
      return;
    }
  }
  stack->enqueue(std::move(run));
}

// Ends the peer and its channels on both sides. Repeating it is allowed: the second run skips the
// teardown and only completes `done`. A forced failure changes the reported result, not the
// closing.
void FakePeer::close_now(Completion<void> done) {
  auto stack = stack_.lock();
  Calls calls;
  std::function<void(PeerState)> on_state;
  std::function<void(std::optional<std::string>)> on_candidate;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  bool fails;
  {
    std::lock_guard lock(stack->mutex_);
    fails = close_fails_;
    if (!closed_) {
      closed_ = true;
      // A peer that already reported Failed gets no further Closed call.
      if (state_ != PeerState::Failed && state_ != PeerState::Closed && on_state_)
        calls.push_back([h = on_state_] { h(PeerState::Closed); });
      state_ = PeerState::Closed;
      for (auto* list : {&channels_, &remote_channels_}) {
        for (auto& c : *list) {
          if (c->state_ == ChannelReadyState::Closed) continue;
          c->end_locked(true);
          if (c->handlers_.on_close) calls.push_back(std::exchange(c->handlers_.on_close, nullptr));
          // The far end is closed too, but marked as not closed by its own side. The other peer
          // gets no state change; it only loses its partner below.
          if (auto p = c->partner_.lock(); p && p->state_ != ChannelReadyState::Closed) {
            p->end_locked(false);
            if (p->handlers_.on_close) calls.push_back(std::exchange(p->handlers_.on_close, nullptr));
          }
        }
      }
      if (auto other = partner_.lock()) other->partner_.reset();
      partner_.reset();
      // Moved into locals so that whatever the handlers own is released after the mutex, when this
      // function returns.
      on_state = std::move(on_state_);
      on_candidate = std::move(on_candidate_);
      on_data_channel = std::move(on_data_channel_);
      on_state_ = nullptr;
      on_candidate_ = nullptr;
      on_data_channel_ = nullptr;
      for (auto* list : {&channels_, &remote_channels_})
        for (auto& c : *list) c->handlers_ = DataChannelHandlers{};
    }
  }
  // State and close handlers finish before the completion, so a caller resumed by `done` finds
  // them already called.
  run_all(calls);
  done(fails ? sys::Result<void>(sys::fail("fake close failure")) : sys::Result<void>());
}

bool FakePeer::is_closed() const {
  return locked(stack_, [&] { return closed_; });
}

std::size_t FakePeer::close_calls() const {
  return locked(stack_, [&] { return close_calls_; });
}

bool FakePeer::connected() const {
  return locked(stack_, [&] { return partner_.lock() != nullptr; });
}

// Has no value until the peer has been linked.
std::optional<bool> FakePeer::congestion_control_off_at_start() const {
  return locked(stack_, [&] { return congestion_off_; });
}

std::vector<std::shared_ptr<FakeChannel>> FakePeer::channels() const {
  return locked(stack_, [&] { return channels_; });
}

std::vector<std::shared_ptr<FakeChannel>> FakePeer::remote_channels() const {
  return locked(stack_, [&] { return remote_channels_; });
}

// ------------------------------------------------------------------ FakeStack

std::shared_ptr<FakeStack> FakeStack::create(FakeStackOptions options) {
  std::shared_ptr<FakeStack> stack(new FakeStack(std::move(options)));
  // The thread starts once the object is complete and gets a raw pointer; a shared one would keep
  // the stack alive for ever and its destructor would not run.
  stack->thread_ = std::thread([raw = stack.get()] { raw->run(); });
  return stack;
}

FakeStack::FakeStack(FakeStackOptions options) : options_(std::move(options)) {
  // sodium_init() returns 1 when the library is already set up, so only a negative result is
  // fatal.
  if (sodium_init() < 0) std::terminate();
  shared_certificate_ = random_certificate();
}

FakeStack::~FakeStack() { shutdown(); }

sys::Result<std::shared_ptr<PeerConnection>> FakeStack::create_peer_connection(const PeerConfig& config) {
  // Refused here because link_with() reads through this pointer without checking it.
  if (!config.congestion_control_off) return sys::fail("the congestion-control switch is missing");
  auto peer = std::make_shared<FakePeer>(shared_from_this(), config,
                                         options_.shared_certificate ? shared_certificate_ : random_certificate());
  std::lock_guard lock(mutex_);
  // The list owns the peers, so closed ones stay visible to peers() for the life of the stack.
  peers_.push_back(peer);
  return std::shared_ptr<PeerConnection>(peer);
}

std::vector<std::shared_ptr<FakePeer>> FakeStack::peers() const {
  std::lock_guard lock(mutex_);
  return peers_;
}

// Gives null for a connection of another class.
std::shared_ptr<FakePeer> FakeStack::peer_of(const std::shared_ptr<PeerConnection>& pc) const {
  return std::dynamic_pointer_cast<FakePeer>(pc);
}

void FakeStack::set_sdp_padding(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  options_.sdp_padding = bytes;
}

void FakeStack::hold_closes() {
  std::lock_guard lock(mutex_);
  holding_closes_ = true;
}

void FakeStack::release_closes() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    holding_closes_ = false;
    held.swap(held_closes_);
  }
  // The held closes are queued in the order they were asked for, after the unlock because
  // enqueue() takes the mutex.
  for (auto& c : held) enqueue(std::move(c));
}

void FakeStack::drain() {
  std::unique_lock lock(mutex_);
  // busy_ covers the event that has left the queue but is still running. Called from a handler,
  // this would wait for its own event. Held closes and paused messages are not waited for.
  idle_.wait(lock, [&] { return stopping_ || (queue_.empty() && !busy_); });
}

// Drops queued events without running them, so their completions are not called; an event already
// running finishes. The locals outlive the lock and the join, so what the events own is released
// with the mutex free.
void FakeStack::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    held.swap(held_closes_);
    for (auto& d : dropped_) dropped.push_back(std::move(d));
    dropped_.clear();
    wake_.notify_all();
    idle_.notify_all();
  }
  // A handler on the worker may call this, and a thread cannot join itself; the join is then left
  // to a later call from another thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void FakeStack::enqueue(std::function<void()> event) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `event` is dropped outside the lock
  }
  queue_.push_back(std::move(event));
  wake_.notify_all();
}

// For callers that already hold the mutex, such as send(), where enqueue() would lock it twice.
void FakeStack::enqueue_locked(std::function<void()> event) {
  if (stopping_) {
    dropped_.push_back(std::move(event));  // destroyed by shutdown(), outside the lock
    return;
  }
  queue_.push_back(std::move(event));
  wake_.notify_all();
}

void FakeStack::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping is tested before the queue, so no further event starts once shutdown has begun.
    if (stopping_) break;
    auto event = std::move(queue_.front());
    queue_.pop_front();
    // Set before the unlock, so drain() cannot see an empty queue and take the stack for idle
    // while this event runs.
    busy_ = true;
    lock.unlock();
    event();
    // Releases what the event captured while unlocked and before busy_ is cleared, so after
    // drain() the finished event holds no references.
    event = nullptr;
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

// The caller must hold the mutex, as gather() does, so that two peers do not get the same port.
std::uint16_t FakeStack::next_port() { return port_++; }

}  // namespace zeb_common::webrtc::fake
