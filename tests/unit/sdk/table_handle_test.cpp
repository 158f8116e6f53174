/*
 * Checks that a table handle turns callback registrations into mutations on the connection's
 * channel and reads rows through the shared client cache under its lock. Each registration returns
 * an increasing id and queues a typed callback wrapped to take a type-erased row; each removal
 * queues a matching mutation; reads panic when the table or index is missing.
 */
#include "sdk/table_handle.hpp"
#include "panic_text.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "fake_module.hpp"
#include "row_fixture.hpp"
#include "support/mutex.hpp"
#include "support/panic.hpp"

namespace {

using Mutation = sdk::PendingMutation<FakeModule>;
using Handle = sdk::TableHandle<FakeModule, Item>;

struct HandleFixture : testing::Test {
  std::shared_ptr<support::Mutex<sdk::ClientCache>> cache =
      std::make_shared<support::Mutex<sdk::ClientCache>>();
  std::pair<sdk::Sender<Mutation>, sdk::Receiver<Mutation>> channel = sdk::make_channel<Mutation>();
  Handle handle{cache, "items", channel.first};

  // Pops the next queued mutation and throws if the channel is empty, so a registration that
  // queued nothing fails the test.
  Mutation next() {
    auto m = channel.second.try_recv();
    if (!m) throw std::runtime_error("nothing queued");
    return std::move(*m);
  }
};

TEST_F(HandleFixture, RegistrationsAreQueuedWithTheirIdsAndTypedWrappers) {
  std::string seen;
  sdk::CallbackId insert_id = handle.on_insert([&](const FakeModule::EventContext& ctx, const Item& row) {
    seen += "insert " + ctx.event + " " + row.text + ";";
  });
  sdk::CallbackId update_id = handle.on_update([&](const FakeModule::EventContext&, const Item& a,
                                                   const Item& b) { seen += a.text + "->" + b.text + ";"; });
  sdk::CallbackId delete_id = handle.on_delete([](const FakeModule::EventContext&, const Item&) {});
  EXPECT_LT(insert_id, update_id);
  EXPECT_LT(update_id, delete_id);

  // The queued wrapper takes an ErasedRef; calling it with a real Item reaches the typed callback,
  // as the seen string confirms.
  auto insert = std::get<Mutation::AddInsertCallback>(next());
  EXPECT_EQ(insert.table, "items");
  EXPECT_EQ(insert.id, insert_id);
  const Item row{1, "r"}, other{2, "o"};
  insert.callback(FakeModule::EventContext{"tx"}, sdk::ErasedRef::of(row));
  auto update = std::get<Mutation::AddUpdateCallback>(next());
  EXPECT_EQ(update.id, update_id);
  update.callback(FakeModule::EventContext{"tx"}, sdk::ErasedRef::of(row), sdk::ErasedRef::of(other));
  EXPECT_EQ(seen, "insert tx r;r->o;");
  auto del = std::get<Mutation::AddDeleteCallback>(next());
  EXPECT_EQ(del.id, delete_id);

  // A row of another type is a broken invariant, not a misread.
  const std::string wrong = "not an item";
  EXPECT_EQ(panic_text([&] { insert.callback(FakeModule::EventContext{}, sdk::ErasedRef::of(wrong)); }),
            "row callback called with a row of another table's type");

  // Removals queue in call order, each carrying the id its registration returned.
  handle.remove_on_insert(insert_id);
  handle.remove_on_update(update_id);
  handle.remove_on_delete(delete_id);
  EXPECT_EQ(std::get<Mutation::RemoveInsertCallback>(next()).id, insert_id);
  EXPECT_EQ(std::get<Mutation::RemoveUpdateCallback>(next()).id, update_id);
  EXPECT_EQ(std::get<Mutation::RemoveDeleteCallback>(next()).id, delete_id);
}

TEST_F(HandleFixture, RegistrationOnAClosedChannelStops) {
  { auto gone = std::move(channel.second); }
  // Unlike unsubscribe, which returns an error, registering after the receiver is destroyed
  // panics.
  EXPECT_EQ(panic_text([&] { handle.on_insert([](const FakeModule::EventContext&, const Item&) {}); }),
            "the connection's pending-mutation channel is closed");
}

TEST_F(HandleFixture, ReadsGoThroughTheCacheLock) {
  // Until the cache holds the table, reading it panics with the table's name.
  EXPECT_EQ(panic_text([&] { handle.with_table_cache([](const sdk::TableCache<Item>&) { return 0; }); }),
            "No such table: items");

  auto update = table_update<Item>({Item{4, "four"}});
  {
    auto locked = cache->lock();
    // The unique index "key" reads each row through key_of; the diff then inserts row 4, and the
    // lock is released before the handle takes it again.
    locked->get_or_make_table<Item>("items").add_unique_constraint<std::uint32_t>("key", &key_of);
    ASSERT_TRUE(locked->apply_diff_to_table("items", update).has_value());
  }
  EXPECT_EQ(handle.with_table_cache([](const sdk::TableCache<Item>& t) { return t.entries().size(); }), 1u);
  // Lookup by index name returns the matching row or nullopt; an unknown index name panics.
  EXPECT_EQ(handle.find_by_unique_index("key", std::uint32_t{4}), (Item{4, "four"}));
  EXPECT_EQ(handle.find_by_unique_index("key", std::uint32_t{5}), std::nullopt);
  EXPECT_EQ(panic_text([&] { handle.find_by_unique_index("name", std::uint32_t{4}); }),
            "No such unique index: name");
}

}  // namespace
