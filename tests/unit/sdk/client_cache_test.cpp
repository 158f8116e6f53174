/*
 * Tests ClientCache, which keeps one TableCache per row type and table name and applies server
 * TableUpdates to it. An update yields either a diff of rows that newly appeared or fully left, or
 * an error value after which the table is unchanged. Each cached row carries a reference count, so
 * overlapping deliveries are counted rather than reported. KEYED has a unique index on key_of and
 * PLAIN has none; counts and find read a table back through its entries and its "key" index. Later
 * tests cover pairing deletes with inserts into updates, rollback across two unique indices, and
 * the panics raised by misused constraints and indices.
 */
#include "sdk/client_cache.hpp"
#include "panic_text.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "row_fixture.hpp"
#include "sdk/erased_ref.hpp"
#include "support/panic.hpp"
#include "support/type_name.hpp"

namespace {

using sdk::ClientCache;
using sdk::TableCache;
using sdk::TableUpdate;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using testing::UnorderedElementsAre;

constexpr std::string_view KEYED = "keyed";  // Item with a unique index on `key`
constexpr std::string_view PLAIN = "plain";  // Item without indices

ClientCache make_cache() {
  ClientCache cache;
  // Constraints are added while the table is empty, because adding one to a populated table
  // panics, as ConstraintMisuseStops shows.
  cache.get_or_make_table<Item>(KEYED).add_unique_constraint<std::uint32_t>("key", &key_of);
  cache.get_or_make_table<Item>(PLAIN);
  return cache;
}

// Every cached row with its reference count.
std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> counts(const TableCache<Item>& table) {
  // entries() is keyed by the row's encoded bytes, so the map is rekeyed by (key, text) to let
  // tests spell out the expected contents.
  std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> out;
  for (const auto& [bytes, entry] : table.entries())
    out[{entry.row.key, entry.row.text}] = entry.ref_count;
  return out;
}

std::optional<Item> find(const TableCache<Item>& table, std::uint32_t key) {
  // Precondition: the table has a "key" unique index, since the result of unique_index is
  // dereferenced directly. It is used only on KEYED and on the two-index table.
  const Item* row = table.unique_index("key")->find_row(sdk::ErasedRef::of(key));
  return row ? std::optional<Item>(*row) : std::nullopt;
}

// Copies the rows out of the diff entries so matchers compare plain Items.
std::vector<Item> rows(const std::vector<const sdk::WithBtavn<Item>*>& list) {
  std::vector<Item> out;
  for (const auto* row : list)
    out.push_back(row->row);
  return out;
}

const Item A{1, "a"}, B{2, "b"}, C{3, "c"};

// An update without rows gives an empty diff and does not create the table it names.
TEST(ClientCache, EmptyUpdateMakesNoTableAndReportsNothing) {
  ClientCache cache;
  TableUpdate<Item> empty;
  auto diff = cache.apply_diff_to_table("nowhere", empty);
  ASSERT_TRUE(diff.has_value());
  EXPECT_TRUE(diff->is_empty());
  EXPECT_EQ(cache.find_table<Item>("nowhere"), nullptr);
  EXPECT_EQ(cache.table_count(), 0u);
}

// Tables are keyed by row type as well as by name, so "t" with std::string rows is a second table
// and the count is 2.
TEST(ClientCache, TablesAreFoundByRowTypeAndName) {
  ClientCache cache;
  auto& items = cache.get_or_make_table<Item>("t");
  EXPECT_EQ(&cache.get_or_make_table<Item>("t"), &items);
  EXPECT_EQ(cache.find_table<std::string>("t"), nullptr);
  EXPECT_NE(static_cast<void*>(&cache.get_or_make_table<std::string>("t")), static_cast<void*>(&items));
  EXPECT_EQ(cache.table_count(), 2u);
}

// Seeds A and B. A second delivery of A raises its count to 2 with an empty diff. The first delete
// lowers it to 1, and A stays findable. The second delete reports A and removes it from the index.
// Only the 0->1 and 1->0 transitions show up in diffs.
TEST(ClientCache, OverlappingDeliveriesAreCountedAndReportedAtTheEdgesOnly) {
  ClientCache cache = make_cache();
  auto first = table_update<Item>({A, B});
  auto diff = cache.apply_diff_to_table(KEYED, first);
  ASSERT_TRUE(diff.has_value());
  EXPECT_THAT(rows(diff->inserts), UnorderedElementsAre(A, B));

  // A second query delivers A again: counted, not reported.
  auto again = table_update<Item>({A});
  diff = cache.apply_diff_to_table(KEYED, again);
  ASSERT_TRUE(diff.has_value());
  EXPECT_TRUE(diff->is_empty());
  const auto& table = *cache.find_table<Item>(KEYED);
  EXPECT_EQ(counts(table),
            (std::map<std::pair<std::uint32_t, std::string>, std::uint32_t>{{{1, "a"}, 2}, {{2, "b"}, 1}}));

  // The first delete of A reports nothing; the second reports it and it leaves the cache and the index.
  auto drop_a = table_update<Item>({}, {A});
  diff = cache.apply_diff_to_table(KEYED, drop_a);
  ASSERT_TRUE(diff.has_value());
  EXPECT_TRUE(diff->is_empty());
  EXPECT_EQ(find(table, 1), A);
  auto drop_a_again = table_update<Item>({}, {A});
  diff = cache.apply_diff_to_table(KEYED, drop_a_again);
  ASSERT_TRUE(diff.has_value());
  EXPECT_THAT(rows(diff->deletes), ElementsAre(A));
  EXPECT_EQ(find(table, 1), std::nullopt);
  EXPECT_EQ(find(table, 2), B);
  EXPECT_EQ(find(table, 3), std::nullopt);
}

TEST(ClientCache, SameRowTwiceInOneUpdateIsOneInsertWithTwoReferences) {
  ClientCache cache = make_cache();
  // A listed twice in one update is reported once and cached with count 2.
  auto update = table_update<Item>({A, A});
  auto diff = cache.apply_diff_to_table(PLAIN, update);
  ASSERT_TRUE(diff.has_value());
  EXPECT_THAT(rows(diff->inserts), ElementsAre(A));
  EXPECT_THAT(counts(*cache.find_table<Item>(PLAIN)), ElementsAre(Pair(Pair(1u, "a"), 2u)));
}

TEST(ClientCache, RowThatArrivesAndLeavesInOneUpdateIsReportedOnlyAsDeleted) {
  ClientCache cache = make_cache();
  // A gains and loses one reference in the same update, so it nets to zero and is reported only as
  // a delete, while B is a plain insert.
  auto update = table_update<Item>({A, B}, {A});
  auto diff = cache.apply_diff_to_table(PLAIN, update);
  ASSERT_TRUE(diff.has_value());
  EXPECT_THAT(rows(diff->inserts), ElementsAre(B));
  EXPECT_THAT(rows(diff->deletes), ElementsAre(A));
  EXPECT_THAT(counts(*cache.find_table<Item>(PLAIN)), ElementsAre(Pair(Pair(2u, "b"), 1u)));
}

// The indices never saw such a row, so they must not be asked to forget it.
TEST(ClientCache, RowThatArrivesAndLeavesLeavesTheUniqueIndexAlone) {
  // A is cached. The update inserts C and B and deletes C and A. C never reaches the index and A
  // leaves it, so only key 2 is found. The deletes keep their order in the update: C, then A.
  ClientCache cache = make_cache();
  auto seed = table_update<Item>({A});
  ASSERT_TRUE(cache.apply_diff_to_table(KEYED, seed).has_value());
  auto update = table_update<Item>({C, B}, {C, A});
  auto diff = cache.apply_diff_to_table(KEYED, update);
  ASSERT_TRUE(diff.has_value());
  EXPECT_THAT(rows(diff->inserts), ElementsAre(B));
  EXPECT_THAT(rows(diff->deletes), ElementsAre(C, A));
  const auto& table = *cache.find_table<Item>(KEYED);
  EXPECT_EQ(find(table, 1), std::nullopt);
  EXPECT_EQ(find(table, 2), B);
  EXPECT_EQ(find(table, 3), std::nullopt);
  EXPECT_THAT(counts(table), ElementsAre(Pair(Pair(2u, "b"), 1u)));
}

TEST(ClientCache, DeleteAndReinsertOfTheSameBytesReportsNothing) {
  ClientCache cache = make_cache();
  auto first = table_update<Item>({A});
  ASSERT_TRUE(cache.apply_diff_to_table(KEYED, first).has_value());
  // Deleting and reinserting A in one update leaves its count at 1 and reports nothing.
  auto swap = table_update<Item>({A}, {A});
  auto diff = cache.apply_diff_to_table(KEYED, swap);
  ASSERT_TRUE(diff.has_value());
  EXPECT_TRUE(diff->is_empty());
  EXPECT_THAT(counts(*cache.find_table<Item>(KEYED)), ElementsAre(Pair(Pair(1u, "a"), 1u)));
  EXPECT_EQ(find(*cache.find_table<Item>(KEYED), 1), A);
}

TEST(ClientCache, CachedRowsAreSlicesOfTheReceivedBuffer) {
  ClientCache cache = make_cache();
  auto update = table_update<Item>({A, B});
  ASSERT_TRUE(cache.apply_diff_to_table(PLAIN, update).has_value());
  // Each cached row's bytes must share a buffer with the first insert's btavn, so both A and B are
  // slices of that one received buffer.
  for (const auto& [bytes, entry] : cache.find_table<Item>(PLAIN)->entries()) {
    EXPECT_TRUE(bytes.shares_buffer_with(update.inserts[0].btavn));
  }
}

// A and B are cached. The update deletes both and inserts renamed (key 1) and C. Pairing by key_of
// turns key 1's delete and insert into the update (A, renamed), which leaves B a delete and C an
// insert. Afterwards the index maps 1 to renamed and 2 to nothing.
TEST(TableAppliedDiff, DeleteAndInsertWithTheSamePrimaryKeyBecomeAnUpdate) {
  ClientCache cache = make_cache();
  auto first = table_update<Item>({A, B});
  ASSERT_TRUE(cache.apply_diff_to_table(KEYED, first).has_value());

  const Item renamed{1, "a2"};
  auto rename = table_update<Item>({renamed, C}, {A, B});
  auto diff = cache.apply_diff_to_table(KEYED, rename);
  ASSERT_TRUE(diff.has_value());
  auto paired = std::move(*diff).with_updates_by_pk(&key_of);
  EXPECT_THAT(rows(paired.inserts), ElementsAre(C));
  EXPECT_THAT(rows(paired.deletes), ElementsAre(B));
  ASSERT_EQ(paired.updates().size(), 1u);
  EXPECT_EQ(*paired.updates()[0].first, A);
  EXPECT_EQ(*paired.updates()[0].second, renamed);
  EXPECT_EQ(find(*cache.find_table<Item>(KEYED), 1), renamed);
  EXPECT_EQ(find(*cache.find_table<Item>(KEYED), 2), std::nullopt);
}

// With no deletes there is nothing to pair, so A stays an insert.
TEST(TableAppliedDiff, WithoutDeletesNothingIsPaired) {
  ClientCache cache = make_cache();
  auto update = table_update<Item>({A});
  auto diff = cache.apply_diff_to_table(KEYED, update);
  ASSERT_TRUE(diff.has_value());
  auto paired = std::move(*diff).with_updates_by_pk(&key_of);
  EXPECT_THAT(rows(paired.inserts), ElementsAre(A));
  EXPECT_THAT(paired.updates(), IsEmpty());
}

// A server that breaks the protocol gets an error value, and the cache stays exactly as it was.
TEST(ClientCache, InvariantViolationsChangeNothing) {
  // Same key as A but different text: its bytes differ, so it becomes a new cache entry that
  // collides with A in the key index.
  const Item a_again{1, "other bytes, same key"};
  struct Case {
    const char* name;
    std::string_view table;
    TableUpdate<Item> update;
    std::string error;
  };
  const std::string duplicate =
      "Duplicated entry in unique index at key 1, for type " + std::string(support::type_name<Item>());
  std::vector<Case> cases;
  // C is inserted and then deleted twice, so the second delete finds no row left.
  cases.push_back({"delete of an uncached row", KEYED, table_update<Item>({C}, {C, C}),
                   "a delete update should correspond to an existing row in the table cache"});
  // B is deleted without trouble, but Item{7, "z"} was never cached. The error comes after inserts
  // and a good delete, and all of them must be undone.
  cases.push_back({"delete after inserts and a good delete", PLAIN,
                   table_update<Item>({C, A}, {B, Item{7, "z"}}),
                   "a delete update should correspond to an existing row in the table cache"});
  // C goes in first, then a_again collides with A at key 1.
  cases.push_back({"second row under a unique key", KEYED, table_update<Item>({C, a_again}), duplicate});
  // Deleting A frees key 1, but the two new key-9 rows collide with each other.
  cases.push_back(
      {"two new rows under one key", KEYED, table_update<Item>({Item{9, "x"}, Item{9, "y"}}, {A}),
       "Duplicated entry in unique index at key 9, for type " + std::string(support::type_name<Item>())});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientCache cache = make_cache();
    // KEYED gets A twice, so A has count 2 and B count 1. In PLAIN, both have count 1.
    auto seed = table_update<Item>({A, A, B});
    ASSERT_TRUE(cache.apply_diff_to_table(KEYED, seed).has_value());
    auto seed_plain = table_update<Item>({A, B});
    ASSERT_TRUE(cache.apply_diff_to_table(PLAIN, seed_plain).has_value());
    // Snapshot taken before the failing update, for comparison after it.
    const auto before = counts(*cache.find_table<Item>(c.table));

    auto diff = cache.apply_diff_to_table(c.table, c.update);
    ASSERT_FALSE(diff.has_value());
    EXPECT_EQ(to_string(diff.error()), c.error);

    const auto& table = *cache.find_table<Item>(c.table);
    EXPECT_EQ(counts(table), before);
    if (c.table == KEYED) {
      EXPECT_EQ(find(table, 1), A);
      EXPECT_EQ(find(table, 2), B);
      EXPECT_EQ(find(table, 3), std::nullopt);
      EXPECT_EQ(find(table, 9), std::nullopt);
    }
    // The table still takes a good update.
    auto next = table_update<Item>({C}, {B});
    auto good = cache.apply_diff_to_table(c.table, next);
    ASSERT_TRUE(good.has_value());
    EXPECT_THAT(rows(good->inserts), ElementsAre(C));
    EXPECT_THAT(rows(good->deletes), ElementsAre(B));
  }
}

