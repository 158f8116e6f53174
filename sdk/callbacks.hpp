#pragma once

#include <functional>
#include <string_view>
#include <unordered_map>

#include "sdk/callback_id.hpp"
#include "sdk/callback_map.hpp"
#include "sdk/erased_ref.hpp"
#include "sdk/table_applied_diff.hpp"
#include "support/panic.hpp"
#include "support/unique_function.hpp"

namespace sdk {

// Row callbacks take their rows type-erased, so one registry serves every table; the typed wrapper that
// table handles register reads them back as the table's row type.
template <class M>
using RowCallback = support::UniqueFunction<void(const typename M::EventContext&, ErasedRef)>;
template <class M>
using UpdateCallback = support::UniqueFunction<void(const typename M::EventContext&, ErasedRef, ErasedRef)>;
template <class M>
using ReducerCallback = support::UniqueFunction<void(const typename M::ReducerEventContext&)>;

// The row callbacks of one table.
template <class M>
struct TableCallbacks {
  CallbackMap<RowCallback<M>> on_insert;
  CallbackMap<RowCallback<M>> on_delete;
  CallbackMap<UpdateCallback<M>> on_update;

  void remove_on_insert(CallbackId id) {
    if (!on_insert.remove(id)) support::panic("Attempt to remove non-existent insert callback");
  }
  void remove_on_delete(CallbackId id) {
    if (!on_delete.remove(id)) support::panic("Attempt to remove non-existent delete callback");
  }
  void remove_on_update(CallbackId id) {
    if (!on_update.remove(id)) support::panic("Attempt to remove non-existent update callback");
  }
};

// The row callbacks of every table, by table name (a name with static storage, as the bindings pass it).
template <class M>
class DbCallbacks {
 public:
  // The table's callbacks, made empty on first use.
  TableCallbacks<M>& get_table_callbacks(std::string_view table_name) { return table_callbacks_[table_name]; }

  // Each row of the diff is shown to every callback before the next row: inserts, then deletes, then
  // updates. An empty diff calls nothing and makes no entry.
  template <class R>
  void invoke_table_row_callbacks(std::string_view table_name, const TableAppliedDiff<R>& diff,
                                  const typename M::EventContext& context) {
    if (diff.is_empty()) return;
    TableCallbacks<M>& callbacks = get_table_callbacks(table_name);
    for (const WithBtavn<R>* row : diff.inserts)
      callbacks.on_insert.call_all(context, ErasedRef::of(row->row));
    for (const WithBtavn<R>* row : diff.deletes)
      callbacks.on_delete.call_all(context, ErasedRef::of(row->row));
    for (auto [old_row, new_row] : diff.updates()) {
      callbacks.on_update.call_all(context, ErasedRef::of(*old_row), ErasedRef::of(*new_row));
    }
  }

  bool has_table(std::string_view table_name) const { return table_callbacks_.contains(table_name); }

 private:
  std::unordered_map<std::string_view, TableCallbacks<M>> table_callbacks_;
};

// The reducer callbacks, by reducer name (a name with static storage).
template <class M>
class ReducerCallbacks {
 public:
  void register_on_reducer(std::string_view reducer_name, CallbackId id, ReducerCallback<M> callback) {
    callbacks_[reducer_name].insert(id, std::move(callback));
  }

  // An emptied reducer keeps its (empty) entry.
  void remove_on_reducer(std::string_view reducer_name, CallbackId id) {
    auto reducer = callbacks_.find(reducer_name);
    if (reducer == callbacks_.end()) {
      support::panic("Attempt to remove a callback from a reducer which doesn't have any");
    }
    if (!reducer->second.remove(id)) support::panic("Attempt to remove non-existent reducer callback");
  }

  // Calls every callback registered for the reducer of the context's event.
  void invoke_on_reducer(const typename M::ReducerEventContext& context) {
    auto reducer = callbacks_.find(context.event.reducer.reducer_name());
    if (reducer != callbacks_.end()) reducer->second.call_all(context);
  }

 private:
  std::unordered_map<std::string_view, CallbackMap<ReducerCallback<M>>> callbacks_;
};

}  // namespace sdk
