// Reads arbitrary bytes as one rendezvous envelope. Nothing may crash or trip
// a sanitizer; a refusal is InvalidData with its reason. An envelope that
// reads writes back to bytes that read back equal and write again the same,
// and libprotobuf's classes of the same schema read those bytes and write
// them back unchanged, except for the one order rule in which the writers
// differ (tests/libs/zeb_common/src/protos/writer_rules.hpp).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "rendezvous_check.pb.h"
#include "tests/libs/zeb_common/src/protos/writer_rules.hpp"

namespace protos = zeb_common::protos;

namespace {

[[noreturn]] void die(const char* what, const std::vector<std::uint8_t>& bytes) {
  std::fprintf(stderr, "%s\n--- bytes (%zu):", what, bytes.size());
  for (std::uint8_t b : bytes) std::fprintf(stderr, " %02x", b);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  auto read = protos::parse_rendezvous_envelope(input);
  if (!read) {
    if (read.error().kind != zeb_common::IoErrorKind::InvalidData ||
        read.error().message.rfind("invalid rendezvous message: ", 0) != 0)
      die("refusal without its kind or reason", input);
    return 0;
  }
  const std::vector<std::uint8_t> written = protos::write_rendezvous_envelope(*read);
  auto again = protos::parse_rendezvous_envelope(written);
  if (!again) die("written bytes do not read", written);
  if (!(*again == *read)) die("written bytes read as another envelope", written);
  if (protos::write_rendezvous_envelope(*again) != written) die("second write differs", written);

  rendezvous_check::RendezvousEnvelope theirs;
  if (!theirs.ParseFromArray(written.data(), static_cast<int>(written.size())))
    die("libprotobuf does not read the written bytes", written);
  const std::string theirs_written = theirs.SerializeAsString();
  const std::vector<std::uint8_t> theirs_bytes(theirs_written.begin(), theirs_written.end());
  if (protos_test::oneof_order_differs(*read)) {
    auto back = protos::parse_rendezvous_envelope(theirs_bytes);
    if (!back || !(*back == *read)) die("libprotobuf's form reads as another envelope", written);
  } else if (theirs_bytes != written) {
    die("libprotobuf writes the bytes back differently", written);
  }
  return 0;
}
