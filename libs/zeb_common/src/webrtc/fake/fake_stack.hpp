#pragma once
// An in-process WebRTC stack for tests. Peers made by one FakeStack reach
// each other: an offering peer that has the answer applied and is given a
// candidate of the answering peer connects to it, both report "connecting"
// and "connected", and every data channel made on either side opens on
// both. Messages travel between paired channels in order. Every handler and
// completion runs on the stack's own thread, in the order the events
// happen, as with a real library. Controls let a test hold closes, stall or
// fail a channel, report a peer state, add channels with other attributes
// and pad the descriptions.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc::fake {

struct FakeStackOptions {
  // Local addresses a peer gathers host candidates on (those the address
  // filter keeps), unless the transport policy is relay.
  std::vector<std::string> interfaces{"127.0.0.1"};
  // One DTLS certificate for every peer of the stack, as some libraries do.
  bool shared_certificate = false;
  // Bytes of an extra attribute line in every description.
  std::size_t sdp_padding = 0;
  // Reported as they stand after the gathered candidates.
  std::vector<std::string> extra_candidates;
};

struct FakeChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_lifetime;
};

class FakeStack;
class FakePeer;

class FakeChannel : public DataChannel, public std::enable_shared_from_this<FakeChannel> {
 public:
  FakeChannel(std::shared_ptr<FakeStack> stack, std::string label, FakeChannelOptions options);

  std::string label() const override { return label_; }
  bool ordered() const override { return options_.ordered; }
  std::optional<std::uint16_t> max_retransmits() const override { return options_.max_retransmits; }
  std::optional<std::uint16_t> max_packet_lifetime() const override { return options_.max_packet_lifetime; }
  ChannelReadyState ready_state() const override;
  std::uint64_t buffered_amount() const override;
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
  void set_handlers(DataChannelHandlers handlers) override;
  sys::Result<void> send(std::span<const std::uint8_t> message, bool binary) override;
  sys::Result<void> close() override;

  // Controls. Sent messages stay buffered while delivery is paused.
  void pause_delivery();
  void resume_delivery();
  // The next n sends succeed, later ones fail with "fake send failure".
  void fail_sends_after(std::size_t n);
  // close() fails with "fake channel close failure" (and does nothing).
  void fail_close();
  // Sizes of the messages received, in order.
  std::vector<std::size_t> received_sizes() const;
  // The first bytes (flags) of the messages received, in order.
  std::vector<std::uint8_t> received_flags() const;
  bool closed_by_this_side() const;
  std::shared_ptr<FakeChannel> partner() const;

 private:
  friend class FakePeer;
  friend class FakeStack;
  void open_locked();
  void deliver(std::vector<std::uint8_t> message, bool binary);
  void end_locked(bool this_side);

  std::weak_ptr<FakeStack> stack_;
  std::string label_;
  FakeChannelOptions options_;
  // Under the stack's mutex:
  ChannelReadyState state_ = ChannelReadyState::Connecting;
  DataChannelHandlers handlers_;
  std::uint64_t buffered_ = 0;
  std::uint64_t low_threshold_ = 0;
  bool paused_ = false;
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> held_;
  std::optional<std::size_t> sends_left_;
  bool close_fails_ = false;
  bool closed_by_this_side_ = false;
  std::weak_ptr<FakeChannel> partner_;
  std::vector<std::size_t> received_sizes_;
  std::vector<std::uint8_t> received_flags_;
};

class FakePeer : public PeerConnection, public std::enable_shared_from_this<FakePeer> {
 public:
  FakePeer(std::shared_ptr<FakeStack> stack, PeerConfig config, std::vector<std::uint8_t> certificate);
  ~FakePeer() override;

