// The request table on an unprotected postfix, one row per built request, and
// the connection loop's rules, over the real configuration store.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "libs/platform/main_queue.hpp"
#include "libs/zeb_common/src/config/config.hpp"
#include "libs/zeb_common/src/config/local_config.hpp"
#include "libs/zeb_common/src/config/option_maps.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "src/server/connection.hpp"
#include "src/server/input_service.hpp"
#include "src/server/option_side_effects.hpp"
#include "src/server/uuid.hpp"
#include "tests/src/ipc/handler_rig.hpp"

using namespace handler_test;
namespace cfg = zeb_common::config;
namespace srv = libquillmar::server;
namespace zlog = zeb_common::log;
namespace d = libquillmar::ipc::data;
using ipc::Data;

namespace {

template <std::size_t... I>
Data default_of(std::size_t index, std::index_sequence<I...>) {
  // An index outside the sequence matches nothing and returns this default-constructed value, so
  // callers must stay within the range.
  Data out;
  (void)((I == index ? (out = Data(std::in_place_index<I>), true) : false) || ...);
  return out;
}
// The 60 must follow the number of alternatives: if it were smaller, the later ones would silently
// come back as the default value.
Data default_of(std::size_t index) { return default_of(index, std::make_index_sequence<60>{}); }

// Unwraps the single Config reply. An empty result is also what a reply without a value gives, so
// a wrong count or kind is recorded as a failure here. EXPECT with an early return is used because
// ASSERT does not compile in a function that returns a value.
std::optional<std::string> config_reply(const std::vector<Data>& replies, const std::string& name) {
  EXPECT_EQ(replies.size(), 1u) << name;
  if (replies.size() != 1) return std::nullopt;
  const auto* c = std::get_if<d::Config>(&replies[0]);
  EXPECT_TRUE(c) << name;
  if (!c) return std::nullopt;
  EXPECT_EQ(c->name, name);
  return c->value;
}

// A Config without a value asks for the named entry, and one with a value writes it. An empty
// string counts as a value, so it makes a write.
Data config_read(std::string name) { return Data(d::Config{std::move(name), std::nullopt}); }
Data config_write(std::string name, std::string value) { return Data(d::Config{std::move(name), std::move(value)}); }

// True only when both flags are up, so a false result does not prove that both are down.
bool rendezvous_restarted() {
  return srv::RENDEZVOUS_RESTART_FLAGS()[0].load() && srv::RENDEZVOUS_RESTART_FLAGS()[1].load();
}

}  // namespace

using RequestTable = HandlerRig;
using ConfigRequests = HandlerRig;
using ConnectionLoop = HandlerRig;
using CloseRequest = HandlerRig;

TEST_F(RequestTable, DroppedVariantsGetNoReplyAndNoLogLine) {
  // The variants without a row, InstallOption, and the latency test's row,
  // which replies nothing (probe_rows_test.cpp sees it start the test).
  // SwitchSidesRequest has its own tests (switch_sides_row_test.cpp).
  const std::size_t dropped[] = {0,  1,  2,  6,  8,  14, 16, 17, 19, 20, 23, 24, 25, 26, 27, 28, 29, 30,
                                 31, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 58, 54, 21};
  for (std::size_t index : dropped) {
    // A fresh capture for each index keeps a line written for one variant from being charged to
    // the next.
    zlog::Capture capture;
    EXPECT_TRUE(handle(default_of(index)).empty()) << ipc::data_variant_name(index);
    EXPECT_TRUE(capture.records().empty()) << ipc::data_variant_name(index);
  }
  // The loop sent InstallOption in its default form; with a payload it must stay silent too.
  EXPECT_TRUE(handle(Data(d::InstallOption{std::pair<std::string, std::string>("a", "b")})).empty());
}

