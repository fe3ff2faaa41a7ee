// The process-wide fingerprinter: the running system's readings, the host id
// of CONFIG and the built-in key.
#include "libs/platform/net_route.hpp"
#include "libs/zeb_common/src/config/id.hpp"
#include "libs/zeb_common/src/fingerprint/fingerprint.hpp"
#include "libs/zeb_common/src/fingerprint/fingerprint_key.hpp"

namespace zeb_common::fingerprint {

FingerprintSources system_fingerprint_sources() {
  FingerprintSources s;
  s.host_id = [] { return config::get_id(); };
  s.cpu = [] { return sys::cpu_snapshot(); };
  s.physical_cores = [] { return sys::physical_cores(); };
  // The return type is spelled out because QM_TRY may leave the lambda early with an error. That
  // error only sends build_fingerprint_info to link_layer_addresses.
  s.primary_address_text = []() -> sys::Result<std::string> {
    auto interface = QM_TRY(sys::default_route_interface());
    return sys::interface_address_text(interface);
  };
  s.link_layer_addresses = [] { return sys::system_host_info()->link_layer_addresses(); };
  return s;
}

Fingerprinter& process_fingerprinter() {
  // Constructed on first use and never destroyed, so the reference stays valid even during static
  // destruction. Construction reads nothing from the system; the sources run at the first
  // collection.
  static Fingerprinter* f = new Fingerprinter(system_fingerprint_sources(), FINGERPRINT_KEY);
  return *f;
}

// Computes afresh on each call, without consulting the fingerprint cache.
sys::Result<Bytes> get_fingerprint(std::span<const std::string_view> names) {
  return process_fingerprinter().get_fingerprint(names);
}

void collect_fingerprint_info() { process_fingerprinter().collect_fingerprint_info(); }

}  // namespace zeb_common::fingerprint
