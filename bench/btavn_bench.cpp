// Encode and decode of 100,000 records shaped like a chat message, each against memcpy of the same bytes.
// Compare the times of the pairs within one run; the machine is shared and absolute times drift.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/identity.hpp"
#include "tavr/btavn.hpp"
#include "tavr/timestamp.hpp"

namespace {

struct ChatMessage {
  lib::Identity sender;
  tavr::Timestamp sent;
  std::string text;
};
TAVR_PRODUCT(ChatMessage, sender, sent, text)

// The same record with its text borrowed from the input instead of copied out.
struct ChatMessageView {
  lib::Identity sender;
  tavr::Timestamp sent;
  std::string_view text;
};
TAVR_PRODUCT(ChatMessageView, sender, sent, text)

constexpr std::size_t kRecords = 100'000;

const std::vector<ChatMessage>& messages() {
  static const std::vector<ChatMessage> all = [] {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::size_t> len(20, 200);
    std::vector<ChatMessage> out;
    out.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      std::string text(len(rng), ' ');
      for (char& c : text)
        c = static_cast<char>('a' + rng() % 26);
      out.push_back({lib::Identity::from_u256(tavr::u256::from_limbs({rng(), rng(), rng(), rng()})),
                     tavr::Timestamp::from_micros_since_unix_epoch(static_cast<std::int64_t>(rng())),
                     std::move(text)});
    }
    return out;
  }();
  return all;
}

const std::vector<std::uint8_t>& encoded() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out;
    for (const auto& m : messages())
      (void)tavr::btavn::serialize_into_btavn(m, out);
    return out;
  }();
  return bytes;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRecords), benchmark::Counter::kIsRate);
}

void BM_Encode(benchmark::State& state) {
  std::vector<std::uint8_t> out;
  out.reserve(encoded().size());
  for (auto _ : state) {
    out.clear();
    for (const auto& m : messages()) {
      if (!tavr::btavn::serialize_into_btavn(m, out)) state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

template <class Record>
void BM_Decode(benchmark::State& state) {
  std::vector<Record> out;
  out.reserve(kRecords);
  for (auto _ : state) {
    out.clear();
    tavr::ReadCursor cursor(encoded());
    while (cursor.remaining() > 0) {
      auto m = tavr::btavn::from_cursor<Record>(cursor);
      if (!m) {
        state.SkipWithError("decode failed");
        break;
      }
      out.push_back(std::move(*m));
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}
// Owned text: one allocation per record, and the frees of the previous round.
BENCHMARK(BM_Decode<ChatMessage>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<ChatMessageView>)->Unit(benchmark::kMillisecond);

// The physical floor for both directions: moving the same bytes once.
void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<std::uint8_t> out(encoded().size());
  for (auto _ : state) {
    std::memcpy(out.data(), encoded().data(), encoded().size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