// The statics hold values that differ from those in the requests, so an echo cannot pass:
// ClickTime asks with 99 and must get 1234. For ConfirmedKey, Socks, VideoConnCount, SocksWs and
// HasNoActiveConns an empty payload is the question; the rows that send a filled one get no reply.
TEST_F(RequestTable, QueriesAnsweredFromTheStatics) {
  srv::CLICK_TIME().store(1234);
  srv::MOUSE_MOVE_TIME().store(-5);
  // Two of the three records carry false, and they make the VideoConnCount of 2. HasNoActiveConns
  // still answers true with these records present, so it does not go by them.
  srv::CONN_RECORDS().with([](auto& r) { r = {{1, false}, {2, true}, {3, false}}; });
  // A 2 placed at `kRemoteModifyShift` in the 64-bit mask is what turns the answer to true; the
  // request itself carries false.
  srv::CONTROL_PERMISSION_LIST().with([](auto& l) { l = {{1, std::uint64_t{2} << srv::kRemoteModifyShift}}; });
  {
    auto& servers = cfg::server_state();
    // The mutex guards the latency table. The block ends before the first request, so the lock is
    // not held while a handler runs.
    std::lock_guard lock(servers.latencies_mutex);
    // The -1 entry comes first in the table, yet OnlineStatus must answer 35000.
    servers.latencies = {{"a:21116", -1}, {"b:21116", 35000}};
  }
  struct Case {
    Data request;
    std::vector<Data> expected;
  } cases[] = {
      {Data(d::ClickTime{99}), {Data(d::ClickTime{1234})}},
      {Data(d::MouseMoveTime{0}), {Data(d::MouseMoveTime{-5})}},
      {Data(d::OnlineStatus{}), {Data(d::OnlineStatus{std::pair<std::int64_t, bool>(35000, false)})}},
      {Data(d::OnlineStatus{std::pair<std::int64_t, bool>(1, true)}),
       {Data(d::OnlineStatus{std::pair<std::int64_t, bool>(35000, false)})}},
      {Data(d::NatType{7}), {Data(d::NatType{0})}},
      {Data(d::ConfirmedKey{}), {Data(d::ConfirmedKey{})}},
      {Data(d::ConfirmedKey{std::pair<ipc::Bytes, ipc::Bytes>({1}, {2})}), {}},
      {Data(d::Socks{}), {Data(d::Socks{})}},
      {Data(d::VideoConnCount{}), {Data(d::VideoConnCount{2})}},
      {Data(d::VideoConnCount{5}), {}},
      {Data(d::SocksWs{}), {Data(d::SocksWs{ipc::SocksWsPayload{std::nullopt, ""}})}},
      {Data(d::SocksWs{ipc::SocksWsPayload{std::nullopt, "Y"}}), {}},
      {Data(d::HasNoActiveConns{}), {Data(d::HasNoActiveConns{true})}},
      {Data(d::HasNoActiveConns{false}), {}},
      {Data(d::ControlPermissionsRemoteModify{false}), {Data(d::ControlPermissionsRemoteModify{true})}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle(c.request), c.expected) << ipc::data_to_json(c.request);
  }
}

// The expected paths are put together from the temporary home and the unique application name of
// the fixture. Text sent with the request changes nothing in the answer.
TEST_F(RequestTable, SystemInfo) {
  std::string expected = "log_path: " + home_.path().string() + "/Library/Logs/" + app_ +
                         ", config: " + home_.path().string() + "/Library/Preferences/com.fenwold." + app_ + "/" +
                         app_ + ".toml, username: tester";
  EXPECT_EQ(handle(Data(d::SystemInfo{})), std::vector<Data>{Data(d::SystemInfo{expected})});
  EXPECT_EQ(handle(Data(d::SystemInfo{std::string("ignored")})), std::vector<Data>{Data(d::SystemInfo{expected})});
}

// A proxy write gets no reply, so its effects are looked up in the store, the restart flags and
// the log before the two queries are tried.
TEST_F(RequestTable, ProxyWriteAndQueries) {
  cfg::Socks5Server proxy{"socks5://127.0.0.1:1080", "user", "pw"};
  zlog::Capture capture;
  EXPECT_TRUE(handle(Data(d::Socks{proxy})).empty());
  EXPECT_EQ(cfg::get_socks(), proxy);
  EXPECT_TRUE(rendezvous_restarted());
  EXPECT_TRUE(capture.contains("socks updated"));
  EXPECT_EQ(handle(Data(d::Socks{})), std::vector<Data>{Data(d::Socks{proxy})});
  // SocksWs answers with the proxy and the text of this option together; while the option is unset
  // its part is an empty string.
  cfg::set_option("allow-websocket", "Y");
  EXPECT_EQ(handle(Data(d::SocksWs{})), std::vector<Data>{Data(d::SocksWs{ipc::SocksWsPayload{proxy, "Y"}})});

  // An empty address removes the setting, and the line is written anyway.
  capture.clear();
  // The address alone decides: user name and password are filled in here, yet nothing of the
  // setting remains.
  EXPECT_TRUE(handle(Data(d::Socks{cfg::Socks5Server{"", "user", "pw"}})).empty());
  EXPECT_EQ(cfg::get_socks(), std::nullopt);
  EXPECT_TRUE(capture.contains("socks updated"));
  EXPECT_EQ(handle(Data(d::Socks{})), std::vector<Data>{Data(d::Socks{})});
}

