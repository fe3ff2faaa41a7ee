/*
 * Gives the Errc values their category and texts, so that make_error_code can turn them into
 * ordinary Boost error codes.
 */
#include "libs/zeb_common/src/lib/async_wait.hpp"

#include <string>

namespace zeb_common::async {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zeb_common::async"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::semaphore_closed: return "semaphore closed";
      case Errc::channel_closed: return "channel closed";
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
  // One shared object, since categories without an id compare equal only by address.
  static const Category category;
  return category;
}

}  // namespace zeb_common::async
