#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/zeb_common/src/lib/log_filter.hpp"

namespace zlog = zeb_common::log;
using zlog::Filter;
using zlog::Level;

namespace {

struct Query {
  Level level;
  const char* target;
  bool enabled;
};

void expect_queries(const Filter& filter, const std::vector<Query>& queries, const std::string& label) {
  for (const auto& q : queries)
    EXPECT_EQ(filter.enabled(q.level, q.target), q.enabled)
        << label << ": " << zlog::level_name(q.level) << " for \"" << q.target << '"';
}

Filter parse_ok(const std::string& text) {
  auto parsed = Filter::parse(text);
  EXPECT_TRUE(parsed.has_value()) << '"' << text << "\": " << (parsed ? "" : parsed.error().message);
  return parsed ? *parsed : Filter{};
}

TEST(LogFilter, DirectivesDecideByLongestTargetPrefix) {
  struct Case {
    const char* text;
    std::vector<Query> queries;
  };
  const Case cases[] = {
      {"info",
       {{Level::Info, "zeb_common::config", true},
        {Level::Debug, "zeb_common::config", false},
        {Level::Error, "", true}}},
      // Level names in any case; surrounding white space and empty directives are skipped.
      {" WaRn , ,zeb_common::config=TRACE ,",
       {{Level::Warn, "libquillmar::ipc", true},
        {Level::Info, "libquillmar::ipc", false},
        {Level::Trace, "zeb_common::config", true}}},
      // The longest matching prefix wins, wherever it stands in the list.
      {"zeb_common::config::permanent_password=off,zeb_common::config=trace,zeb_common=info",
       {{Level::Trace, "zeb_common::config", true},
        {Level::Error, "zeb_common::config::permanent_password", false},
        {Level::Debug, "zeb_common::proxy", false},
        {Level::Info, "zeb_common::proxy", true},
        {Level::Error, "libquillmar::ipc", false}}},
      // Targets match by prefix of the module path text.
      {"libquillmar::ipc=debug",
       {{Level::Debug, "libquillmar::ipc::ipc_auth", true},
        {Level::Debug, "libquillmar::ipcx", true},
        {Level::Error, "libquillmar", false}}},
      // A bare word that is not a level is a target at trace.
      {"error,libquillmar::updater",
       {{Level::Trace, "libquillmar::updater", true}, {Level::Warn, "libquillmar::ipc", false}}},
      // Equal prefixes: the later directive wins.
      {"zeb_common=error,zeb_common=debug,info,off",
       {{Level::Debug, "zeb_common", true}, {Level::Error, "libquillmar", false}}},
      // The empty text enables nothing.
      {"", {{Level::Error, "zeb_common::config", false}, {Level::Error, "", false}}},
  };
  for (const auto& c : cases) expect_queries(parse_ok(c.text), c.queries, c.text);
}

TEST(LogFilter, ParseErrorsFailTheWholeText) {
  const char* cases[] = {
      "info,zeb_common=loud",  // not a level name after '='
      "zeb_common=",           // nothing after '='
      "zeb_common=info=debug",
      "=info",            // no target before '='
      "zeb common=info",  // white space inside a directive
      "zeb_common = info",
      "info\tdebug",
      "debug/a/b",        // more than one '/'
      "debug/(unclosed",  // invalid regular expression
      "debug/a{2,1}",
  };
  for (const char* text : cases) EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
}

TEST(LogFilter, MessageExpressionMustMatchSomewhereInTheMessage) {
  Filter filter = parse_ok("info/^conn(ected|ecting) to [0-9]+$");
  EXPECT_TRUE(filter.enabled(Level::Info, "x"));
  EXPECT_TRUE(filter.matches("connected to 42"));
  EXPECT_TRUE(filter.matches("connecting to 7"));
  EXPECT_FALSE(filter.matches("reconnected to 42"));
  EXPECT_FALSE(filter.matches("connected to 42!"));
  Filter unanchored = parse_ok("debug/peer_uid=");
  EXPECT_TRUE(unanchored.matches("rejected postfix=_service peer_uid=501"));
  EXPECT_FALSE(unanchored.matches("rejected"));
  // An empty expression after '/' matches everything; no '/' means no expression.
  EXPECT_TRUE(parse_ok("debug/").matches("anything"));
  EXPECT_TRUE(parse_ok("debug").matches("anything"));
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  const std::pair<const char*, Level> cases[] = {
      {"warn,zeb_common=trace", Level::Trace},
      {"error,a=info", Level::Info},
      {"", Level::Off},
      {"a=off,off", Level::Off},
      {"libquillmar::ipc", Level::Trace},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parse_ok(text).max_level(), level) << text;
}

// The default filter, as init_log uses it whenever the variable does not serve.
const std::vector<Query> DEFAULT_QUERIES = {
    {Level::Debug, "zeb_common::config", true},
    {Level::Trace, "zeb_common::config", false},
    {Level::Debug, "libquillmar::ipc::ipc_auth", true},
    {Level::Warn, "curl", true},
    {Level::Info, "curl", false},
    {Level::Info, "curl::connection", false},
    {Level::Info, "openssl", false},
    {Level::Warn, "webrtc", true},
    {Level::Info, "webrtc::sctp", false},
    {Level::Warn, "webrtc::ice::agent_internal", false},
    {Level::Error, "webrtc::ice::agent_internal", true},
    {Level::Warn, "webrtc::peer_connection", false},
    {Level::Debug, "zeb_common::webrtc", true},
};

TEST(LogFilter, ChooseFilterUsesTheVariableOnlyWhenItParsesWhole) {
  struct Case {
    std::optional<std::string> env;
    std::vector<Query> queries;
  };
  const Case cases[] = {
      {std::nullopt, DEFAULT_QUERIES},
      {std::string("trace\xff"), DEFAULT_QUERIES},              // not valid text
      {std::string("trace,zeb_common=l0ud"), DEFAULT_QUERIES},  // one invalid directive among valid ones
      {std::string("trace/("), DEFAULT_QUERIES},
      {std::string("trace,libquillmar=info"),
       {{Level::Trace, "webrtc::ice::agent_internal", true}, {Level::Debug, "libquillmar::ipc", false}}},
      {std::string("caf\xc3\xa9=info"),  // valid UTF-8 beyond ASCII
       {{Level::Info, "caf\xc3\xa9", true}, {Level::Error, "zeb_common::config", false}}},
      // Set but empty: it parses, and enables nothing.
      {std::string(), {{Level::Error, "zeb_common::config", false}, {Level::Error, "", false}}},
  };
  for (const auto& c : cases) expect_queries(zlog::choose_filter(c.env), c.queries, c.env ? *c.env : "<unset>");
  EXPECT_EQ(zlog::choose_filter(std::string()).max_level(), Level::Off);
  EXPECT_EQ(zlog::choose_filter(std::nullopt).max_level(), Level::Debug);
}

}  // namespace
