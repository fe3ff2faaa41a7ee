/*
 * Serves the requests that arrive on one IPC connection. handle_ipc_connection wraps the
 * connection in a read callable, a send callable and a set of hooks, and handle_connection_with
 * loops over them, finishing one message before it reads the next. handle_request_with picks the
 * row overload for the message's variant; the row reads or changes the configuration and server
 * state, replies where its variant calls for it, and returns false to end the connection. Effects
 * on the process itself, such as exiting, go through the hooks, so the loop and the rows can run
 * with substitutes.
 */
#include "src/ipc/handler.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <source_location>
#include <vector>

#include "libs/glimt/src/common/hwcodec.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/config/config.hpp"
#include "libs/zeb_common/src/config/local_config.hpp"
#include "libs/zeb_common/src/config/option_maps.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/auth/ipc_auth.hpp"
#include "src/ipc/ipc_client.hpp"
#include "src/ipc/ipc_connection.hpp"
#include "src/ipc/network_probe_rows.hpp"
#include "src/privacy_mode/privacy_mode.hpp"
#include "src/server/connection.hpp"
#include "src/server/input_service.hpp"
#include "src/server/option_side_effects.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace libquillmar::ipc {

namespace asio = boost::asio;
namespace cfg = zeb_common::config;
namespace hwcodec = glimt::common::hwcodec;
namespace srv = libquillmar::server;
namespace zlog = zeb_common::log;

