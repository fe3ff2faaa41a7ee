// The SwitchSidesRequest row: a fresh UUID recorded for the key, handed to
// the switch-grant starter on the handler's runtime, and sent back as text.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/server/connection.hpp"
#include "src/server/uuid.hpp"
#include "tests/src/ipc/handler_rig.hpp"

namespace handler_test {
namespace {

namespace srv = libquillmar::server;

class SwitchSidesRowTest : public HandlerRig {};

boost::asio::awaitable<void> note(std::vector<std::string>* out, std::string code) {
  out->push_back(std::move(code));
  co_return;
}

TEST_F(SwitchSidesRowTest, RecordsStartsAndRepliesWithTheUuid) {
  std::vector<std::string> started;
  hooks_.start_switch_grant = [&](boost::asio::any_io_executor executor, std::string code) {
    // The task runs detached on the handler's own runtime.
    boost::asio::co_spawn(executor, note(&started, std::move(code)), boost::asio::detached);
  };
  std::vector<std::string> texts;
  for (const char* key : {"peer-a", "peer-a"}) {
    auto replies = handle(ipc::Data(ipc::data::SwitchSidesRequest{key}));
    ASSERT_EQ(replies.size(), 1u);
    const auto* reply = std::get_if<ipc::data::SwitchSidesRequest>(&replies[0]);
    ASSERT_NE(reply, nullptr);
    texts.push_back(reply->value);
    ASSERT_EQ(reply->value.size(), 36u);
    auto parsed = srv::parse_uuid(reply->value);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(srv::uuid_text(*parsed), reply->value);  // lower-case hyphenated form
    EXPECT_EQ((*parsed)[6] >> 4, 4);                   // version 4
    auto recorded = srv::SWITCH_SIDES_REQUESTS().copy();
    ASSERT_EQ(recorded.count(key), 1u);
    EXPECT_EQ(recorded.at(key).uuid, *parsed);
  }
  EXPECT_NE(texts[0], texts[1]);
  EXPECT_EQ(started, texts);
}

TEST_F(SwitchSidesRowTest, WithoutAStarterTheRowStillReplies) {
  hooks_.start_switch_grant = nullptr;
  auto replies = handle(ipc::Data(ipc::data::SwitchSidesRequest{"k"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ipc::data::SwitchSidesRequest>(replies[0]));
}

}  // namespace
}  // namespace handler_test