// A write stores the map, answers with an empty Options and only then raises the restart flags.
// The test checks each of these steps and their order.
TEST_F(RequestTable, OptionsQueryAndWrite) {
  EXPECT_EQ(handle(Data(d::Options{})), std::vector<Data>{Data(d::Options{cfg::get_options()})});

  // The side effects run after the reply: at reply time nothing is raised.
  rec_.replies.clear();
  // Stays empty until a reply is sent, which tells a missing reply from one sent while the flags
  // were down.
  std::optional<bool> restarted_at_reply;
  // Samples the flags at the moment of sending, since a look after the handler has finished could
  // not show the order. The lambda captures locals by reference, so the coroutine must be run to
  // its end within this test.
  ipc::SendReply reply = [&](const Data& m) -> asio::awaitable<std::expected<void, ipc::IpcError>> {
    rec_.replies.push_back(m);
    restarted_at_reply = rendezvous_restarted();
    co_return std::expected<void, ipc::IpcError>{};
  };
  std::map<std::string, std::string> options{{"stop-service", "Y"}, {"privacy-mode-impl-key", "x"}};
  test_support::run_until_idle(ipc::handle_request_with(Data(d::Options{options}), reply, hooks_));
  EXPECT_EQ(rec_.replies, std::vector<Data>{Data(d::Options{})});
  EXPECT_EQ(restarted_at_reply, std::optional<bool>(false));
  EXPECT_TRUE(rendezvous_restarted());
  EXPECT_EQ(cfg::get_option("stop-service"), "Y");
  // Comparing the whole map also finds keys left over from earlier or lost on the way, which the
  // single lookup above would miss.
  EXPECT_EQ(cfg::get_config2().options, options);
}

// A reply that fails with EPIPE costs one log line and nothing else: the restart that follows the
// reply is still carried out.
TEST_F(RequestTable, FailedReplyIsLoggedAndTheRowGoesOn) {
  ipc::SendReply failing = [](const Data&) -> asio::awaitable<std::expected<void, ipc::IpcError>> {
    co_return std::unexpected(ipc::IpcError::from_errno(EPIPE));
  };
  zlog::Capture capture;
  test_support::run_until_idle(ipc::handle_request_with(
      Data(d::Options{std::map<std::string, std::string>{{"disable-udp", "Y"}}}), failing, hooks_));
  EXPECT_TRUE(rendezvous_restarted());
  auto lines = capture.messages("libquillmar::ipc");
  ASSERT_EQ(lines.size(), 1u);
  // The line ends with a source position. Its numbers are matched only as digits, so edits to the
  // handler do not break the test.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(Broken pipe.*, .*handler\.cpp:\d+:\d+$)"))) << lines[0];
}

// The option is stored before the reply and the restart comes after it, so a request abandoned in
// between must still do its second half. The callback sees the state in the middle, with the
// option written and the restart not yet raised.
TEST_F(RequestTable, AbandonedOptionsWriteStillRunsItsSideEffects) {
  handle_abandoned(Data(d::Options{std::map<std::string, std::string>{{"api-server", "x"}}}), [] {
    EXPECT_EQ(cfg::get_option("api-server"), "x");
    EXPECT_FALSE(rendezvous_restarted());
  });
  EXPECT_TRUE(rendezvous_restarted());
}

// A query returns both configurations. A push stores the pair it carries, is acknowledged with an
// empty SyncConfig and restarts only what the changed values call for.
TEST_F(RequestTable, SyncConfigQueryAndPush) {
  auto replies = handle(Data(d::SyncConfig{}));
  ASSERT_EQ(replies.size(), 1u);
  const auto& pair = std::get<d::SyncConfig>(replies[0]).value;
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->config, cfg::get_config());
  EXPECT_EQ(pair->config2, cfg::get_config2());

  // Starting from the stored pair leaves the id, one option and the nat type as the only
  // differences, so the restart seen below can be traced to them.
  cfg::Config config = cfg::get_config();
  config.id = "987654321";
  cfg::Config2 config2 = cfg::get_config2();
  config2.options["audio-input"] = "Line In";
  config2.nat_type = 2;
  zlog::Capture capture;
  EXPECT_EQ(handle(Data(d::SyncConfig{ipc::ConfigPair(config, config2)})), std::vector<Data>{Data(d::SyncConfig{})});
  EXPECT_EQ(cfg::get_config().id, "987654321");
  EXPECT_EQ(cfg::get_config2().nat_type, 2);
  // The changed `audio-input` raises the audio flag, while the new id and nat type do not bring up
  // the rendezvous flags.
  EXPECT_TRUE(srv::AUDIO_RESTART_FLAG().load());
  EXPECT_FALSE(rendezvous_restarted());
  EXPECT_EQ(capture.messages(srv::LOG_AUDIO_SERVICE),
            std::vector<std::string>{"restart the audio service, freezing now..."});

  // The same pair again changes nothing and raises nothing new.
  capture.clear();
  // The audio flag is still up from the first push and cannot show a repeated restart; the lack of
  // new log lines does.
  EXPECT_EQ(handle(Data(d::SyncConfig{ipc::ConfigPair(config, config2)})), std::vector<Data>{Data(d::SyncConfig{})});
  EXPECT_TRUE(capture.messages(srv::LOG_AUDIO_SERVICE).empty());
  EXPECT_TRUE(capture.messages(srv::LOG_RENDEZVOUS_MEDIATOR).empty());
}