namespace {

constexpr std::string_view LOG_IPC = "libquillmar::ipc";
constexpr std::string_view LOG_INPUT_SERVICE = "libquillmar::server::input_service";

std::atomic<bool> g_key_release_at_exit_done{false};

std::string some_or_none(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// A path that is not valid UTF-8 becomes empty text, so the SystemInfo reply shows a blank there
// instead of carrying malformed bytes into a message string.
std::string path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  return sys::is_valid_utf8(s) ? s : std::string();
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// One reply. Callers pass a named message: g++ 12 destroys temporaries of a
// co_await operand twice. A failed send is logged with the send's position
// and the row goes on as if it had succeeded.
asio::awaitable<void> send(const SendReply& reply, const Data& message,
                           std::source_location where = std::source_location::current()) {
  auto sent = co_await reply(message);
  if (!sent) {
    // The position is that of the calling row, because a default argument is evaluated at the call
    // site. Calling current() inside this body would report this function for every failure.
    zlog::debug(LOG_IPC, "{}, {}:{}:{}", sent.error().debug(), where.file_name(), where.line(), where.column());
  }
}

// sodium_memzero is used because a plain memset on memory about to be freed may be optimized away.
// The vector keeps its size, and only this buffer is cleared, not copies made from it.
void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// An unknown name and a known one without a value both give nullopt, and the Config row sends that
// back as a reply with no value. The readable and writable names differ: "permanent-password" can
// be written but has no entry here.
std::optional<std::string> config_read(const std::string& name) {
  if (name == "id") return cfg::get_id();
  if (name == "salt") return cfg::get_salt();
  // Three outcomes: "true" or "false" once the sync flag is set or the client is a custom one, and
  // otherwise no value, so the peer can tell "not known yet" from "not allowed".
  if (name == "hide_cm") {
    if (srv::SERVER_SYNC_FLAG().load() || srv::is_custom_client()) {
      return std::string(cfg::hide_cm_allowed() ? "true" : "false");
    }
    return std::nullopt;
  }
  if (name == "unlock-pin") return cfg::get_unlock_pin();
  if (name == "fingerprint") {
    // Without a confirmed key there is no fingerprint to show. Past this point the pair also
    // brings the secret half into memory, though only the second half is needed, hence the wipe
    // before returning.
    if (!cfg::get_key_confirmed()) return std::nullopt;
    auto pair = cfg::get_key_pair();
    std::string text = srv::key_fingerprint_text(pair.second);
    wipe(pair.first);
    return text;
  }
  if (name == "trusted-devices") return cfg::get_trusted_devices_json();
  if (name == "voice-call-input") return srv::get_voice_call_input_device();
  if (name == "rendezvous_server") {
    // The server in use comes first, then the whole list, so it can appear twice: "a" in use with
    // the list a, b gives "a,a,b". With an empty list the text ends in a comma.
    return cfg::get_rendezvous_server() + "," + join(cfg::get_rendezvous_servers(), ",");
  }
  if (name == "rendezvous_servers") return join(cfg::get_rendezvous_servers(), ",");
  if (name == "temporary-password") return cfg::temporary_password();
  if (name == "permanent-password-set") return std::string(cfg::has_permanent_password() ? "Y" : "N");
  if (name == "permanent-password-is-preset") return std::string(cfg::uses_preset_password() ? "Y" : "N");
  if (name == "permanent-password-storage-and-salt") {
    auto [stored, salt] = cfg::get_permanent_password_storage();
    return stored + "\n" + salt;
  }
  return std::nullopt;
}

// Only the permanent password gets a reply; other writes are silent, and an unknown name returns
// without even the log line. The name and reply are references used across a suspension, so the
// caller must keep them alive until this coroutine finishes.
asio::awaitable<void> config_write(const std::string& name, std::string value, const SendReply& reply) {
  if (name == "id") {
    if (value.empty()) {
      zlog::warn(LOG_IPC, "Ignoring empty id write over IPC");
      co_return;
    }
    // Cleared before the id changes, so the new id is not paired with the confirmation given for
    // the old one. Until the key is confirmed again, the fingerprint and ConfirmedKey requests are
    // answered without a value.
    cfg::set_key_confirmed(false);
    cfg::set_id(std::move(value));
  } else if (name == "salt") {
    cfg::set_salt(std::move(value));
  } else if (name == "unlock-pin") {
    cfg::set_unlock_pin(std::move(value));
  } else if (name == "voice-call-input") {
    srv::set_voice_call_input_device(std::move(value), true);
  } else if (name == "temporary-password") {
    // A new one-time password is generated; the given value is never used.
    cfg::update_temporary_password();
  } else if (name == "permanent-password") {
    bool stored = false;
    if (cfg::permanent_password_change_disabled()) {
      zlog::warn(LOG_IPC, "Changing permanent password is disabled");
    } else {
      stored = cfg::set_permanent_password(value);
    }
    // Cleared before the reply, since send can suspend and keep this frame alive meanwhile. The
    // reply carries only "Y" or "N".
    sodium_memzero(value.data(), value.size());
    {
      Data reply_message(data::Config{name, std::string(stored ? "Y" : "N")});
      co_await send(reply, reply_message);
    }
    // A refused or failed change has been answered with "N" and must not reach the "updated" log
    // line below.
    if (!stored) co_return;
  } else {
    co_return;
  }
  zlog::info(LOG_IPC, "{} updated", name);
}

// Any path of the process's main endpoint, unlinked without following a link.
void remove_socket_file(const std::string& path) {
  if (!path.empty()) (void)::unlink(path.c_str());
}

// Starts the program with the process's standard streams, not waited for.
void start_detached_inherited(const std::string& program, const std::vector<std::string>& args) {
  // The array borrows its pointers from program and args, which therefore have to outlive the
  // spawn call, and it must end in a null pointer. The program is taken as a path, with no search
  // through PATH.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  (void)::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
}

// The order matters: held keys are released and privacy mode is turned off while the process still
// works normally. The main process then removes its socket file before it starts the new instance,
// so the old path is out of the way, and the two pauses give each step time to take effect.
asio::awaitable<void> close_sequence(const HandlerHooks& hooks) {
  zlog::info(LOG_IPC, "Receive close message");
  fix_key_down_timeout_at_exit();
  // Off whoever owns it; the outcome does not stop the close.
  if (hooks.is_server_process()) (void)privacy_mode::turn_off_current_privacy_mode(0, true);
  if (hooks.is_main_process()) {
    remove_socket_file(cfg::ipc_path(""));
    co_await sleep_secs(1.5F);
    std::string app = cfg::app_name_global().get();
    start_detached_inherited(hooks.open_program, {"-n", "/Applications/" + app + ".app"});
    co_await sleep_secs(0.3F);
    hooks.terminate_app();
  }
  // With the default hook this ends the process, and the parent sees status 255, the low eight
  // bits of -1. A hook that returns lets the Close row finish and the connection go on.
  hooks.exit_process(-1);
}

}  // namespace

// Turns true when the release begins, not when it is complete: the flag is exchanged before
// release_held_keys runs. A second caller can therefore return while the first is still releasing.
bool KEY_RELEASE_AT_EXIT_DONE() { return g_key_release_at_exit_done.load(std::memory_order_seq_cst); }

void fix_key_down_timeout_at_exit() {
  // One exchange, so two callers at once cannot both release.
  if (g_key_release_at_exit_done.exchange(true, std::memory_order_seq_cst)) return;
  srv::input_service::release_held_keys(true);
  zlog::info(LOG_INPUT_SERVICE, "fix_key_down_timeout_at_exit");
}

asio::awaitable<void> sleep_secs(float seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The cast truncates to whole clock ticks. With nanosecond ticks 1.5F gives exactly 1500000000,
  // while 0.3F, stored slightly above 0.3, gives 300000011.
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(seconds))));
  // as_tuple delivers the error code as a value instead of throwing, so a cancelled timer merely
  // ends the sleep early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void terminate_app() {}

