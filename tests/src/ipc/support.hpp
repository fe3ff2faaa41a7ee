#pragma once
// Small helpers shared by the message schema tests.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "src/ipc/data.hpp"

namespace ipc_test {

// The error text of reading `text`, or "OK".
inline std::string read_error(std::string_view text) {
  auto r = libquillmar::ipc::data_from_json(text);
  return r ? std::string("OK") : r.error().message;
}

// The error text without its " at line L column C" suffix.
inline std::string strip_position(const std::string& e) {
  static const std::regex kPos(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(e, kPos, "");
}

inline std::string read_error_text(std::string_view text) { return strip_position(read_error(text)); }

inline libquillmar::ipc::Data read_ok(std::string_view text) {
  auto r = libquillmar::ipc::data_from_json(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message);
  return r ? std::move(*r) : libquillmar::ipc::Data(libquillmar::ipc::data::Empty{});
}

}  // namespace ipc_test