// Both requests are silent writes. Deployed lowers the deployment flag, raised beforehand to make
// the change visible, and sets off the rendezvous restart.
TEST_F(RequestTable, DeployedAndSessionCount) {
  srv::DEPLOYMENT_FLAG().store(true);
  EXPECT_TRUE(handle(Data(d::Deployed{})).empty());
  EXPECT_FALSE(srv::DEPLOYMENT_FLAG().load());
  EXPECT_TRUE(rendezvous_restarted());

  EXPECT_TRUE(handle(Data(d::ControllingSessionCount{3})).empty());
  EXPECT_EQ(srv::CONTROLLING_SESSION_COUNT().load(), 3u);
  // The stored session count takes part in this answer: with 3 sessions it is false, whereas the
  // statics test gets true.
  EXPECT_EQ(handle(Data(d::HasNoActiveConns{})), std::vector<Data>{Data(d::HasNoActiveConns{false})});
}

// The rows share the one map entry made here and depend on their order.
TEST_F(RequestTable, SwitchSidesUuid) {
  const std::string text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  srv::SWITCH_SIDES_UUIDS().with([&](auto& map) {
    map["peer"] = {std::chrono::steady_clock::now(), *srv::parse_uuid(text), false};
  });
  using M = ipc::SwitchSidesUuidMode;
  // Check leaves the entry usable. A request whose flag is already filled gets no reply, and text
  // that is not a uuid gives false without using up the entry. The first valid Consume gets true
  // and uses it up, so the Consume and the Check after it both get false.
  struct Case {
    d::SwitchSidesUuid request;
    std::optional<bool> result;  // none: no reply
  } cases[] = {
      {{text, "peer", M::Check, std::nullopt}, true},         {{text, "peer", M::Check, true}, std::nullopt},
      {{"garbage", "peer", M::Consume, std::nullopt}, false}, {{text, "peer", M::Consume, std::nullopt}, true},
      {{text, "peer", M::Consume, std::nullopt}, false},      {{text, "peer", M::Check, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    auto replies = handle(Data(c.request));
    if (!c.result) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    // The answer repeats the request with only the flag filled in.
    d::SwitchSidesUuid expected = c.request;
    expected.flag = c.result;
    EXPECT_EQ(replies, std::vector<Data>{Data(expected)}) << c.request.a;
  }
}

// The second string is a command and is matched by case. `Clear` and `GET` get no reply and leave
// the option as it was; `clear` empties it and answers with the new, empty value.
TEST_F(RequestTable, WaylandRestoreToken) {
  // The option is written as `br` but answered as `pt-br`, so a `get` does not always return the
  // text that was stored.
  cfg::set_local_option("lang", "br");
  cfg::set_local_option("token-key", "abc");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(handle(Data(d::WaylandScreencastRestoreToken{P("lang", "get")})),
            std::vector<Data>{Data(d::WaylandScreencastRestoreToken{P("lang", "pt-br")})});
  EXPECT_TRUE(handle(Data(d::WaylandScreencastRestoreToken{P("token-key", "Clear")})).empty());
  EXPECT_TRUE(handle(Data(d::WaylandScreencastRestoreToken{P("token-key", "GET")})).empty());
  EXPECT_EQ(cfg::get_local_option("token-key"), "abc");
  EXPECT_EQ(handle(Data(d::WaylandScreencastRestoreToken{P("token-key", "clear")})),
            std::vector<Data>{Data(d::WaylandScreencastRestoreToken{P("token-key", "")})});
  EXPECT_EQ(cfg::get_local_option("token-key"), "");
}

TEST_F(RequestTable, TrustedDevices) {
  auto now = cfg::system_now_ms();
  cfg::set_trusted_devices({{{1, 2, 3}, now, "111", "laptop", "Linux"}, {{4, 5}, now, "222", "phone", "Android"}});
  ASSERT_EQ(cfg::get_trusted_devices().size(), 2u);
  // Devices are matched by their bytes: {1, 2, 3} removes the laptop, and {9} matches no device
  // and is passed over.
  EXPECT_TRUE(handle(Data(d::RemoveTrustedDevices{{{1, 2, 3}, {9}}})).empty());
  auto left = cfg::get_trusted_devices();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "222");
  // The remaining list can also be read as a Config entry, in its JSON form.
  EXPECT_EQ(config_reply(handle(config_read("trusted-devices")), "trusted-devices"), cfg::get_trusted_devices_json());
  EXPECT_TRUE(handle(Data(d::ClearTrustedDevices{})).empty());
  EXPECT_TRUE(cfg::get_trusted_devices().empty());
}

// Every read here gets exactly one reply; an unknown name is answered by a Config without a value,
// not by silence. Names are matched by case, so `id` has a value and `ID` has none.
TEST_F(ConfigRequests, Reads) {
  // The table keeps an empty value apart from none: an unset `unlock-pin` is an empty string, an
  // unset `voice-call-input` has no value. The storage and salt row joins its two parts with a
  // line feed and starts with it here, because no password is stored.
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"id", cfg::get_id()},
      {"salt", cfg::get_salt()},
      {"hide_cm", "false"},  // the unique test name counts as a custom client
      {"unlock-pin", ""},
      {"fingerprint", std::nullopt},
      {"voice-call-input", std::nullopt},
      {"rendezvous_server", "rs.example.net:21116,rs.example.net"},
      {"rendezvous_servers", "rs.example.net"},
      {"temporary-password", cfg::temporary_password()},
      {"permanent-password-set", "N"},
      {"permanent-password-is-preset", "N"},
      {"permanent-password-storage-and-salt", "\n" + cfg::get_salt()},
      {"ID", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config_reply(handle(config_read(c.name)), c.name), c.expected) << c.name;
  EXPECT_EQ(cfg::get_salt().size(), 32u);
}

