// Decoding a TransactionUpdate that carries 10,000 message rows, uncompressed and with each compression,
// through maybe_decompress and row iteration, against memcpy of the uncompressed message in the same run.
// Bytes per second count the uncompressed message in every case.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client_api_messages/server_message.hpp"

namespace {

namespace cam = client_api_messages;

// Row type pushed into the inserted row list.
struct ChatMessage {
  lib::Identity sender;
  tavr::Timestamp sent;
  std::string text;
};
TAVR_PRODUCT(ChatMessage, sender, sent, text)

constexpr int kRows = 10'000;

// Seed 11 gives the same rows on every call; frame_body calls this once per compression, so every
// variant carries identical rows.
cam::QueryUpdate message_rows() {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::size_t> len(20, 200);
  auto inserts = cam::BtavnRowListBuilder::with_offsets();
  for (int i = 0; i < kRows; ++i) {
    std::string text(len(rng), ' ');
    for (char& c : text)
      c = "hello world, how are you today? "[rng() % 32];
    // Senders cycle through 50 identities built from claims, one per value of i % 50.
    inserts.push(ChatMessage{lib::Identity::from_claims("bench", std::to_string(i % 50)),
                             tavr::Timestamp::from_micros_since_unix_epoch(1'700'000'000'000'000 + i), text});
  }
  // Deletes stay empty; every row is an insert.
  return {cam::BtavnRowList(), std::move(inserts).finish()};
}

std::vector<std::uint8_t> frame_body(cam::Compression compression) {
  cam::TableUpdate table{4096, "message", kRows, {}};
  // The chosen compression is applied to the query update's rows before the message is encoded.
  table.updates.push_back(cam::into_query_update(message_rows(), compression));
  cam::TransactionUpdate update{
      cam::UpdateStatus(std::in_place_index<0>, cam::DatabaseUpdate{{std::move(table)}}),
      tavr::Timestamp::from_micros_since_unix_epoch(1),
      lib::Identity::from_claims("bench", "caller"),
      {},
      {"send_message", 3, support::Bytes(), 1},
      {},
      {}};
  return tavr::btavn::to_vec(cam::ServerMessage{std::move(update)}).value();
}

// Built once; its size is the bytes-per-second numerator for every variant and for the memcpy
// baseline.
const std::vector<std::uint8_t>& uncompressed() {
  static const auto body = frame_body(cam::Compression::None);
  return body;
}

void BM_DecodeTransactionUpdate(benchmark::State& state) {
  const auto compression = static_cast<cam::Compression>(state.range(0));
  // Each argument builds its body once, outside the timed loop.
  const auto body = frame_body(compression);
  std::size_t rows = 0;
  for (auto _ : state) {
    // Each iteration decodes the whole message again from the same bytes.
    auto message = tavr::btavn::from_bytes<cam::ServerMessage>(body);
    if (!message) {
      state.SkipWithError("decode failed");
      break;
    }
    // The body always holds a committed TransactionUpdate, so both std::get calls find their
    // alternative.
    auto& update = std::get<cam::TransactionUpdate>(*message);
    for (auto& table : std::get<cam::UpdateStatus::COMMITTED>(update.status).tables) {
      for (auto& query : table.updates) {
        // Decompression, where the body is compressed, falls inside the timed loop.
        auto opened = std::move(query).maybe_decompress();
        if (!opened) {
          state.SkipWithError("open failed");
          // This break leaves only the loop over query updates.
          break;
        }
        // Rows are touched through their data pointers but never decoded into records.
        for (const support::Bytes& row : opened->inserts) {
          benchmark::DoNotOptimize(row.data());
          ++rows;
        }
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * uncompressed().size()));
  state.counters["wire_bytes"] = static_cast<double>(body.size());
  // Rows per iteration, 10,000 when every iteration succeeds.
  state.counters["rows"] = static_cast<double>(rows / state.iterations());
}
BENCHMARK(BM_DecodeTransactionUpdate)
    ->ArgName("compression")
    ->Arg(static_cast<int>(cam::Compression::None))
    ->Arg(static_cast<int>(cam::Compression::Brotli))
    ->Arg(static_cast<int>(cam::Compression::Gzip))
    ->Unit(benchmark::kMicrosecond);

void BM_MemcpyUncompressed(benchmark::State& state) {
  std::vector<std::uint8_t> out(uncompressed().size());
  for (auto _ : state) {
    // One copy of the uncompressed message per iteration.
    std::memcpy(out.data(), uncompressed().data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * uncompressed().size()));
}
BENCHMARK(BM_MemcpyUncompressed)->Unit(benchmark::kMicrosecond);

}  // namespace