  void on_state_change(std::function<void(PeerState)> handler) override;
  void on_local_candidate(std::function<void(std::optional<std::string>)> handler) override;
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override;
  sys::Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) override;
  void create_offer(Completion<SessionDescription> done) override;
  void create_answer(Completion<SessionDescription> done) override;
  void set_local_description(SessionDescription description, Completion<void> done) override;
  void set_remote_description(SessionDescription description, Completion<void> done) override;
  void add_ice_candidate(std::uint32_t mline_index, std::string candidate, Completion<void> done) override;
  sys::Result<std::vector<std::uint8_t>> remote_certificate() const override;
  void close(Completion<void> done) override;

  // Controls and observations.
  std::shared_ptr<FakeChannel> create_channel(const std::string& label, FakeChannelOptions options);
  // Reports a peer state (as the library would on its own).
  void report_state(PeerState state);
  // close() still closes, then completes with "fake close failure".
  void fail_close();
  const PeerConfig& config() const { return config_; }
  const std::string& ice_ufrag() const { return ufrag_; }
  std::string fingerprint() const;
  bool is_closed() const;
  std::size_t close_calls() const;
  bool connected() const;
  // The congestion switch as read when the association started; nothing
  // before that.
  std::optional<bool> congestion_control_off_at_start() const;
  std::vector<std::shared_ptr<FakeChannel>> channels() const;         // made here
  std::vector<std::shared_ptr<FakeChannel>> remote_channels() const;  // opened by the other side

 private:
  friend class FakeStack;
  enum class Signaling { Stable, HaveLocalOffer, HaveRemoteOffer };
  std::string make_sdp(SdpType type) const;
  // Applies a description's type to the signaling state; the error when it does not fit.
  std::string step_signaling_locked(bool local, SdpType type);
  void gather();
  void link_with(const std::shared_ptr<FakePeer>& other);
  void announce(const std::shared_ptr<FakeChannel>& local);
  void report_state_locked(PeerState state);
  void close_now(Completion<void> done);

  std::weak_ptr<FakeStack> stack_;
  PeerConfig config_;
  std::vector<std::uint8_t> certificate_;
  std::string ufrag_;
  std::string password_;
  // Under the stack's mutex:
  std::function<void(PeerState)> on_state_;
  std::function<void(std::optional<std::string>)> on_candidate_;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel_;
  Signaling signaling_ = Signaling::Stable;
  std::optional<SdpType> local_type_;
  std::string remote_ufrag_;
  PeerState state_ = PeerState::New;
  bool closed_ = false;
  bool close_fails_ = false;
  std::size_t close_calls_ = 0;
  std::weak_ptr<FakePeer> partner_;
  std::optional<bool> congestion_off_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  std::vector<std::shared_ptr<FakeChannel>> remote_channels_;
};

class FakeStack : public WebRtcStack, public std::enable_shared_from_this<FakeStack> {
 public:
  static std::shared_ptr<FakeStack> create(FakeStackOptions options = {});
  ~FakeStack() override;

  sys::Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerConfig& config) override;

  // Every peer made so far, in order.
  std::vector<std::shared_ptr<FakePeer>> peers() const;
  std::shared_ptr<FakePeer> peer_of(const std::shared_ptr<PeerConnection>& pc) const;
  // Bytes of the extra attribute line in descriptions made from now on.
  void set_sdp_padding(std::size_t bytes);
  // While held, closes of peer connections wait; releasing runs them.
  void hold_closes();
  void release_closes();
  std::mutex& mutex() const { return mutex_; }
  // Returns once the stack's thread has run everything queued so far.
  void drain();
  // Stops the stack's thread; what is still queued is dropped.
  void shutdown();

 private:
  friend class FakePeer;
  friend class FakeChannel;
  explicit FakeStack(FakeStackOptions options);
  void enqueue(std::function<void()> event);
  // With mutex_ held; only for events that hold no completion (kept until the
  // stack goes when it is stopping).
  void enqueue_locked(std::function<void()> event);
  void run();
  std::uint16_t next_port();

  FakeStackOptions options_;
  std::vector<std::uint8_t> shared_certificate_;
  mutable std::mutex mutex_;  // all state of the stack, its peers and channels
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::function<void()>> dropped_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::uint16_t port_ = 40000;
  std::vector<std::shared_ptr<FakePeer>> peers_;  // kept until the stack goes
  bool holding_closes_ = false;
  std::vector<std::function<void()>> held_closes_;
};

}  // namespace zeb_common::webrtc::fake
