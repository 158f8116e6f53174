#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sdk/callback_id.hpp"
#include "sdk/channel.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/erased_ref.hpp"
#include "sdk/pending_mutation.hpp"
#include "support/mutex.hpp"
#include "support/panic.hpp"
#include "support/unique_function.hpp"

namespace sdk {

// A typed handle on one cached table: reads go to the cache under its lock, callback registrations are
// queued for the processing thread. Cheap to copy and usable from any thread.
template <class M, class R>
class TableHandle {
 public:
  using EventContext = typename M::EventContext;
  using RowFn = support::UniqueFunction<void(const EventContext&, const R&)>;
  using UpdateFn = support::UniqueFunction<void(const EventContext&, const R&, const R&)>;

  TableHandle(std::shared_ptr<support::Mutex<ClientCache>> client_cache, std::string_view table_name,
              Sender<PendingMutation<M>> mutation_sender)
      : client_cache_(std::move(client_cache)),
        table_name_(table_name),
        mutation_sender_(std::move(mutation_sender)) {}

  std::string_view table_name() const noexcept { return table_name_; }

  // Each returns the new callback's id at once; the callback takes effect when the processing thread
  // reaches the registration.
  CallbackId on_insert(RowFn callback) {
    CallbackId id = CallbackId::get_next();
    queue(typename PendingMutation<M>::AddInsertCallback{table_name_, id, erase_row(std::move(callback))});
    return id;
  }
  CallbackId on_delete(RowFn callback) {
    CallbackId id = CallbackId::get_next();
    queue(typename PendingMutation<M>::AddDeleteCallback{table_name_, id, erase_row(std::move(callback))});
    return id;
  }
  CallbackId on_update(UpdateFn callback) {
    CallbackId id = CallbackId::get_next();
    UpdateCallback<M> erased = [callback = std::move(callback)](const EventContext& context,
                                                                ErasedRef old_row,
                                                                ErasedRef new_row) mutable {
      callback(context, old_row.get<R>(WRONG_ROW_TYPE), new_row.get<R>(WRONG_ROW_TYPE));
    };
    queue(typename PendingMutation<M>::AddUpdateCallback{table_name_, id, std::move(erased)});
    return id;
  }

  void remove_on_insert(CallbackId id) {
    queue(typename PendingMutation<M>::RemoveInsertCallback{table_name_, id});
  }
  void remove_on_delete(CallbackId id) {
    queue(typename PendingMutation<M>::RemoveDeleteCallback{table_name_, id});
  }
  void remove_on_update(CallbackId id) {
    queue(typename PendingMutation<M>::RemoveUpdateCallback{table_name_, id});
  }

  // Calls f with this table's cache while holding the cache lock, and returns what f returns. A missing
  // table stops the caller after the lock is released: a lookup must not poison the cache for everyone.
  template <class F>
  std::invoke_result_t<F&, const TableCache<R>&> with_table_cache(F&& f) const {
    {
      auto cache = client_cache_->lock();
      if (const TableCache<R>* table = cache->find_table<R>(table_name_)) return std::invoke(f, *table);
    }
    support::panic("No such table: " + std::string(table_name_));
  }

  // A copy of the row whose column under the unique index `index_name` equals `key`, or nothing.
  template <class C>
  std::optional<R> find_by_unique_index(std::string_view index_name, const C& key) const {
    bool no_index = false;
    auto found = with_table_cache([&](const TableCache<R>& table) -> std::optional<R> {
      const UniqueIndexDyn<R>* index = table.unique_index(index_name);
      if (!index) {
        no_index = true;
        return std::nullopt;
      }
      const R* row = index->find_row(ErasedRef::of(key));
      return row ? std::optional<R>(*row) : std::nullopt;
    });
    if (no_index) support::panic("No such unique index: " + std::string(index_name));
    return found;
  }

 private:
  static constexpr const char* WRONG_ROW_TYPE = "row callback called with a row of another table's type";

  static RowCallback<M> erase_row(RowFn callback) {
    return [callback = std::move(callback)](const EventContext& context, ErasedRef row) mutable {
      callback(context, row.get<R>(WRONG_ROW_TYPE));
    };
  }

  void queue(PendingMutation<M> mutation) {
    if (!mutation_sender_.send(std::move(mutation))) {
      support::panic("the connection's pending-mutation channel is closed");
    }
  }

  std::shared_ptr<support::Mutex<ClientCache>> client_cache_;
  std::string_view table_name_;
  Sender<PendingMutation<M>> mutation_sender_;
};

}  // namespace sdk