void warn_defaulted_fields(std::size_t count) {
  if (count == 0) return;
  zlog::warn(LOG_IPC, "Pushed configuration had {} field(s) that fell back to their empty value", count);
}

namespace {

// What a row of the request table works with.
struct Request {
  // Both members are borrowed. Rows use them after suspending, so the objects behind them must
  // live until the row has finished.
  const SendReply& reply;
  const HandlerHooks& hooks;
};

// The rows of the request table, one per variant that has one. Each answers
// true unless the connection is to end. Replies are named values: g++ 12
// destroys temporaries of a co_await operand twice.

asio::awaitable<bool> row(data::SystemInfo&, const Request& r) {
  Data reply_message(data::SystemInfo{fmt::format("log_path: {}, config: {}, username: {}", path_text(cfg::log_path()),
                                                  path_text(cfg::config_file_path("")), r.hooks.username())});
  co_await send(r.reply, reply_message);
  co_return true;
}

// The same variant serves as question and answer. Whatever value the request carries is ignored,
// and the reply holds the current one.
asio::awaitable<bool> row(data::ClickTime&, const Request& r) {
  Data reply_message(data::ClickTime{srv::CLICK_TIME().load()});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::MouseMoveTime&, const Request& r) {
  Data reply_message(data::MouseMoveTime{srv::MOUSE_MOVE_TIME().load()});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::Close&, const Request& r) {
  co_await close_sequence(r.hooks);
  co_return true;
}

asio::awaitable<bool> row(data::OnlineStatus&, const Request& r) {
  Data reply_message(data::OnlineStatus{std::pair(srv::max_server_latency(), cfg::get_key_confirmed())});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::Config& item, const Request& r) {
  // A value makes this a write, and its absence a read. A read is answered even for an unknown
  // name, whereas a write is answered only where config_write does so.
  if (item.value) {
    co_await config_write(item.name, std::move(*item.value), r.reply);
    co_return true;
  }
  Data reply_message(data::Config{item.name, config_read(item.name)});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::Options& options, const Request& r) {
  if (!options.value) {
    Data reply_message(data::Options{cfg::get_options()});
    co_await send(r.reply, reply_message);
    co_return true;
  }
  // Taken before anything changes; run when the handling ends, however.
  srv::OptionsChangeGuard guard(srv::options_restart_snapshot(), r.hooks.no_socks_no_websocket(),
                                r.hooks.retest_network, srv::apply_option_side_effects);
  // The implementation is switched before the options are stored, because set_options moves the
  // map away and the found entry would go with it.
  if (auto key = options.value->find(std::string(privacy_mode::PRIVACY_MODE_IMPL_KEY_OPTION));
      key != options.value->end()) {
    privacy_mode::switch_privacy_mode_impl(key->second);
  }
  cfg::set_options(std::move(*options.value));
  // A reply without a value acknowledges the write. The guard is still alive here, so its
  // follow-up work comes after the reply.
  Data reply_message(data::Options{});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::NatType&, const Request& r) {
  Data reply_message(data::NatType{cfg::get_nat_type()});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::ConfirmedKey& key, const Request& r) {
  // A message that carries a key is not a request, so it is dropped without a reply.
  if (key.value) co_return true;
  if (!cfg::get_key_confirmed()) {
    Data reply_message(data::ConfirmedKey{});
    co_await send(r.reply, reply_message);
    co_return true;
  }
  auto pair = cfg::get_key_pair();
  // The pair is moved, which hands over the secret's buffer instead of copying it. The wipe after
  // the send then clears that same buffer inside the message.
  Data message(data::ConfirmedKey{std::pair(std::move(pair.first), std::move(pair.second))});
  co_await send(r.reply, message);
  wipe(std::get<data::ConfirmedKey>(message).value->first);
  co_return true;
}

asio::awaitable<bool> row(data::Socks& socks, const Request& r) {
  if (!socks.value) {
    Data reply_message(data::Socks{cfg::get_socks()});
    co_await send(r.reply, reply_message);
    co_return true;
  }
  // Taken before the proxy settings change, because the retest is given the earlier state.
  bool previous = r.hooks.no_socks_no_websocket();
  // An empty proxy address means "remove the proxy", so no settings with a blank address are
  // stored.
  if (socks.value->proxy.empty()) {
    cfg::set_socks(std::nullopt);
  } else {
    cfg::set_socks(std::move(*socks.value));
  }
  srv::restart_rendezvous_mediator();
  zlog::info(LOG_IPC, "socks updated");
  if (r.hooks.retest_network) r.hooks.retest_network(previous);
  co_return true;
}

asio::awaitable<bool> row(data::SyncConfig& sync, const Request& r) {
  if (!sync.value) {
    Data reply_message(data::SyncConfig{ConfigPair(cfg::get_config(), cfg::get_config2())});
    co_await send(r.reply, reply_message);
    co_return true;
  }
  // The snapshot has to precede both writes, or there would be no earlier state to compare with.
  // Unlike the Options row, this one passes no retest or side-effect callbacks. The guard also
  // ends on the path that returns false.
  srv::OptionsChangeGuard guard(srv::options_restart_snapshot());
  cfg::set_config(std::move(sync.value->config));
  cfg::set_config2(std::move(sync.value->config2));
  // The reply tells the peer its push is on disk; one that is not gets no
  // reply and the connection ends, so the peer pushes again.
  if (!cfg::config_stored() || !cfg::config2_stored()) {
    zlog::error(LOG_IPC, "Configuration push not stored, closing the connection without a reply");
    co_return false;
  }
  Data reply_message(data::SyncConfig{});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::Deployed&, const Request&) {
  srv::DEPLOYMENT_FLAG().store(false);
  srv::restart_rendezvous_mediator();
  co_return true;
}

asio::awaitable<bool> row(data::SwitchSidesUuid& m, const Request& r) {
  // A flag that is set marks an answer, not a question. The reply repeats the request's other
  // members and fills in the flag, so the peer can match the two.
  if (m.flag) co_return true;
  bool ok = srv::check_switch_sides_uuid(m.a, m.b, m.mode == SwitchSidesUuidMode::Consume);
  Data reply_message(data::SwitchSidesUuid{m.a, m.b, m.mode, ok});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::VideoConnCount& count, const Request& r) {
  if (count.value) co_return true;
  Data reply_message(data::VideoConnCount{srv::handler_state().video_conn_count()});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::WaylandScreencastRestoreToken& token, const Request& r) {
  // The second element is a command on the way in and a value on the way out: ("k", "clear")
  // empties the option and is answered with ("k", ""), and "get" is answered with the option's
  // normalized value. Any other command gets no reply.
  auto& [key, command] = token.value;
  std::string value;
  if (command == "clear") {
    cfg::set_local_option(key, "");
  } else if (command == "get") {
    value = srv::normalize_option_value(key);
  } else {
    co_return true;
  }
  Data reply_message(data::WaylandScreencastRestoreToken{std::pair(key, std::move(value))});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::CheckHwcodec&, const Request&) {
  hwcodec::check_hwcodec_config();
  co_return true;
}

asio::awaitable<bool> row(data::HwCodecConfig& text, const Request& r) {
  // Text in the message is stored without a reply. A query is answered with no value when there is
  // no configuration, and with empty text when one exists but cannot be turned into JSON.
  if (text.value) {
    hwcodec::set_hwcodec_config(*text.value);
    co_return true;
  }
  auto config = hwcodec::get_hwcodec_config();
  Data reply_message = config ? Data(data::HwCodecConfig{hwcodec::hwcodec_config_to_json(*config).value_or("")})
                              : Data(data::HwCodecConfig{});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::RemoveTrustedDevices& devices, const Request&) {
  cfg::remove_trusted_devices(devices.value);
  co_return true;
}

asio::awaitable<bool> row(data::ClearTrustedDevices&, const Request&) {
  cfg::set_trusted_devices({});
  co_return true;
}

asio::awaitable<bool> row(data::ControllingSessionCount& count, const Request&) {
  // The message carries a total that replaces the stored count; it is not added to it.
  srv::CONTROLLING_SESSION_COUNT().store(static_cast<std::size_t>(count.value), std::memory_order_release);
  co_return true;
}

asio::awaitable<bool> row(data::SocksWs& socks, const Request& r) {
  if (socks.value) co_return true;
  Data reply_message(data::SocksWs{SocksWsPayload{cfg::get_socks(), cfg::get_option("allow-websocket")}});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::HasNoActiveConns& query, const Request& r) {
  if (query.value) co_return true;
  Data reply_message(data::HasNoActiveConns{srv::has_no_active_conns()});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::ControlPermissionsRemoteModify&, const Request& r) {
  Data reply_message(data::ControlPermissionsRemoteModify{srv::control_permissions_remote_modify()});
  co_await send(r.reply, reply_message);
  co_return true;
}

asio::awaitable<bool> row(data::TestRendezvousServer&, const Request& r) {
  if (r.hooks.start_rendezvous_latency_test) r.hooks.start_rendezvous_latency_test();
  co_return true;
}

// Every variant without a row is dropped: InstallOption, and for now
// SwitchSidesRequest, whose work this program does not have yet.
template <class Payload>
asio::awaitable<bool> row(Payload&, const Request&) {
  // An ordinary overload wins over this template on an equal match, so writing a row is enough to
  // take a variant out of here. The row must take its payload as a non-const reference: with a
  // const one this template would be the better match, and the message would be dropped without a
  // compile error.
  co_return true;
}

}  // namespace