// `hide_cm` has a value only while the sync flag is up or the application name is not the stock
// one. The options then decide between `false` and `true`. The steps change one condition at a
// time.
TEST_F(ConfigRequests, HideCmAndFingerprintNeedTheirConditions) {
  // The stock name; every file still lies under the temporary HOME.
  cfg::app_name_global().set("Quillmar");
  EXPECT_EQ(config_reply(handle(config_read("hide_cm")), "hide_cm"), std::nullopt);
  srv::SERVER_SYNC_FLAG().store(true);
  EXPECT_EQ(config_reply(handle(config_read("hide_cm")), "hide_cm"), std::optional<std::string>("false"));
  // With the flag up, the answer turns from `false` to `true` once these three options are set.
  cfg::set_option("approve-mode", "password");
  cfg::set_option("verification-method", "use-permanent-password");
  cfg::set_option("allow-hide-cm", "Y");
  EXPECT_EQ(config_reply(handle(config_read("hide_cm")), "hide_cm"), std::optional<std::string>("true"));
  srv::SERVER_SYNC_FLAG().store(false);
  EXPECT_EQ(config_reply(handle(config_read("hide_cm")), "hide_cm"), std::nullopt);
  // The flag is down at this point, so the value that comes back shows that the changed name is
  // enough by itself.
  cfg::app_name_global().set(app_);
  EXPECT_EQ(config_reply(handle(config_read("hide_cm")), "hide_cm"), std::optional<std::string>("true"));

  // Without confirmation the fingerprint read has no value, as the Reads test shows; afterwards it
  // is derived from the second element of the key pair.
  cfg::set_key_confirmed(true);
  auto pair = cfg::get_key_pair();
  auto fp = config_reply(handle(config_read("fingerprint")), "fingerprint");
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, srv::key_fingerprint_text(pair.second));
  EXPECT_EQ(fp->size(), 79u);
  // A confirmed key is handed out whole.
  EXPECT_EQ(handle(Data(d::ConfirmedKey{})), std::vector<Data>{Data(d::ConfirmedKey{pair})});
}

// These writes get no reply, so each one is followed through the store and the log. An accepted
// write logs the name of its entry but not the value.
TEST_F(ConfigRequests, Writes) {
  zlog::Capture capture;
  std::string id = cfg::get_id();
  EXPECT_TRUE(handle(config_write("id", "")).empty());
  EXPECT_EQ(cfg::get_id(), id);
  EXPECT_EQ(capture.messages("libquillmar::ipc"), std::vector<std::string>{"Ignoring empty id write over IPC"});

  capture.clear();
  // Raised first, so that the check after the write can show that a new id takes the confirmation
  // down.
  cfg::set_key_confirmed(true);
  EXPECT_TRUE(handle(config_write("id", "123456789")).empty());
  EXPECT_EQ(cfg::get_id(), "123456789");
  EXPECT_FALSE(cfg::get_key_confirmed());

  EXPECT_TRUE(handle(config_write("salt", "abcdefghijkmnpqrstuvwxyz23456789")).empty());
  EXPECT_EQ(cfg::get_salt(), "abcdefghijkmnpqrstuvwxyz23456789");
  EXPECT_TRUE(handle(config_write("unlock-pin", "4711")).empty());
  EXPECT_EQ(cfg::get_unlock_pin(), "4711");
  EXPECT_TRUE(handle(config_write("voice-call-input", "Headset")).empty());
  EXPECT_EQ(config_reply(handle(config_read("voice-call-input")), "voice-call-input"),
            std::optional<std::string>("Headset"));
  // Storing the input device also calls for a restart of the audio service.
  EXPECT_TRUE(srv::AUDIO_RESTART_FLAG().load());

  // The text sent is not used: the write only asks for a new password, so the result must differ
  // both from the old one and from the text in the request.
  std::string before = cfg::temporary_password();
  EXPECT_TRUE(handle(config_write("temporary-password", "chosen-by-peer")).empty());
  EXPECT_NE(cfg::temporary_password(), before);
  EXPECT_NE(cfg::temporary_password(), "chosen-by-peer");

  // A name in the wrong case and an entry without a write are dropped without a log line, so
  // neither shows up in the list below. That list holds the accepted writes since the capture was
  // last cleared.
  EXPECT_TRUE(handle(config_write("Salt", "x")).empty());
  EXPECT_TRUE(handle(config_write("fingerprint", "x")).empty());
  EXPECT_EQ(capture.messages("libquillmar::ipc"),
            (std::vector<std::string>{"id updated", "salt updated", "unlock-pin updated", "voice-call-input updated",
                                      "temporary-password updated"}));
}

