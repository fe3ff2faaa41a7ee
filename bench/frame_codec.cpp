// Frame codec and frame cipher throughput against their baselines. Each
// benchmark runs ours and the baseline alternately on the same bytes, so a
// busy machine slows both alike; the "ratio" counter is our throughput over
// the baseline's (goals: sealing >= 0.90, opening >= 0.90, plain decoding
// >= 1.0 against memcpy).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "libs/zeb_common/src/bytes_codec/cipher.hpp"
#include "libs/zeb_common/src/bytes_codec/codec.hpp"

using namespace zeb_common::bytes_codec;

namespace {

constexpr std::size_t STREAM_BYTES = std::size_t{64} << 20;
constexpr std::size_t FRAME = 8192;
using Clock = std::chrono::steady_clock;

zeb_common::SecretBytes bench_key() {
  if (sodium_init() < 0) std::abort();
  zeb_common::SecretBytes k(32);
  randombytes_buf(k.data(), k.size());
  return k;
}

// Accumulates the time of our side and of the baseline's and reports them.
struct Pair {
  double ours = 0, base = 0;
  template <class F>
  static double time(F&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  void report(benchmark::State& state, double bytes_per_side) const {
    const double total = bytes_per_side * static_cast<double>(state.iterations());
    state.counters["ours_MBps"] = total / ours / 1e6;
    state.counters["base_MBps"] = total / base / 1e6;
    state.counters["ratio"] = base / ours;
  }
};

// Encode + seal of one payload (8 KiB, 64 KiB) vs crypto_secretbox_easy.
void BM_SealAndFrame(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  constexpr int BATCH = 64;
  std::vector<std::uint8_t> payload(n, 0x42), raw_out(n + 16);
  auto key = bench_key();
  FrameCipher cipher = FrameCipher::from_key(key);
  BytesMut out = BytesMut::with_capacity(n + 64);
  std::uint64_t seq = 0;
  Pair p;
  for (auto _ : state) {
    p.ours += Pair::time([&] {
      for (int i = 0; i < BATCH; ++i) {
        out.clear();
        BytesMut sealed = frame_cipher_seal(cipher, payload).value();
        if (!length_prefix_encode(false, sealed.span(), out)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
      }
    });
    p.base += Pair::time([&] {
      for (int i = 0; i < BATCH; ++i) {
        auto nonce = frame_nonce(++seq);
        crypto_secretbox_easy(raw_out.data(), payload.data(), n, nonce.data(), key.data());
        benchmark::DoNotOptimize(raw_out.data());
      }
    });
  }
  p.report(state, static_cast<double>(n) * BATCH);
}

// Decode + open of a 64 MiB stream of sealed 8 KiB frames vs
// crypto_secretbox_open_easy over the same frames.
void BM_OpenAndDecodeStream(benchmark::State& state) {
  auto key = bench_key();
  std::vector<std::uint8_t> wire;
  {
    FrameCipher c = FrameCipher::from_key(key);
    std::vector<std::uint8_t> plain(FRAME, 0x17);
    BytesMut out;
    for (std::size_t i = 0; i < STREAM_BYTES / FRAME; ++i) {
      BytesMut sealed = frame_cipher_seal(c, plain).value();
      (void)length_prefix_encode(false, sealed.span(), out);
    }
    wire.assign(out.data(), out.data() + out.size());
  }
  std::vector<std::uint8_t> plain(FRAME);
  const std::size_t step = 2 + FRAME + 16;  // a 2-byte header for 8208 bytes
  BytesMut in;
  Pair p;
  for (auto _ : state) {
    in = BytesMut{std::span<const std::uint8_t>(wire)};  // the receive buffer, filled untimed
    p.ours += Pair::time([&] {
      FrameCipher c = FrameCipher::from_key(key);
      LengthPrefixCodec codec;
      while (true) {
        auto frame = length_prefix_decode(codec, in);
        if (!frame || !*frame) break;
        if (!frame_cipher_open(c, **frame)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize((*frame)->data());
      }
    });
    p.base += Pair::time([&] {
      std::uint64_t seq = 0;
      for (std::size_t off = 0; off + step <= wire.size(); off += step) {
        auto nonce = frame_nonce(++seq);
        if (crypto_secretbox_open_easy(plain.data(), wire.data() + off + 2, FRAME + 16, nonce.data(), key.data()))
          state.SkipWithError("open failed");
        benchmark::DoNotOptimize(plain.data());
      }
    });
  }
  p.report(state, static_cast<double>(STREAM_BYTES));
}

// Decode of a 64 MiB stream of plain 8 KiB frames vs memcpy of its bytes.
void BM_DecodePlainStream(benchmark::State& state) {
  std::vector<std::uint8_t> wire;
  {
    std::vector<std::uint8_t> plain(FRAME, 0x33);
    BytesMut out;
    for (std::size_t i = 0; i < STREAM_BYTES / FRAME; ++i) (void)length_prefix_encode(false, plain, out);
    wire.assign(out.data(), out.data() + out.size());
  }
  std::vector<std::uint8_t> dst(wire.size());
  BytesMut in;
  Pair p;
  for (auto _ : state) {
    in = BytesMut{std::span<const std::uint8_t>(wire)};
    p.ours += Pair::time([&] {
      LengthPrefixCodec codec;
      std::size_t frames = 0;
      while (true) {
        auto frame = length_prefix_decode(codec, in);
        if (!frame || !*frame) break;
        benchmark::DoNotOptimize((*frame)->data());
        ++frames;
      }
      if (frames != STREAM_BYTES / FRAME) state.SkipWithError("wrong frame count");
    });
    p.base += Pair::time([&] {
      std::memcpy(dst.data(), wire.data(), wire.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    });
  }
  p.report(state, static_cast<double>(STREAM_BYTES));
}

}  // namespace

BENCHMARK(BM_SealAndFrame)->Arg(8 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAndDecodeStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePlainStream)->Unit(benchmark::kMillisecond);