// The request is taken by value because rows keep a reference to its payload. The visit only
// creates the row's coroutine, which starts running when awaited below; request and context both
// sit in this frame until then and throughout.
asio::awaitable<bool> handle_request_with(Data request, const SendReply& reply, const HandlerHooks& hooks) {
  const Request context{reply, hooks};
  auto handling = std::visit([&context](auto& payload) { return row(payload, context); }, request);
  co_return co_await std::move(handling);
}

asio::awaitable<void> handle_connection_with(std::string postfix, NextMessage next, SendReply reply,
                                             HandlerHooks hooks) {
  const bool service = postfix == SERVICE_POSTFIX;
  for (;;) {
    auto message = co_await next();
    if (!message) {
      zlog::trace(LOG_IPC, "ipc '{}' connection closed: {}", postfix, message.error().text());
      co_return;
    }
    // The read succeeded but yielded no message. The service channel ends at that point, while
    // other channels skip it and read on.
    if (!*message) {
      if (service) co_return;
      continue;
    }
    Data request = std::move(**message);
    // The service channel accepts only SyncConfig, with or without a value. Anything else ends the
    // connection before a row runs, and the log names the variant by its index, not by its
    // content.
    if (service && !std::holds_alternative<data::SyncConfig>(request)) {
      zlog::warn(LOG_IPC,
                 "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind=Discriminant({}), "
                 "peer_uid={}",
                 postfix, request.index(), some_or_none(hooks.peer_uid()));
      co_return;
    }
    bool keep = co_await handle_request_with(std::move(request), reply, hooks);
    if (!keep) co_return;
  }
}

