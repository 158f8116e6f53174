// Applying 100,000 `message` rows to the client cache and deleting them again, and the same for 100,000
// `user` rows with their unique index, each against a bare hash map insert and erase of the same byte keys.
// Compare the times of the pairs within one run; the machine is shared and absolute times drift.

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "client_api_messages/row_list.hpp"
#include "lib/identity.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/table_update.hpp"
#include "src/module_bindings/message_table.hpp"
#include "src/module_bindings/remote_module.hpp"
#include "src/module_bindings/user_table.hpp"
#include "tavr/timestamp.hpp"

namespace {

using chat_client::module_bindings::Message;
using chat_client::module_bindings::RemoteModule;
using chat_client::module_bindings::User;
namespace message_table = chat_client::module_bindings::message_table;
namespace user_table = chat_client::module_bindings::user_table;

// Row count for both tables: each prepared update holds this many rows, the cache benchmarks check
// their diffs against it, and set_rows reports it per iteration.
constexpr std::size_t kRows = 100'000;

// The four 64-bit draws come from the caller's generator in order, so identities depend on how
// many draws came before and repeat exactly for a fixed seed.
lib::Identity random_identity(std::mt19937_64& rng) {
  return lib::Identity::from_u256(tavr::u256::from_limbs({rng(), rng(), rng(), rng()}));
}

// The length is min plus a draw modulo the span width, so it falls in [min, max]; for 20 and 200
// the width is 181, giving 20 to 200 letters, each from a to z.
std::string random_text(std::mt19937_64& rng, std::size_t min, std::size_t max) {
  std::string text(min + rng() % (max - min + 1), ' ');
  for (char& c : text)
    c = static_cast<char>('a' + rng() % 26);
  return text;
}

// Rows as they arrive: slices of one received buffer, decoded before the processing thread sees them.
template <class R>
sdk::TableUpdate<R> received(const std::vector<R>& rows, bool as_deletes) {
  // All rows go into one row list, as if they had arrived in a single message.
  auto builder = client_api_messages::BtavnRowListBuilder::with_offsets();
  for (const R& row : rows)
    builder.push(row);
  // finish consumes the builder, hence the move.
  auto list = std::move(builder).finish();
  // The flag picks whether the parsed rows land in deletes or inserts; the other side stays empty.
  // The parse result is discarded, so a short list only shows up through the cache benchmarks'
  // size checks.
  sdk::TableUpdate<R> update;
  (void)sdk::parse_from_row_list(as_deletes ? update.deletes : update.inserts, list);
  return update;
}

// Inserts and deletes for each table, each parsed from its own row list built from the same rows.
struct Updates {
  sdk::TableUpdate<Message> message_inserts, message_deletes;
  sdk::TableUpdate<User> user_inserts, user_deletes;
};

// Built once on first use and shared by every benchmark, so this setup runs before the timed
// loops.
const Updates& updates() {
  static const Updates all = [] {
    std::mt19937_64 rng(7);
    std::vector<lib::Identity> senders;
    // Only 50 senders, so many message rows share one sender.
    for (int i = 0; i < 50; ++i)
      senders.push_back(random_identity(rng));
    std::vector<Message> messages;
    std::vector<User> users;
    // Each pass draws a message and then a user from the same generator, so the two tables' values
    // interleave in one seeded stream.
    for (std::size_t i = 0; i < kRows; ++i) {
      // The timestamp rises by one microsecond per row from a fixed base, so no two message rows
      // are equal.
      messages.push_back(
          {senders[rng() % senders.size()],
           tavr::Timestamp::from_micros_since_unix_epoch(1'700'000'000'000'000 + std::int64_t(i)),
           random_text(rng, 20, 200)});
      users.push_back({random_identity(rng), random_text(rng, 3, 12)});
    }
    // Deletes are parsed from separate row lists, so their bytes equal the inserts' bytes but sit
    // in other buffers.
    return Updates{received(messages, false), received(messages, true), received(users, false),
                   received(users, true)};
  }();
  return all;
}

// Copies each parsed row's encoded bytes, giving the bare maps keys they can own.
template <class R>
std::vector<support::Bytes> keys(const std::vector<sdk::WithBtavn<R>>& rows) {
  std::vector<support::Bytes> out;
  for (const auto& row : rows)
    out.push_back(row.btavn);
  return out;
}

// Deletes arrive in another message than the inserts: equal bytes, different buffers, as for the cache.
struct Keys {
  // in holds the insert keys and out the delete keys, the same bytes in the same order.
  std::vector<support::Bytes> in, out;
};
template <class R>
Keys keys_of(const sdk::TableUpdate<R>& inserts, const sdk::TableUpdate<R>& deletes) {
  return Keys{keys(inserts.inserts), keys(deletes.deletes)};
}

// Counts one item per row, although each iteration both inserts and deletes it.
void set_rows(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_message_cache_apply_then_delete(benchmark::State& state) {
  const Updates& u = updates();
  sdk::ClientCache cache;
  RemoteModule::register_tables(cache);
  for (auto _ : state) {
    // Each iteration inserts every row and then deletes every row, so when the size check passes
    // the cache starts the next iteration empty.
    auto in = cache.apply_diff_to_table(message_table::TABLE_NAME, u.message_inserts);
    auto out = cache.apply_diff_to_table(message_table::TABLE_NAME, u.message_deletes);
    // A failed check marks the run as errored but does not leave the loop.
    if (!in || !out || in->inserts.size() != kRows || out->deletes.size() != kRows)
      state.SkipWithError("bad diff");
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(out);
  }
  set_rows(state);
}
BENCHMARK(BM_message_cache_apply_then_delete)->Unit(benchmark::kMillisecond);

void BM_user_cache_apply_then_delete(benchmark::State& state) {
  const Updates& u = updates();
  sdk::ClientCache cache;
  RemoteModule::register_tables(cache);
  auto identity = [](const User& user) -> const lib::Identity& { return user.identity; };
  for (auto _ : state) {
    auto in = cache.apply_diff_to_table(user_table::TABLE_NAME, u.user_inserts);
    auto out = cache.apply_diff_to_table(user_table::TABLE_NAME, u.user_deletes);
    // A null diff ends the loop, because the next lines dereference both results.
    if (!in || !out) {
      state.SkipWithError("bad diff");
      break;
    }
    // Pairing by identity runs inside the timed loop, so its cost is part of the user figure; the
    // size check expects every row to stay an insert or a delete.
    auto paired_in = std::move(*in).with_updates_by_pk(identity);
    auto paired_out = std::move(*out).with_updates_by_pk(identity);
    if (paired_in.inserts.size() != kRows || paired_out.deletes.size() != kRows)
      state.SkipWithError("bad diff");
    benchmark::DoNotOptimize(paired_in);
    benchmark::DoNotOptimize(paired_out);
  }
  set_rows(state);
}
BENCHMARK(BM_user_cache_apply_then_delete)->Unit(benchmark::kMillisecond);

// The floor: the same keys into and out of a bare map, with nothing stored beside them.
template <class Map>
void bare_map(benchmark::State& state, const Keys& keys) {
  // One map lives across iterations; every key inserted is erased again, so each iteration starts
  // with no entries.
  Map map;
  for (auto _ : state) {
    for (const auto& key : keys.in)
      map.emplace(key, 1u);
    for (const auto& key : keys.out)
      map.erase(key);
    benchmark::DoNotOptimize(map);
  }
  set_rows(state);
}

void BM_message_bare_unordered_map(benchmark::State& state) {
  // The static copies the keys once per process, before any timing.
  static const Keys k = keys_of(updates().message_inserts, updates().message_deletes);
  bare_map<std::unordered_map<support::Bytes, std::uint32_t>>(state, k);
}
BENCHMARK(BM_message_bare_unordered_map)->Unit(benchmark::kMillisecond);

void BM_message_bare_flat_map(benchmark::State& state) {
  static const Keys k = keys_of(updates().message_inserts, updates().message_deletes);
  // The flat map is given std::hash<support::Bytes> explicitly, the hasher std::unordered_map uses
  // by default, so the pair differs in map layout rather than in hashing.
  bare_map<boost::unordered_flat_map<support::Bytes, std::uint32_t, std::hash<support::Bytes>>>(state, k);
}
BENCHMARK(BM_message_bare_flat_map)->Unit(benchmark::kMillisecond);

void BM_user_bare_unordered_map(benchmark::State& state) {
  static const Keys k = keys_of(updates().user_inserts, updates().user_deletes);
  bare_map<std::unordered_map<support::Bytes, std::uint32_t>>(state, k);
}
BENCHMARK(BM_user_bare_unordered_map)->Unit(benchmark::kMillisecond);

void BM_user_bare_flat_map(benchmark::State& state) {
  static const Keys k = keys_of(updates().user_inserts, updates().user_deletes);
  bare_map<boost::unordered_flat_map<support::Bytes, std::uint32_t, std::hash<support::Bytes>>>(state, k);
}
BENCHMARK(BM_user_bare_flat_map)->Unit(benchmark::kMillisecond);

}  // namespace
