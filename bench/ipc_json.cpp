// A realistic configuration push (about 2 KB: a 40-entry options map and
// both key halves) read into Data and written back, against nlohmann-json
// (parse plus conversion into the same records; ordered_json dump) and, as
// the parsing limit, a DOM parse by simdjson.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "src/ipc/data.hpp"
#ifdef QUILLMAR_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace ipc = libquillmar::ipc;
namespace cfg = zeb_common::config;

namespace {

// The values are fixed, so each call builds an equal Data, and the text that is read and the
// record that is written hold the same push.
ipc::Data realistic_push() {
  cfg::Config c;
  c.id = "1234567890";
  c.enc_id = "00Zm9vYmFyYmF6cXV4cXV1eA==";
  c.password = "00cSKtuEAhBT80YYMel9P5n8AyEEV9x1NtO5T=";
  c.salt = "xK3pQ9";
  c.key_pair.first.resize(64);
  c.key_pair.second.resize(32);
  // The product wraps at 256, so i = 7 gives 270 and is stored as 14. The bytes are spread over
  // one, two and three digit numbers, which the JSON readers have to convert one by one.
  for (int i = 0; i < 64; ++i) c.key_pair.first[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (int i = 0; i < 32; ++i) c.key_pair.second[i] = static_cast<std::uint8_t>(i * 53 + 7);
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs-ny.example.net", true}, {"rs-sg.example.net", false}};
  cfg::Config2 c2;
  c2.rendezvous_server = "rs-ny.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "00dW5sb2NrLXBpbg==";
  c2.trusted_devices = "00dHJ1c3RlZC1kZXZpY2VzLWxpc3Q=";
  c2.socks = cfg::Socks5Server{"127.0.0.1:1080", "proxyuser", "proxypass"};
  // The remainder of i picks the value: 0 gives "Y", 1 gives "N" and 2 gives "value-2", so the 40
  // entries are 14 times "Y", 13 times "N" and 13 longer strings.
  for (int i = 0; i < 40; ++i) {
    c2.options["option-name-" + std::to_string(i)] =
        (i % 3 == 0) ? "Y" : (i % 3 == 1 ? "N" : "value-" + std::to_string(i));
  }
  return ipc::data::SyncConfig{ipc::ConfigPair{c, c2}};
}

// Built on the first call and shared by the benchmarks that need the text. The string is never
// deleted, so the returned reference stays valid until the process ends.
const std::string& push_text() {
  static const std::string* text = new std::string(ipc::data_to_json(realistic_push()));
  return *text;
}

// The text is fetched before the loop, so building it is not timed. Destroying the parsed result
// is, since d goes out of scope in each iteration.
void BM_Ours_Read(benchmark::State& state) {
  const std::string& text = push_text();
  for (auto _ : state) {
    auto d = ipc::data_from_json(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Ours_Read);

// A missing key and a value of another type both give an empty string, where at() followed by
// get() would throw.
std::string str_or_empty(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Converts field by field from the two-element array under "c", with the Config at index 0 and the
// Config2 at index 1. The at() calls throw when a key is missing, so a changed layout stops the
// run instead of quietly timing less work.
void BM_Nlohmann_ParseAndConvert(benchmark::State& state) {
  const std::string& text = push_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    const auto& c = j.at("c");
    const auto& a = c.at(0);
    const auto& b = c.at(1);
    ipc::ConfigPair pair;
    pair.config.id = str_or_empty(a, "id");
    pair.config.enc_id = str_or_empty(a, "enc_id");
    pair.config.password = str_or_empty(a, "password");
    pair.config.salt = str_or_empty(a, "salt");
    pair.config.key_pair.first = a.at("key_pair").at(0).get<std::vector<std::uint8_t>>();
    pair.config.key_pair.second = a.at("key_pair").at(1).get<std::vector<std::uint8_t>>();
    pair.config.key_confirmed = a.at("key_confirmed").get<bool>();
    pair.config.keys_confirmed = a.at("keys_confirmed").get<std::map<std::string, bool>>();
    pair.config2.rendezvous_server = str_or_empty(b, "rendezvous_server");
    pair.config2.nat_type = b.at("nat_type").get<std::int32_t>();
    pair.config2.serial = b.at("serial").get<std::int32_t>();
    pair.config2.unlock_pin = str_or_empty(b, "unlock_pin");
    pair.config2.trusted_devices = str_or_empty(b, "trusted_devices");
    const auto& s = b.at("socks");
    // The key itself must be present; null stands for no proxy. The sample push sets one, so this
    // branch is part of the measured work.
    if (!s.is_null()) {
      pair.config2.socks =
          cfg::Socks5Server{str_or_empty(s, "proxy"), str_or_empty(s, "username"), str_or_empty(s, "password")};
    }
    pair.config2.options = b.at("options").get<std::map<std::string, std::string>>();
    // Moving the pair keeps a second copy of the strings and the options map out of the measured
    // time.
    ipc::Data d = ipc::data::SyncConfig{std::move(pair)};
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Nlohmann_ParseAndConvert);

#ifdef QUILLMAR_HAVE_SIMDJSON
void BM_Simdjson_DomParseOnly(benchmark::State& state) {
  const std::string& text = push_text();
  // simdjson may read a little past the end of its input, so the text is copied once, untimed,
  // into a buffer with the padding it needs.
  simdjson::padded_string padded(text);
  // Kept outside the loop so that its buffers are reused. The parsed doc points into them and is
  // valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(padded).get(doc);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Simdjson_DomParseOnly);
#endif

void BM_Ours_Write(benchmark::State& state) {
  ipc::Data d = realistic_push();
  for (auto _ : state) {
    std::string s = ipc::data_to_json(d);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Ours_Write);

void BM_Nlohmann_OrderedDump(benchmark::State& state) {
  // Parsed once, untimed, so that the loop measures the dump alone. The ordered variant keeps the
  // keys in the order of the text instead of sorting them.
  auto j = nlohmann::ordered_json::parse(push_text());
  for (auto _ : state) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Nlohmann_OrderedDump);

}  // namespace
