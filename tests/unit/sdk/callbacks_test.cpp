/*
 * Tests the per-table row callbacks and the per-reducer callbacks against a FakeModule. Row tests
 * build a diff by applying a table_update to a real ClientCache, and sometimes pair deletes with
 * inserts by key_of through with_updates_by_pk. They register CallLog recorders under fresh
 * CallbackIds and check the order in which invoke_table_row_callbacks calls them. Reducer tests
 * register recorders per reducer name and check that invoke_on_reducer dispatches on the event's
 * reducer name. Removing an unknown id is checked through panic_text, which yields the text of the
 * panic the lambda raises.
 */
#include "sdk/callbacks.hpp"
#include "panic_text.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_module.hpp"
#include "row_fixture.hpp"
#include "sdk/client_cache.hpp"
#include "support/panic.hpp"

namespace {

using Ctx = FakeModule::EventContext;
using sdk::CallbackId;
using sdk::ErasedRef;
using testing::ElementsAre;
using testing::IsEmpty;

// Records every call as "<callback>:<event>:<rows>".
struct CallLog {
  // Shared by every recorder this CallLog hands out, because each lambda captures this, so the
  // CallLog must outlive the callbacks that hold them.
  std::vector<std::string> calls;

  // The name is copied into the closure, so each recorder keeps its own tag after the argument is
  // gone.
  sdk::RowCallback<FakeModule> row(std::string name) {
    return [this, name](const Ctx& ctx, ErasedRef row) {
      calls.push_back(name + ":" + ctx.event + ":" + row.get<Item>("not an Item").text);
    };
  }
  sdk::UpdateCallback<FakeModule> update(std::string name) {
    return [this, name](const Ctx& ctx, ErasedRef old_row, ErasedRef new_row) {
      calls.push_back(name + ":" + ctx.event + ":" + old_row.get<Item>("").text + "->" +
                      new_row.get<Item>("").text);
    };
  }
};

// Checks only the step of one between two draws, which holds wherever the process-wide counter
// stands after other tests in this binary have drawn ids.
TEST(CallbackId, IdsNeverRepeat) {
  CallbackId first = CallbackId::get_next();
  CallbackId second = CallbackId::get_next();
  EXPECT_EQ(second.value, first.value + 1);
}

// Two rows and two insert callbacks: the expected order shows rows in the outer loop and callbacks
// in the inner one, first before second. The delete callback is never called because the diff
// holds only inserts.
TEST(DbCallbacks, EachRowIsShownToEveryCallbackBeforeTheNextRow) {
  sdk::ClientCache cache;
  auto update = table_update<Item>({Item{1, "x"}, Item{2, "y"}});
  auto diff = cache.apply_diff_to_table("t", update);
  ASSERT_TRUE(diff.has_value());

  CallLog log;
  sdk::DbCallbacks<FakeModule> callbacks;
  auto& table = callbacks.get_table_callbacks("t");
  table.on_insert.insert(CallbackId::get_next(), log.row("first"));
  table.on_insert.insert(CallbackId::get_next(), log.row("second"));
  table.on_delete.insert(CallbackId::get_next(), log.row("delete"));
  // The event text in Ctx shows up as the middle field of every record.
  callbacks.invoke_table_row_callbacks("t", *diff, Ctx{"tx"});
  EXPECT_THAT(log.calls, ElementsAre("first:tx:x", "second:tx:x", "first:tx:y", "second:tx:y"));
}

// Seeds keys 1 and 2, then deletes both and inserts key 1 with new text plus key 3. After pairing,
// key 1 is an update old->new, key 2 stays a delete and key 3 an insert. Callbacks are registered
// as update, delete, insert but fire as insert, delete, update, so the kind order comes from
// invoke_table_row_callbacks, not from registration.
TEST(DbCallbacks, InsertsThenDeletesThenUpdates) {
  sdk::ClientCache cache;
  auto seed = table_update<Item>({Item{1, "old"}, Item{2, "gone"}});
  ASSERT_TRUE(cache.apply_diff_to_table("t", seed).has_value());
  auto change = table_update<Item>({Item{1, "new"}, Item{3, "fresh"}}, {Item{1, "old"}, Item{2, "gone"}});
  auto diff = cache.apply_diff_to_table("t", change);
  ASSERT_TRUE(diff.has_value());
  // with_updates_by_pk consumes the diff, hence the move.
  auto paired = std::move(*diff).with_updates_by_pk(&key_of);

  CallLog log;
  sdk::DbCallbacks<FakeModule> callbacks;
  auto& table = callbacks.get_table_callbacks("t");
  table.on_update.insert(CallbackId::get_next(), log.update("update"));
  table.on_delete.insert(CallbackId::get_next(), log.row("delete"));
  table.on_insert.insert(CallbackId::get_next(), log.row("insert"));
  callbacks.invoke_table_row_callbacks("t", paired, Ctx{"tx"});
  EXPECT_THAT(log.calls, ElementsAre("insert:tx:fresh", "delete:tx:gone", "update:tx:old->new"));
}

// A pure rewrite of key 1 reaches only the update callback. A diff for a table that has no
// callbacks calls nothing and does not create an entry for that table.
TEST(DbCallbacks, OnlyUpdatesCallOnlyUpdateCallbacksAndEmptyDiffsCallNothing) {
  sdk::ClientCache cache;
  auto seed = table_update<Item>({Item{1, "old"}});
  ASSERT_TRUE(cache.apply_diff_to_table("t", seed).has_value());
  auto change = table_update<Item>({Item{1, "new"}}, {Item{1, "old"}});
  auto diff = cache.apply_diff_to_table("t", change);
  ASSERT_TRUE(diff.has_value());
  auto paired = std::move(*diff).with_updates_by_pk(&key_of);

  CallLog log;
  sdk::DbCallbacks<FakeModule> callbacks;
  auto& table = callbacks.get_table_callbacks("t");
  table.on_insert.insert(CallbackId::get_next(), log.row("insert"));
  table.on_delete.insert(CallbackId::get_next(), log.row("delete"));
  table.on_update.insert(CallbackId::get_next(), log.update("update"));
  callbacks.invoke_table_row_callbacks("t", paired, Ctx{"tx"});
  EXPECT_THAT(log.calls, ElementsAre("update:tx:old->new"));

  callbacks.invoke_table_row_callbacks("other", sdk::TableAppliedDiff<Item>{}, Ctx{"tx"});
  EXPECT_FALSE(callbacks.has_table("other"));
  EXPECT_EQ(log.calls.size(), 1u);
}

// Inserting under an id already present replaces the callback rather than adding a second one.
// Removing an absent id from any of the three lists panics with a text that names that list.
TEST(TableCallbacks, RegistrationReplacesAndRemovalStopsOnUnknownIds) {
  CallLog log;
  sdk::TableCallbacks<FakeModule> table;
  CallbackId id = CallbackId::get_next();
  table.on_insert.insert(id, log.row("old"));
  table.on_insert.insert(id, log.row("new"));
  EXPECT_EQ(table.on_insert.size(), 1u);
  Item row{1, "r"};
  // call_all runs every callback in the list directly, without a diff.
  table.on_insert.call_all(Ctx{"e"}, ErasedRef::of(row));
  EXPECT_THAT(log.calls, ElementsAre("new:e:r"));

  table.remove_on_insert(id);
  EXPECT_TRUE(table.on_insert.empty());
  EXPECT_EQ(panic_text([&] { table.remove_on_insert(id); }),
            "Attempt to remove non-existent insert callback");
  EXPECT_EQ(panic_text([&] { table.remove_on_delete(id); }),
            "Attempt to remove non-existent delete callback");
  EXPECT_EQ(panic_text([&] { table.remove_on_update(id); }),
            "Attempt to remove non-existent update callback");
}

// invoke_on_reducer dispatches on the reducer name wrapped inside the event, so this helper only
// needs the name.
FakeModule::ReducerEventContext reducer_event(std::string name) {
  return FakeModule::ReducerEventContext{FakeModule::ReducerEvent{FakeModule::Reducer{std::move(name)}}};
}

// send_message gets callbacks a and b, and set_name gets c. A send_message event calls a then b,
// while client_connected has no entry and calls nothing. After a is removed, only b runs.
TEST(ReducerCallbacks, CallbacksRunForTheirReducerOnly) {
  std::vector<std::string> calls;
  sdk::ReducerCallbacks<FakeModule> callbacks;
  auto record = [&](std::string tag) {
    return [&calls, tag](const FakeModule::ReducerEventContext& ctx) {
      calls.push_back(tag + ":" + std::string(ctx.event.reducer.reducer_name()));
    };
  };
  CallbackId a = CallbackId::get_next(), b = CallbackId::get_next();
  callbacks.register_on_reducer("send_message", a, record("a"));
  callbacks.register_on_reducer("send_message", b, record("b"));
  callbacks.register_on_reducer("set_name", CallbackId::get_next(), record("c"));

  callbacks.invoke_on_reducer(reducer_event("send_message"));
  callbacks.invoke_on_reducer(reducer_event("client_connected"));
  EXPECT_THAT(calls, ElementsAre("a:send_message", "b:send_message"));

  callbacks.remove_on_reducer("send_message", a);
  callbacks.invoke_on_reducer(reducer_event("send_message"));
  EXPECT_THAT(calls, ElementsAre("a:send_message", "b:send_message", "b:send_message"));
}

TEST(ReducerCallbacks, RemovalStopsOnUnknownReducersAndIds) {
  sdk::ReducerCallbacks<FakeModule> callbacks;
  CallbackId id = CallbackId::get_next();
  // Before anything is registered, the reducer name itself is unknown, so the panic names the
  // reducer rather than the id.
  EXPECT_EQ(panic_text([&] { callbacks.remove_on_reducer("set_name", id); }),
            "Attempt to remove a callback from a reducer which doesn't have any");
  callbacks.register_on_reducer("set_name", id, [](const FakeModule::ReducerEventContext&) {});
  callbacks.remove_on_reducer("set_name", id);
  // The emptied reducer keeps its entry, so the second removal names the id, not the reducer.
  EXPECT_EQ(panic_text([&] { callbacks.remove_on_reducer("set_name", id); }),
            "Attempt to remove non-existent reducer callback");
}

}  // namespace