HandlerHooks default_handler_hooks(UsernameFn username, int fd) {
  HandlerHooks hooks;
  hooks.username = std::move(username);
  // Captures the descriptor number without owning it and asks only when called, so the connection
  // must still be open then. A negative number gives no uid.
  hooks.peer_uid = [fd]() -> std::optional<std::uint32_t> {
    if (fd < 0) return std::nullopt;
    return ipc_auth::peer_uid(fd);
  };
  // The settings are read through callables on each call, so the answer reflects the configuration
  // at that moment. The Socks row depends on this when it asks before its write.
  hooks.no_socks_no_websocket = [] {
    LocalSettings local;
    local.get_socks = [] { return cfg::get_socks(); };
    local.get_option = [](const std::string& key) { return cfg::get_option(key); };
    return no_socks_no_websocket(local);
  };
  hooks.retest_network = retest_network_after_write;
  hooks.start_rendezvous_latency_test = start_rendezvous_latency_test;
  hooks.is_main_process = [] { return srv::IS_MAIN_PROCESS(); };
  hooks.is_server_process = [] { return srv::IS_SERVER_PROCESS(); };
  hooks.terminate_app = [] { terminate_app(); };
  // std::exit runs static destructors but does not unwind suspended coroutines or local objects,
  // so cleanup that must happen has to come before this hook, as in close_sequence.
  hooks.exit_process = [](int status) { std::exit(status); };
  return hooks;
}

