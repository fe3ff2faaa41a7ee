// Reading and writing rendezvous envelopes: our codec against libprotobuf's
// generated classes of the same schema. Each benchmark runs both alternately
// on the same bytes, so a busy machine slows both alike; "ratio" is our
// throughput over libprotobuf's (goal >= 1.0 for every row). Parsing builds a
// fresh message each time on both sides; writing includes sizing and the
// output buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "rendezvous_check.pb.h"

namespace protos = zeb_common::protos;
namespace rc = rendezvous_check;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int BATCH = 256;

struct Pair {
  double ours = 0, base = 0;
  template <class F>
  static double time(F&& f) {
    auto t0 = Clock::now();
    for (int i = 0; i < BATCH; ++i) f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  void report(benchmark::State& state, std::size_t bytes) const {
    const double total = static_cast<double>(bytes) * BATCH * static_cast<double>(state.iterations());
    state.counters["ours_MBps"] = total / ours / 1e6;
    state.counters["base_MBps"] = total / base / 1e6;
    state.counters["ratio"] = base / ours;
  }
};

// A tunnelled API reply: four headers and a 4 KiB body.
protos::RendezvousEnvelope http_response() {
  protos::TunneledHttpResponse r;
  r.status = 200;
  r.headers = {{.name = "content-type", .value = "application/json"},
               {.name = "content-length", .value = "4096"},
               {.name = "date", .value = "Tue, 02 Jan 2024 10:00:00 GMT"},
               {.name = "server", .value = "api.example.net"}};
  std::mt19937 rng(7);
  r.body.resize(4096);
  for (auto& b : r.body) b = static_cast<std::uint8_t>(rng());
  protos::RendezvousEnvelope e;
  e.payload = std::move(r);
  return e;
}

// A NAT-test reply carrying a configuration update of 16 servers.
protos::RendezvousEnvelope nat_response() {
  protos::ServerConfigUpdate u;
  u.serial = 42;
  for (int i = 0; i < 16; ++i) u.rendezvous_servers.push_back("rs-" + std::to_string(i) + ".example.net:21116");
  protos::RendezvousEnvelope e;
  e.payload = protos::NatTestResponse{.port = 40123, .config_update = std::move(u)};
  return e;
}

void parse_bench(benchmark::State& state, const protos::RendezvousEnvelope& sample) {
  const std::vector<std::uint8_t> wire = protos::write_rendezvous_envelope(sample);
  Pair p;
  for (auto _ : state) {
    p.ours += Pair::time([&] {
      auto e = protos::parse_rendezvous_envelope(wire);
      if (!e) state.SkipWithError("ours failed");
      benchmark::DoNotOptimize(e);
    });
    p.base += Pair::time([&] {
      rc::RendezvousEnvelope m;
      if (!m.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) state.SkipWithError("theirs failed");
      benchmark::DoNotOptimize(m);
    });
  }
  p.report(state, wire.size());
}

void write_bench(benchmark::State& state, const protos::RendezvousEnvelope& sample) {
  const std::vector<std::uint8_t> wire = protos::write_rendezvous_envelope(sample);
  rc::RendezvousEnvelope theirs;
  theirs.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
  if (theirs.SerializeAsString() != std::string(wire.begin(), wire.end())) state.SkipWithError("writers disagree");
  Pair p;
  for (auto _ : state) {
    p.ours += Pair::time([&] {
      auto out = protos::write_rendezvous_envelope(sample);
      benchmark::DoNotOptimize(out.data());
    });
    p.base += Pair::time([&] {
      std::string out = theirs.SerializeAsString();
      benchmark::DoNotOptimize(out.data());
    });
  }
  p.report(state, wire.size());
}

void BM_ParseTunneledHttpResponse4K(benchmark::State& state) { parse_bench(state, http_response()); }
void BM_WriteTunneledHttpResponse4K(benchmark::State& state) { write_bench(state, http_response()); }
void BM_ParseNatTestResponse16(benchmark::State& state) { parse_bench(state, nat_response()); }
void BM_WriteNatTestResponse16(benchmark::State& state) { write_bench(state, nat_response()); }

}  // namespace

BENCHMARK(BM_ParseTunneledHttpResponse4K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteTunneledHttpResponse4K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseNatTestResponse16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteNatTestResponse16)->Unit(benchmark::kMicrosecond);
