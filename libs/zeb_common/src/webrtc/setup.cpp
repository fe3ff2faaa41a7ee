/*
 * Sets up WebRTC data streams, as offerer or answerer, and shares live peers through a cache.
 * webrtc_stream_new spawns run_setup on the context's runtime and waits on a channel;
 * webrtc_setup_task reuses a cached peer or builds one, wires its event handlers and stores it.
 * The result travels with a PendingPeer, which counts as a holder until hand_off, so that a peer
 * whose caller went away can be closed. The cache mutex guards the entries and the decisions to
 * reuse or abandon a peer. An offerer finishes later with webrtc_stream_apply_remote.
 */
#include "libs/zeb_common/src/webrtc/setup.hpp"

#include <sodium.h>

#include <exception>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/webrtc/awaiting.hpp"
#include "libs/zeb_common/src/webrtc/candidate.hpp"
#include "libs/zeb_common/src/webrtc/endpoint.hpp"
#include "libs/zeb_common/src/webrtc/ice_servers.hpp"
#include "libs/zeb_common/src/webrtc/runtime.hpp"
#include "libs/zeb_common/src/webrtc/sdp.hpp"

namespace zeb_common::webrtc {
namespace {

constexpr std::string_view TARGET = "zeb_common::webrtc";

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Another stream on a cached peer: its own state reader, no candidates.
WebRtcDataStream stream_on(const std::shared_ptr<PeerShared>& peer, std::uint64_t stream_timeout_ms) {
  return WebRtcDataStream{peer, *peer->channel_state, {}, stream_timeout_ms};
}

struct RemoteOffer {
  SessionDescription description;
  std::string fingerprint;
  std::string ufrag;
};

// The remote description of a non-empty endpoint text, if it holds one.
IoResult<std::optional<RemoteOffer>> read_remote(const std::string& endpoint) {
  if (endpoint.empty()) return std::nullopt;
  auto decoded = parse_webrtc_endpoint(endpoint);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  if (decoded->empty()) return std::nullopt;
  auto description = read_session_description(*decoded);
  if (!description) return std::unexpected(std::move(description).error());
  auto sdp = parse_sdp(description->sdp);
  if (!sdp) return std::unexpected(std::move(sdp).error());
  auto fingerprint = sdp_fingerprint(*sdp);
  if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
  return RemoteOffer{std::move(*description), std::move(*fingerprint), sdp_ice_ufrag(*sdp)};
}

// Closes a peer connection the set-up gives up on.
asio::awaitable<void> close_peer(std::shared_ptr<PeerConnection> peer_connection) {
  auto closed = co_await await_close(peer_connection);
  if (!closed) log::debug(TARGET, "WebRTC close failed: {}", closed.error().message);
}

// The local description, and the endpoint text built from it.
struct LocalSide {
  std::string endpoint;
  std::string fingerprint;
  std::string ufrag;
};

asio::awaitable<IoResult<LocalSide>> make_offer(std::shared_ptr<PeerConnection> pc, bool relay_only) {
  auto offer = co_await await_create_offer(pc);
  if (!offer) co_return std::unexpected(std::move(offer).error());
  QM_CO_TRY(auto endpoint, build_webrtc_endpoint(*offer, relay_only));
  auto set = co_await await_set_local(pc, *offer);
  if (!set) co_return std::unexpected(std::move(set).error());
  log::debug(TARGET, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(), endpoint.size());
  QM_CO_TRY(auto sdp, parse_sdp(offer->sdp));
  QM_CO_TRY(auto fingerprint, sdp_fingerprint(sdp));
  log::debug(TARGET, "Start webrtc with local key: {}", fingerprint);
  co_return LocalSide{std::move(endpoint), std::move(fingerprint), sdp_ice_ufrag(sdp)};
}

asio::awaitable<IoResult<LocalSide>> make_answer(std::shared_ptr<PeerConnection> pc, SessionDescription remote,
                                                 bool relay_only) {
  auto applied = co_await await_set_remote(pc, remote);
  if (!applied) co_return std::unexpected(std::move(applied).error());
  auto answer = co_await await_create_answer(pc);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  QM_CO_TRY(auto endpoint, build_webrtc_endpoint(*answer, relay_only));
  auto set = co_await await_set_local(pc, *answer);
  if (!set) co_return std::unexpected(std::move(set).error());
  log::debug(TARGET, "remote offer SDP received ({} bytes), local answer endpoint {} bytes", remote.sdp.size(),
             endpoint.size());
  // On this side the fingerprint is the other party's, and the ufrag stays empty because
  // webrtc_setup_task takes the one for the cache key from the RemoteOffer.
  QM_CO_TRY(auto fingerprint, sdp_fingerprint(std::string_view(remote.sdp)));
  log::debug(TARGET, "Start webrtc with remote key: {}", fingerprint);
  co_return LocalSide{std::move(endpoint), std::move(fingerprint), {}};
}

// Runs detached from the caller, so it owns its endpoint text, while the context must outlive it.
// An exception becomes an error result. If the coroutine is destroyed before it sends, the sender
// goes with it, and webrtc_stream_new reports a receive without a value as a cancelled task.
asio::awaitable<void> run_setup(WebRtcContext& context, std::string endpoint, std::uint64_t stream_timeout_ms,
                                bool relay_only, async::UnboundedSender<IoResult<SetupOutcome>> result) {
  IoResult<SetupOutcome> outcome;
  try {
    outcome = co_await webrtc_setup_task(context, endpoint, stream_timeout_ms, relay_only);
  } catch (const std::exception& e) {
    outcome = std::unexpected(IoError(IoErrorKind::Other, std::string("WebRTC setup task failed: ") + e.what()));
  }
  result.send(std::move(outcome));
}

}  // namespace

// Refuses IPv6 link-local addresses, fe80::/10, and lets all others through. The mask keeps the
// top two bits of the second byte: febf:: gives 0xbf & 0xc0 = 0x80 and is refused, while fec0::
// gives 0xc0 and passes.
bool webrtc_address_filter(const boost::asio::ip::address& address) {
  if (address.is_v4()) return true;
  const auto bytes = address.to_v6().to_bytes();
  return !(bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

// Call this with the cache mutex held: closing is set under that lock, so
// abandoned_peer_close_task cannot step in before the caller has raised pending_holders. The
// disconnected flag and the channel state can still change at any moment.
bool cached_peer_usable(const PeerShared& peer, bool relay_only) {
  return peer.relay_only == relay_only && !peer.handoff.closing.load() && !peer.disconnected->load() &&
         peer.channel_state->borrow().kind != ChannelState::Kind::Closed;
}

namespace {

PeerCache::KeyHash random_key_hash() {
  static_assert(sizeof(PeerCache::KeyHash::key) == crypto_shorthash_KEYBYTES);
  if (sodium_init() < 0) std::terminate();
  PeerCache::KeyHash hash;
  randombytes_buf(hash.key.data(), hash.key.size());
  return hash;
}

}  // namespace

PeerCache::PeerCache() : entries(0, random_key_hash()) {}

std::size_t PeerCache::KeyHash::operator()(const std::string& text) const noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  std::size_t value = 0;
  for (std::size_t i = 0; i < sizeof(value) && i < sizeof(out); ++i) value = (value << 8) | out[i];
  return value;
}

PeerCache& WEBRTC_PEER_CACHE() {
  static auto* cache = new PeerCache();
  return *cache;
}

PendingPeer& PendingPeer::operator=(PendingPeer&& other) noexcept {
  if (this != &other) {
    // The peer held so far has to be released first, or its holder count would never drop. Moving
    // content_ out of the other object leaves it null, which keeps that object's destructor from
    // releasing the same count again.
    if (content_) pending_peer_drop(*context_, std::move(content_));
    context_ = other.context_;
    content_ = std::move(other.content_);
  }
  return *this;
}

PendingPeer::~PendingPeer() {
  if (content_) pending_peer_drop(*context_, std::move(content_));
}

void PendingPeer::hand_off() {
  if (!content_) return;
  // The flag goes up before the count goes down. In the other order, a second holder dropping at
  // that moment could find itself the last one with handed_off still false, and start closing a
  // peer that is in use.
  content_->handoff.handed_off.store(true);
  content_->handoff.pending_holders.fetch_sub(1);
  content_.reset();
}

void pending_peer_drop(WebRtcContext& context, std::shared_ptr<PeerShared> content) {
  const std::uint64_t before = content->handoff.pending_holders.fetch_sub(1);
  if (before == 1 && !content->handoff.handed_off.load() && context.runtime)
    context.runtime->spawn(abandoned_peer_close_task(context, std::move(content)));
}

asio::awaitable<void> abandoned_peer_close_task(WebRtcContext& context, std::shared_ptr<PeerShared> content) {
  auto [lock_error, guard] = co_await context.cache->mutex.async_lock(use_tuple);
  if (lock_error) co_return;
  // Between the drop that spawned this task and the lock, another set-up may have found the peer
  // in the cache and raised the count, so both conditions are tested again.
  if (content->handoff.pending_holders.load() != 0 || content->handoff.handed_off.load()) co_return;
  // Set under the lock, so the next cache lookup finds the peer unusable. The lock is released
  // before the close because on_webrtc_peer_state needs it to remove the entry.
  content->handoff.closing.store(true);
  guard.release();
  auto closed = co_await await_close(content->peer_connection);
  if (!closed) log::debug(TARGET, "WebRTC close of an abandoned peer failed: {}", closed.error().message);
}

asio::awaitable<void> on_webrtc_peer_state(std::shared_ptr<PeerEvents> events, PeerState state) {
  log::debug(TARGET, "WebRTC session peer connection state: {}", peer_state_name(state));
  // Disconnected may pass: it only bars the cached peer from reuse until Connected clears the
  // flag. Failed and Closed go on to the teardown below.
  if (state == PeerState::Disconnected) events->disconnected->store(true);
  if (state == PeerState::Connected) events->disconnected->store(false);
  if (state != PeerState::Failed && state != PeerState::Closed) co_return;
  const std::string reason = state == PeerState::Failed ? "failed" : "closed";
  events->state.send(ChannelState::closed(reason));
  log::debug(TARGET, "WebRTC session closing due to {}", reason);
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(events->channel_slot->mutex);
    channel = events->channel_slot->channel;
  }
  if (channel) (void)channel->close();
  log::debug(TARGET, "WebRTC session stream closed");
  auto pc = events->peer_connection.lock();
  if (!pc) co_return;
  pc->on_local_candidate([](std::optional<std::string>) {});
  {
    std::lock_guard lock(events->candidates_mutex);
    events->candidates.reset();
  }
  auto& cache = *events->context->cache;
  auto [lock_error, guard] = co_await cache.mutex.async_lock(use_tuple);
  if (lock_error) co_return;
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    // Compared by connection, not by key: the key may by now belong to a newer peer, whose entry
    // has to stay.
    if (it->second.shared->peer_connection == pc) {
      log::debug(TARGET, "WebRTC session removed key: {}", it->first);
      it = cache.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void on_webrtc_data_channel(PeerEvents& events, std::shared_ptr<Channel> channel) {
  const std::string label = channel->label();
  // This test comes before the exchange below, so an unsuitable channel does not use up the one
  // place for a remote channel.
  if (!channel->ordered() || channel->max_retransmits() || channel->max_packet_lifetime()) {
    log::warn(TARGET, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
    channel->on_open(close_rejected_channel(channel));
    return;
  }
  if (events.remote_channel_taken.exchange(true)) {
    log::warn(TARGET, "Ignoring extra WebRTC data channel {}", label);
    channel->on_open(close_rejected_channel(channel));
    return;
  }
  log::debug(TARGET, "Remote data channel {} ready", label);
  {
    std::lock_guard lock(events.channel_slot->mutex);
    // Put in place before the open handler is installed, so that whoever is woken by the open
    // state finds this channel and not the placeholder.
    events.channel_slot->channel = channel;
  }
  channel->on_open([state = events.state]() mutable { state.send(ChannelState::open()); });
}

void on_webrtc_channel_open(PeerEvents& events) {
  log::debug(TARGET, "Local data channel bootstrap open.");
  events.state.send(ChannelState::open());
}

// A call without a candidate drops the sender, and candidates that come later are ignored. One
// that fails the check or cannot be serialized is skipped with a warning, and the sender stays for
// the next. The mutex is shared with on_webrtc_peer_state, which drops the sender too.
void on_webrtc_ice_candidate(PeerEvents& events, std::optional<std::string> candidate) {
  std::lock_guard lock(events.candidates_mutex);
  if (!candidate) {
    events.candidates.reset();
    return;
  }
  if (!events.candidates) return;
  auto checked = check_candidate_attribute(*candidate);
  if (!checked) {
    log::warn(TARGET, "failed to convert local ICE candidate to JSON: {}", checked.error().message);
    return;
  }
  auto json = local_candidate_json(*checked);
  if (!json) {
    log::warn(TARGET, "failed to serialize local ICE candidate: {}", json.error().message);
    return;
  }
  events.candidates->send(std::move(*json));
}

asio::awaitable<IoResult<SetupOutcome>> webrtc_setup_task(WebRtcContext& context, std::string endpoint,
                                                          std::uint64_t stream_timeout_ms, bool relay_only) {
  log::debug(TARGET, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  QM_CO_TRY(auto remote, read_remote(endpoint));
  const bool answering = remote.has_value();
  auto& cache = *context.cache;

  // Only the answering side can look before building, since its key comes from the remote
  // description. An offer's key needs the fingerprint and ufrag of a local description that does
  // not exist yet.
  if (answering) {
    const std::string key = "answer:" + remote->fingerprint + ":" + remote->ufrag;
    auto [lock_error, guard] = co_await cache.mutex.async_lock(use_tuple);
    if (lock_error) co_return std::unexpected(aborted_error());
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
      const auto entry = it->second.shared;
      if (cached_peer_usable(*entry, relay_only)) {
        // Raised while the lock is still held, so abandoned_peer_close_task cannot claim the peer
        // between the lookup and its reuse. The PendingPeer made below gives this count back.
        entry->handoff.pending_holders.fetch_add(1);
        guard.release();
        log::debug(TARGET, "Start webrtc with cached peer");
        SetupOutcome reused{stream_on(entry, stream_timeout_ms), PendingPeer(context, entry)};
        co_return reused;
      }
      log::debug(TARGET, "Ignoring cached webrtc peer (relay_only {}, wanted {})", bool_text(entry->relay_only),
                 bool_text(relay_only));
    }
  }

  PeerConfig config;
  config.address_filter = webrtc_address_filter;
  config.multicast_dns = false;
  if (!endpoint.empty()) config.max_binding_requests = ANSWERING_MAX_BINDING_REQUESTS;
  context.congestion_control_off->store(context.get_option("allow-webrtc-congestion-control") != "Y");
  config.congestion_control_off = context.congestion_control_off;
  config.ice_servers = parse_ice_servers(context.get_option("ice-servers"));
  config.ice_transport_policy = relay_only ? IceTransportPolicy::Relay : IceTransportPolicy::All;

  auto [state_tx, state_rx] = async::watch_channel(ChannelState::connecting());
  auto [candidates_tx, candidates_rx] = async::unbounded_channel<std::string>();
  auto shared = std::make_shared<PeerShared>();
  shared->context = &context;
  shared->channel_state.emplace(state_rx);
  shared->relay_only = relay_only;
  QM_CO_TRY(auto pc, context.stack->create_peer_connection(config));
  shared->peer_connection = pc;

  EventBridge bridge(context.runtime);
  auto events = std::make_shared<PeerEvents>(context, bridge, state_tx);
  events->channel_slot = shared->channel_slot;
  events->disconnected = shared->disconnected;
  // Held weakly, hence the lock() in on_webrtc_peer_state: the handlers installed on pc hold
  // events, so a strong pointer back would make a cycle.
  events->peer_connection = pc;
  events->candidates.emplace(std::move(candidates_tx));
  // The handlers go in before the local description is set, because that starts ICE gathering and
  // candidates may follow at once.
  pc->on_local_candidate([events](std::optional<std::string> candidate) {
    events->bridge.post([events, candidate = std::move(candidate)]() mutable {
      on_webrtc_ice_candidate(*events, std::move(candidate));
    });
  });
  if (!answering) {
    // The channel has to exist before the offer is created, or the offer would have no
    // "application" section to negotiate it.
    auto created = pc->create_data_channel("bootstrap");
    if (!created) {
      auto error = std::move(created).error();
      co_await close_peer(pc);
      co_return std::unexpected(std::move(error));
    }
    auto channel = Channel::adopt(*created, bridge);
    // Captured weakly because events reaches this channel through channel_slot; holding events
    // here would keep both alive in a cycle.
    channel->on_open([weak = std::weak_ptr<PeerEvents>(events)] {
      if (auto e = weak.lock()) on_webrtc_channel_open(*e);
    });
    shared->channel_slot->channel = std::move(channel);
  } else {
    shared->channel_slot->channel = Channel::placeholder();
    pc->on_data_channel([events](std::shared_ptr<DataChannel> created) {
      auto channel = Channel::adopt(std::move(created), events->bridge);
      events->bridge.post([events, channel] { on_webrtc_data_channel(*events, channel); });
    });
  }
  pc->on_state_change([events](PeerState state) { events->bridge.spawn(on_webrtc_peer_state(events, state)); });

  IoResult<LocalSide> local;
  if (answering) {
    local = co_await make_answer(pc, remote->description, relay_only);
  } else {
    local = co_await make_offer(pc, relay_only);
  }
  if (!local) {
    auto error = std::move(local).error();
    co_await close_peer(pc);
    co_return std::unexpected(std::move(error));
  }
  const std::string role = answering ? "answer" : "offer";
  // With fingerprint F and ufrag U the key is "offer:F:U" from the local description or
  // "answer:F:U" from the remote one. The answer form must match the key built for the lookup at
  // the top, and the prefix keeps the two roles apart.
  const std::string key =
      role + ":" + (answering ? remote->fingerprint + ":" + remote->ufrag : local->fingerprint + ":" + local->ufrag);
  shared->peer_key = local->fingerprint;
  shared->local_endpoint = std::move(local->endpoint);
  if (shared->local_endpoint.size() > WEBRTC_ENDPOINT_UDP_BUDGET) {
    log::warn(TARGET,
              "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never "
              "receive it",
              shared->local_endpoint.size(), WEBRTC_ENDPOINT_UDP_BUDGET);
  }
  WebRtcDataStream stream{shared, state_rx, std::move(candidates_rx), stream_timeout_ms};

  // The lock was free during the negotiation, so another set-up may have stored a usable peer
  // under this key in the meantime. That one wins, and the connection built here is closed in the
  // background. Its state handler removes entries by connection, so the winner's entry survives
  // that close.
  auto [lock_error, guard] = co_await cache.mutex.async_lock(use_tuple);
  if (lock_error) {
    co_await close_peer(pc);
    co_return std::unexpected(aborted_error());
  }
  if (auto it = cache.entries.find(key);
      it != cache.entries.end() && cached_peer_usable(*it->second.shared, relay_only)) {
    const auto entry = it->second.shared;
    entry->handoff.pending_holders.fetch_add(1);
    guard.release();
    spawn_webrtc_close(context.runtime, pc);
    SetupOutcome winner{stream_on(entry, stream_timeout_ms), PendingPeer(context, entry)};
    co_return winner;
  }
  cache.entries.insert_or_assign(key, CachedPeer{shared});
  shared->handoff.pending_holders.fetch_add(1);
  guard.release();
  SetupOutcome built{std::move(stream), PendingPeer(context, shared)};
  co_return built;
}

asio::awaitable<IoResult<WebRtcDataStream>> webrtc_stream_new(WebRtcContext& context, std::string endpoint,
                                                              std::uint64_t stream_timeout_ms, bool relay_only) {
  if (!context.runtime) co_return std::unexpected(IoError(IoErrorKind::Other, "WebRTC I/O runtime unavailable"));
  if (!context.stack) co_return std::unexpected(IoError(IoErrorKind::Other, "WebRTC stack unavailable"));
  // If the caller stops waiting, an outcome left in this channel is destroyed with it. Its
  // PendingPeer then drops the holder count, which lets an otherwise unused peer be closed.
  auto [result_tx, result_rx] = async::unbounded_channel<IoResult<SetupOutcome>>();
  context.runtime->spawn(run_setup(context, std::move(endpoint), stream_timeout_ms, relay_only, std::move(result_tx)));
  auto [receive_error, got] = co_await result_rx.async_receive(use_tuple);
  if (receive_error) co_return std::unexpected(aborted_error());
  if (!got) co_return std::unexpected(IoError(IoErrorKind::Other, "WebRTC setup task failed: task was cancelled"));
  if (!*got) co_return std::unexpected(std::move(*got).error());
  SetupOutcome outcome = std::move(**got);
  if (!outcome.stream) {
    outcome.pending = PendingPeer();
    co_return std::unexpected(IoError(IoErrorKind::Other, "WebRTC setup handoff was empty"));
  }
  // The last step before returning, with no co_await after it: until this call, destroying the
  // outcome would give the peer up as abandoned.
  outcome.pending.hand_off();
  co_return std::move(*outcome.stream);
}

asio::awaitable<IoResult<WebRtcDataStream>> webrtc_stream_new(std::string endpoint, std::uint64_t stream_timeout_ms,
                                                              bool relay_only) {
  co_return co_await webrtc_stream_new(process_webrtc_context(), std::move(endpoint), stream_timeout_ms, relay_only);
}

asio::awaitable<IoResult<void>> webrtc_stream_apply_remote(WebRtcDataStream& stream, std::string endpoint,
                                                           std::vector<std::string> candidates) {
  QM_CO_TRY(auto decoded, parse_webrtc_endpoint(endpoint));
  if (decoded.empty())
    co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "WebRTC endpoint holds no session description"));
  QM_CO_TRY(auto description, read_session_description(decoded));
  // The candidates are all read and checked before the connection is touched, so a malformed one
  // leaves it unchanged. The description is then applied first, as remote candidates need one to
  // belong to. If adding a candidate fails, the description and the candidates before it stay
  // applied.
  std::vector<RemoteCandidate> remote_candidates;
  for (const auto& text : candidates) {
    QM_CO_TRY(auto candidate, read_candidate_json(text));
    QM_CO_TRY(candidate.candidate, check_candidate_attribute(candidate.candidate));
    remote_candidates.push_back(std::move(candidate));
  }
  auto pc = stream.shared->peer_connection;
  auto applied = co_await await_set_remote(pc, description);
  if (!applied) co_return std::unexpected(std::move(applied).error());
  for (auto& candidate : remote_candidates) {
    auto added = co_await await_add_candidate(pc, candidate.mline_index, candidate.candidate);
    if (!added) co_return std::unexpected(std::move(added).error());
  }
  co_return IoResult<void>();
}

WebRtcContext& process_webrtc_context() {
  // Never deleted, as spawned tasks keep references to it. The runtime may be null here;
  // webrtc_stream_new checks it and the stack on each call.
  static auto* context =
      new WebRtcContext{webrtc_io_runtime(), process_webrtc_stack(), &WEBRTC_PEER_CACHE(),
                        [](std::string_view key) { return config::get_option(key); }, &WEBRTC_CONGESTION_CONTROL_OFF};
  return *context;
}

}  // namespace zeb_common::webrtc