namespace {

// ipc_next, and for a configuration push the warning with the count of
// fields that fell back to their empty value, which the one read reports.
asio::awaitable<std::expected<std::optional<Data>, IpcError>> next_request(IpcConnection& conn) {
  ReadReport report;
  auto message = co_await ipc_next(conn, report);
  if (message && *message) {
    // Only a push has fields that could have fallen back. A SyncConfig without a value is a
    // request for the configuration and gets no warning.
    if (const auto* sync = std::get_if<data::SyncConfig>(&**message); sync && sync->value) {
      warn_defaulted_fields(report.defaulted_fields);
    }
  }
  co_return message;
}

}  // namespace

// The connection is a by-value parameter and so lives in this coroutine's frame. Both lambdas
// refer to it there, which holds only because the loop is awaited here; a detached loop would
// outlive what they capture.
asio::awaitable<void> handle_ipc_connection(IpcConnection conn, std::string postfix, UsernameFn username) {
  NextMessage next = [&conn]() { return next_request(conn); };
  SendReply reply = [&conn](const Data& message) { return ipc_send(conn, message); };
  HandlerHooks hooks = default_handler_hooks(std::move(username), conn.native_handle());
  co_await handle_connection_with(std::move(postfix), std::move(next), std::move(reply), std::move(hooks));
}

// For a caller that has already read the message itself. The connection stays the caller's, and
// the row's wish to keep or end it is not passed on.
asio::awaitable<void> handle_ipc_request(IpcConnection& conn, Data request, UsernameFn username) {
  SendReply reply = [&conn](const Data& message) { return ipc_send(conn, message); };
  HandlerHooks hooks = default_handler_hooks(std::move(username), conn.native_handle());
  co_await handle_request_with(std::move(request), reply, hooks);
}

// The returned handler can serve many connections, since each call copies username into the new
// coroutine. The lambda is not a coroutine itself, so nothing that is still running refers back to
// its captures.
ConnectionHandler request_handler(UsernameFn username) {
  return [username = std::move(username)](IpcConnection conn, std::string postfix) {
    return handle_ipc_connection(std::move(conn), std::move(postfix), username);
  };
}

}  // namespace libquillmar::ipc