// Unlike the writes above, this one is answered: `Y` when the password was stored, `N` when the
// change was refused.
TEST_F(ConfigRequests, PermanentPassword) {
  // The "updated" line follows the reply.
  std::vector<std::string> order;
  zlog::Capture capture;
  // Notes how many log lines exist when the reply is sent. A count of 0 here and one line
  // afterwards prove the order.
  ipc::SendReply reply = [&](const Data& m) -> asio::awaitable<std::expected<void, ipc::IpcError>> {
    rec_.replies.push_back(m);
    order.push_back("reply, lines so far: " + std::to_string(capture.messages("libquillmar::ipc").size()));
    co_return std::expected<void, ipc::IpcError>{};
  };
  test_support::run_until_idle(
      ipc::handle_request_with(config_write("permanent-password", "Secret-Pass1"), reply, hooks_));
  EXPECT_EQ(rec_.replies, std::vector<Data>{Data(d::Config{"permanent-password", std::string("Y")})});
  EXPECT_EQ(order, std::vector<std::string>{"reply, lines so far: 0"});
  EXPECT_EQ(capture.messages("libquillmar::ipc"), std::vector<std::string>{"permanent-password updated"});
  EXPECT_EQ(config_reply(handle(config_read("permanent-password-set")), "permanent-password-set"),
            std::optional<std::string>("Y"));
  // No filter by target is given, so the password is looked for in the captured lines of every
  // module.
  for (const auto& line : capture.messages()) EXPECT_EQ(line.find("Secret-Pass1"), std::string::npos) << line;

  capture.clear();
  cfg::BUILTIN_SETTINGS().set("disable-change-permanent-password", "Y");
  // The storage text is kept from before the refused write; comparing it afterwards shows that `N`
  // was not just the answer but that nothing was changed.
  auto stored = cfg::get_permanent_password_storage();
  EXPECT_EQ(handle(config_write("permanent-password", "Other-Pass2")),
            std::vector<Data>{Data(d::Config{"permanent-password", std::string("N")})});
  EXPECT_EQ(cfg::get_permanent_password_storage(), stored);
  EXPECT_EQ(capture.messages("libquillmar::ipc"), std::vector<std::string>{"Changing permanent password is disabled"});
}

