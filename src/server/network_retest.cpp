#include "src/server/network_retest.hpp"

namespace libquillmar::server {

void retest_network_if_mode_changed(bool /*previous*/) {}

}  // namespace libquillmar::server