// Several indices: when the second refuses, the first is rolled back too.
TEST(ClientCache, FailingSecondIndexRollsBackTheFirst) {
  ClientCache cache;
  auto& table = cache.get_or_make_table<Item>("t");
  table.add_unique_constraint<std::uint32_t>("key", &key_of);
  // The unary + turns the capture-less lambda into a plain function pointer.
  table.add_unique_constraint<std::string>(
      "text", +[](const Item& item) -> const std::string& { return item.text; });
  auto seed = table_update<Item>({A});
  ASSERT_TRUE(cache.apply_diff_to_table("t", seed).has_value());

  // New key 5, but the text of A: the order of the indices decides which one refuses; either way, nothing
  // may stay behind.
  auto clash = table_update<Item>({Item{5, "a"}});
  auto diff = cache.apply_diff_to_table("t", clash);
  ASSERT_FALSE(diff.has_value());
  EXPECT_THAT(to_string(diff.error()), testing::StartsWith("Duplicated entry in unique index at key "));
  EXPECT_EQ(find(table, 5), std::nullopt);
  EXPECT_EQ(find(table, 1), A);
  // The text index still maps "a" to key 1, so the refused row left nothing behind in either
  // index.
  EXPECT_EQ(table.unique_index("text")->find_row(sdk::ErasedRef::of(std::string("a")))->key, 1u);
  EXPECT_THAT(counts(table), ElementsAre(Pair(Pair(1u, "a"), 1u)));
}