// `run_loop` feeds the listed messages to the connection loop and returns the number of reads. The
// third message is refused and ends the connection, so three of the four are read and only the two
// SyncConfig requests before it are answered.
TEST_F(ConnectionLoop, ServiceLetsOnlySyncConfigThrough) {
  zlog::Capture capture;
  std::size_t reads = run_loop(
      "_service", {Data(d::SyncConfig{}), Data(d::SyncConfig{}), Data(d::SystemInfo{}), Data(d::SyncConfig{})});
  EXPECT_EQ(reads, 3u) << "nothing is read after the refused message";
  ASSERT_EQ(rec_.replies.size(), 2u);
  EXPECT_TRUE(std::get<d::SyncConfig>(rec_.replies[0]).value.has_value());
  // The discriminant is the zero-based position of the variant, 3 for SystemInfo; the last of the
  // 60 is logged as 59 in the next test.
  EXPECT_EQ(capture.messages("libquillmar::ipc"),
            std::vector<std::string>{"Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                                     "data_kind=Discriminant(3), peer_uid=Some(0)"});
  // `messages()` returns text only, so the level has to come from the full records, picked by
  // target because other modules may log as well.
  std::vector<zlog::CapturedRecord> records;
  for (auto& r : capture.records()) {
    if (r.target == "libquillmar::ipc") records.push_back(r);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, zlog::Level::Warn);
}

// The log names a refused message by number and leaves its content out. The Options row carries
// `secret-value`, which the comparison of the exact line would expose.
TEST_F(ConnectionLoop, RejectionTable) {
  struct Case {
    Data message;
    // A peer whose uid is not known is logged as `None`. Uid 0 brings no exemption: it is refused
    // just like 501.
    std::optional<std::uint32_t> uid;
    std::string line;
  } cases[] = {
      {Data(d::Close{}), 501, "data_kind=Discriminant(7), peer_uid=Some(501)"},
      {Data(d::Options{std::map<std::string, std::string>{{"a", "secret-value"}}}), std::nullopt,
       "data_kind=Discriminant(11), peer_uid=None"},
      {Data(d::ControlPermissionsRemoteModify{}), 0, "data_kind=Discriminant(59), peer_uid=Some(0)"},
      {Data(d::Login{}), 0, "data_kind=Discriminant(0), peer_uid=Some(0)"},
  };
  for (const auto& c : cases) {
    zlog::Capture capture;
    hooks_.peer_uid = [uid = c.uid] { return uid; };
    // One read means that the loop stopped at the refused message; otherwise the SyncConfig behind
    // it would have been read and answered.
    EXPECT_EQ(run_loop("_service", {c.message, Data(d::SyncConfig{})}), 1u);
    EXPECT_TRUE(rec_.replies.empty());
    // Close must be turned away before its handler runs, or an exit status would be recorded here.
    EXPECT_TRUE(rec_.exits.empty());
    EXPECT_EQ(capture.messages("libquillmar::ipc"),
              std::vector<std::string>{"Rejected non-sync data on protected _service IPC channel: postfix=_service, " +
                                       c.line});
  }
  // The refused Options message was not written to the store either.
  EXPECT_FALSE(cfg::get_options().contains("a"));
}

// An empty optional is a frame that arrived but yielded no message. On the service postfix it ends
// the connection after that one read.
TEST_F(ConnectionLoop, UnreadableFrame) {
  zlog::Capture capture;
  EXPECT_EQ(run_loop("_service", {std::optional<Data>(), Data(d::SyncConfig{})}), 1u);
  EXPECT_TRUE(rec_.replies.empty());
  EXPECT_TRUE(capture.records().empty()) << "closed silently";

  // Elsewhere the frame is skipped and the next request answered.
  EXPECT_EQ(run_loop("", {std::optional<Data>(), Data(d::NatType{})}), 3u);
  // The three reads are the bad frame, the NatType request and the one that finds no message left,
  // which shows up in the log as a reset by the peer.
  EXPECT_EQ(rec_.replies, std::vector<Data>{Data(d::NatType{0})});
  EXPECT_EQ(capture.messages("libquillmar::ipc"),
            std::vector<std::string>{"ipc '' connection closed: reset by the peer"});
  EXPECT_EQ(capture.records().back().level, zlog::Level::Trace);
}

// Postfixes that skip an unreadable frame do not go on after a failed read: each stops after one
// read, sends no further answer and logs the reason.
TEST_F(ConnectionLoop, ReadErrorEndsEveryPostfix) {
  for (std::string postfix : {"_service", "", "_uinput_1"}) {
    zlog::Capture capture;
    EXPECT_EQ(
        run_loop(postfix, {std::unexpected(ipc::IpcError::custom(ipc::ErrorKind::Other, "bytes remaining on stream")),
                           Data(d::SyncConfig{})}),
        1u);
    EXPECT_EQ(capture.messages("libquillmar::ipc"),
              std::vector<std::string>{"ipc '" + postfix + "' connection closed: bytes remaining on stream"});
  }
}

// The exit hook only records the status, so control comes back to the test. Outside the main
// process the application is not asked to terminate; the handler goes straight to exit status -1.
TEST_F(CloseRequest, OutsideTheMainProcessItExitsAtOnce) {
  zlog::Capture capture;
  // The flag belongs to the whole process and must still be down here, or finding it up after the
  // request would prove nothing.
  EXPECT_FALSE(ipc::KEY_RELEASE_AT_EXIT_DONE());
  EXPECT_TRUE(handle(Data(d::Close{})).empty());
  EXPECT_EQ(rec_.exits, std::vector<int>{-1});
  EXPECT_EQ(rec_.terminate_calls, 0);
  EXPECT_TRUE(ipc::KEY_RELEASE_AT_EXIT_DONE());
  EXPECT_EQ(capture.messages("libquillmar::ipc"), std::vector<std::string>{"Receive close message"});
}

// Close empties the set of held keys before it exits. The flag checked in the previous test lets
// this happen only once, so the order of the two Close requests matters.
TEST_F(CloseRequest, ReleasesHeldKeysOncePerProcess) {
  namespace is = libquillmar::server::input_service;
  zlog::Capture capture;
  is::record_key_state(is::HeldKey::code(27), true);  // Return
  EXPECT_TRUE(handle(Data(d::Close{})).empty());
  EXPECT_TRUE(is::HELD_KEYS().snapshot().empty());
  sys::main_queue().run_sync([] {});  // the key-up work queued before has run
  auto released = capture.messages("libquillmar::server::input_service");
  // Sorting makes the comparison independent of the order in which the two lines were written; the
  // capital F sorts before the small one.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"Fixed Return timeout", "fix_key_down_timeout_at_exit"}));
  // This system has nowhere to post the key-up, and says so.
  EXPECT_EQ(
      capture.messages("inpulo::macos::macos_impl"),
      std::vector<std::string>{"Keyboard events are not posted: this system has no destination for keyboard events"});

  // A second Close in the same process releases nothing.
  is::record_key_state(is::HeldKey::code(27), true);
  EXPECT_TRUE(handle(Data(d::Close{})).empty());
  // The key is still held because the release had already been done, whereas the first Close left
  // the set empty.
  EXPECT_EQ(is::HELD_KEYS().snapshot().size(), 1u);
  // Drains the queue again, so that a key-up queued by mistake would have logged before the count.
  // The capture was not cleared, so the 2 are the lines of the first Close.
  sys::main_queue().run_sync([] {});
  EXPECT_EQ(capture.messages("libquillmar::server::input_service").size(), 2u);
  EXPECT_EQ(rec_.exits, (std::vector<int>{-1, -1}));
  EXPECT_EQ(capture.messages("libquillmar::ipc"),
            (std::vector<std::string>{"Receive close message", "Receive close message"}));
}

// In the main process Close also removes the socket file, starts the application again and asks
// the running one to terminate. A script takes the place of `open` and records what it finds at
// its start, which shows the order of removal and start.
TEST_F(CloseRequest, MainProcessRemovesItsSocketAndStartsTheApplication) {
  // The endpoint of the empty postfix lives under /tmp/<unique app>-<uid>.
  std::filesystem::path socket = cfg::ipc_path("");
  // This has to be an ASSERT: the parent directory is deleted at the end, and with any other path
  // that would take foreign files along.
  ASSERT_TRUE(socket.string().starts_with("/tmp/" + app_ + "-")) << socket;
  std::filesystem::create_directories(socket.parent_path());
  // An ordinary file is enough, because only its removal is observed.
  std::ofstream(socket).put('x');
  std::filesystem::path record = home_ / "open-args";
  std::filesystem::path fake_open = home_ / "open";
  {
    // "open" notes, as it starts, whether the socket file is still there.
    std::ofstream script(fake_open);
    // The script writes to a `.part` file and renames it, so the record is complete as soon as it
    // exists and the wait below can go by its existence. Each argument is put on a line of its
    // own.
    script << "#!/bin/sh\nif [ -e '" << socket.string() << "' ]; then s=present; else s=gone; fi\n"
           << "printf '%s\\n' \"socket $s\" \"$@\" > '" << record.string() << ".part' && mv '" << record.string()
           << ".part' '" << record.string() << "'\n";
  }
  // The script is started by its path and needs the execute permission. Its stream was closed at
  // the end of the inner block, so the text has been written out.
  std::filesystem::permissions(fake_open, std::filesystem::perms::owner_all);
  hooks_.open_program = fake_open.string();
  hooks_.is_main_process = [] { return true; };
  // Counts the call and returns, so the handler goes on to the exit hook and both steps can be
  // checked.
  hooks_.terminate_app = [&] { ++rec_.terminate_calls; };

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(handle(Data(d::Close{})).empty());
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Only a lower bound is checked: the handler has to wait at least this long, and a loaded
  // machine may take longer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1800));
  EXPECT_EQ(rec_.terminate_calls, 1);
  EXPECT_EQ(rec_.exits, std::vector<int>{-1});
  // The started program has had 0.3 s; give a loaded machine a little more.
  for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i) {
    // 100 rounds of 20 ms add about two seconds at most; a record that is still missing then fails
    // the comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // `socket gone` shows that the file was removed before the program started. The next lines are
  // its arguments, `-n` and the path of the application.
  EXPECT_EQ(test_support::read_file(record), "socket gone\n-n\n/Applications/" + app_ + ".app\n");
  std::filesystem::remove_all(socket.parent_path());
}

// A parent sees only the low eight bits of an exit status, so the -1 recorded in the other tests
// arrives as 255.
TEST_F(CloseRequest, RealExitStatusIs255) {
  // The threadsafe style starts the test binary anew for the child instead of carrying on from a
  // bare fork, which is unreliable once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ends the process for real, unlike the recording hook. The request runs in the child process,
  // so the test itself goes on and inspects the status.
  hooks_.exit_process = [](int status) { std::exit(status); };
  EXPECT_EXIT(handle(Data(d::Close{})), testing::ExitedWithCode(255), "");
}
