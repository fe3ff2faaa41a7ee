// A fresh process of the configuration store for the life-cycle tests:
//   lifecycle_helper <app-name> <machine-id-file> <command> [args...]
// HOME comes from the environment (a temporary directory of the test). The
// host's interface list is replaced by one fixed address, so a generated id
// is 66051 (..:00:01:02:03).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "libs/platform/fake/fake_host_info.hpp"
#include "libs/platform/machine_id.hpp"
#include "libs/zeb_common/src/config/config.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/config/settings_file.hpp"
#include "libs/zeb_common/src/lib/machine_uid.hpp"
#include "tests/support/temp_dir.hpp"

namespace cfg = zeb_common::config;

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: lifecycle_helper APP MACHINE_ID_FILE start|keypair|set-same|"
               "set-pin PIN|set-socks PROXY USER PASSWORD|set-password PW|set-id ID|corrupt-again\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  cfg::app_name_global().set(argv[1]);
  auto host = std::make_shared<sys::fake::FakeHostInfo>();
  host->addresses = {{0xde, 0xad, 0x00, 0x01, 0x02, 0x03}};
  zeb_common::set_process_host_sources(sys::file_machine_id_source(argv[2]), host);
  const std::string command = argv[3];

  if (command == "start") {
    cfg::Config c = cfg::get_config();
    cfg::Config2 c2 = cfg::get_config2();
    std::printf("id=%s\n", c.id.c_str());
    std::printf("password=%s\n", c.password.c_str());
    std::printf("unlock_pin=%s\n", c2.unlock_pin.c_str());
    std::printf("socks_password=%s\n", c2.socks ? c2.socks->password.c_str() : "<none>");
    return 0;
  }
  if (command == "keypair") {
    auto pair = cfg::get_key_pair();
    // The generated pair is stored by a background thread: wait for it.
    for (int i = 0; i < 500 && cfg::load_config_file().key_pair != pair; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("public=%s\n", hex(pair.second).c_str());
    std::printf("stored=%s\n", cfg::load_config_file().key_pair == pair ? "yes" : "no");
    return 0;
  }
  if (command == "set-same") {
    bool a = cfg::set_config(cfg::get_config());
    bool b = cfg::set_config2(cfg::get_config2());
    std::printf("changed=%d%d\n", a, b);
    return 0;
  }
  if (command == "set-pin" && argc == 5) {
    cfg::Config2 c2 = cfg::get_config2();
    c2.unlock_pin = argv[4];
    std::printf("changed=%d\n", cfg::set_config2(c2));
    return 0;
  }
  if (command == "set-socks" && argc == 7) {
    cfg::Config2 c2 = cfg::get_config2();
    c2.socks = cfg::Socks5Server{argv[4], argv[5], argv[6]};
    std::printf("changed=%d\n", cfg::set_config2(c2));
    return 0;
  }
  if (command == "set-password" && argc == 5) {
    std::printf("accepted=%d\n", cfg::set_permanent_password(argv[4]));
    std::printf("has=%d\n", cfg::has_permanent_password());
    return 0;
  }
  if (command == "corrupt-again") {
    // Start on the damaged file, then damage it once more in this run and
    // store again: the first copy stays.
    std::printf("id=%s\n", cfg::get_config().id.c_str());
    const auto path = cfg::config_file_path("");
    const std::string first = test_support::read_file(cfg::unreadable_path(path));
    test_support::write_file(path, "enc_id = 1\n");
    cfg::set_id("777");
    std::printf("kept=%s\n", test_support::read_file(cfg::unreadable_path(path)) == first ? "yes" : "no");
    return 0;
  }
  if (command == "set-id" && argc == 5) {
    cfg::set_id(argv[4]);
    std::printf("id=%s\n", cfg::get_id().c_str());
    return 0;
  }
  return usage();
}