// A second constraint named "key" panics. So does adding any constraint once PLAIN holds a row.
TEST(TableCache, ConstraintMisuseStops) {
  ClientCache cache = make_cache();
  EXPECT_EQ(panic_text([&] {
              cache.get_or_make_table<Item>(KEYED).add_unique_constraint<std::uint32_t>("key", &key_of);
            }),
            "Duplicate unique constraint name key");
  auto update = table_update<Item>({A});
  ASSERT_TRUE(cache.apply_diff_to_table(PLAIN, update).has_value());
  EXPECT_EQ(panic_text([&] {
              cache.get_or_make_table<Item>(PLAIN).add_unique_constraint<std::uint32_t>("key", &key_of);
            }),
            "Cannot add a unique constraint to a populated table; constraints should only be added during "
            "initialization, before subscribing to any rows.");
}

TEST(UniqueIndexImpl, BrokenInvariantsStopWithTheirTexts) {
  // Drives the index directly, with no cache around it. A second row at key 1 panics, removing B
  // (key 2, never added) panics, and a lookup with a std::string key on this uint32 index panics.
  sdk::UniqueIndexImpl<Item, std::uint32_t> index(&key_of);
  index.add_row(A);
  EXPECT_EQ(panic_text([&] {
              index.add_row(Item{1, "other"});
            }),
            "Duplicated entry in unique index at key 1, for type " + std::string(support::type_name<Item>()));
  EXPECT_EQ(panic_text([&] { index.remove_row(B); }), "UniqueIndexDyn::remove_row for non-present row");
  EXPECT_EQ(panic_text([&] { index.find_row(sdk::ErasedRef::of(std::string("1"))); }),
            "UniqueIndexDyn::find_row with key of incorrect type");
  // After a row with key 1 is removed, a lookup of key 1 returns null.
  index.remove_row(Item{1, "other"});
  EXPECT_EQ(index.find_row(sdk::ErasedRef::of(std::uint32_t{1})), nullptr);
}

}  // namespace
