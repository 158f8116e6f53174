#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "sdk/error.hpp"
#include "sdk/table_applied_diff.hpp"
#include "sdk/table_update.hpp"
#include "sdk/unique_index.hpp"
#include "support/bytes.hpp"
#include "support/panic.hpp"

namespace sdk {

// One cached row and the number of deliveries of it still in force (at least 1).
template <class R>
struct RowEntry {
  R row;
  std::uint32_t ref_count = 0;
  // The apply that created the entry; tells a row that arrived and left within one update.
  std::uint32_t born = 0;
};

// What ClientCache holds for any row type.
class TableCacheBase {
 public:
  virtual ~TableCacheBase() = default;
};

// The text of the broken invariant that a delete of an uncached row is.
inline constexpr std::string_view DELETE_OF_UNCACHED_ROW =
    "a delete update should correspond to an existing row in the table cache";

// The cached rows of one table, keyed by their encoding, and the table's unique indices.
template <class R>
class TableCache final : public TableCacheBase {
 public:
  using Entries = boost::unordered_flat_map<support::Bytes, RowEntry<R>, std::hash<support::Bytes>>;

  const Entries& entries() const noexcept { return entries_; }

  // Adds an empty unique index on the column `get_unique_field` picks. Only while the table has no rows.
  template <class C>
  void add_unique_constraint(std::string_view index_name, const C& (*get_unique_field)(const R&)) {
    if (!entries_.empty()) {
      support::panic(
          "Cannot add a unique constraint to a populated table; constraints should only be added during "
          "initialization, before subscribing to any rows.");
    }
    auto index = std::make_unique<UniqueIndexImpl<R, C>>(get_unique_field);
    for (auto& [name, existing] : unique_indices_) {
      if (name == index_name) {
        existing = std::move(index);
        support::panic("Duplicate unique constraint name " + std::string(index_name));
      }
    }
    unique_indices_.emplace_back(std::string(index_name), std::move(index));
  }

  // The index of that name, or null.
  const UniqueIndexDyn<R>* unique_index(std::string_view index_name) const noexcept {
    for (const auto& [name, index] : unique_indices_) {
      if (name == index_name) return index.get();
    }
    return nullptr;
  }

  // Counts the update's rows in and out and reports the rows whose first reference arrived or whose last one
  // went. A delete of a row that is not cached, or a row whose unique column value another cached row holds,
  // can only come from a server that breaks the protocol: such an update changes nothing and is an error.
  std::expected<TableAppliedDiff<R>, InternalError> apply(const TableUpdate<R>& update);
  std::expected<TableAppliedDiff<R>, InternalError> apply(TableUpdate<R>&&) = delete;

 private:
  void undo_inserts(const TableUpdate<R>& update, std::size_t count);
  void undo_deletes(const TableUpdate<R>& update, std::size_t count);

  Entries entries_;
  std::vector<std::pair<std::string, std::unique_ptr<UniqueIndexDyn<R>>>> unique_indices_;
  std::uint32_t applies_ = 0;
};

template <class R>
std::expected<TableAppliedDiff<R>, InternalError> TableCache<R>::apply(const TableUpdate<R>& update) {
  TableAppliedDiff<R> diff;
  const std::uint32_t now = ++applies_;

  // Inserts first, all of them. Entries are only counted here; rows leave the map once the whole update
  // has been checked.
  // Grow once for a large update; reserve() would also shrink a table that has room to spare.
  const std::size_t most = entries_.size() + update.inserts.size();
  if (most > entries_.max_load()) entries_.reserve(most);
  for (const WithBtavn<R>& inserted : update.inserts) {
    auto [entry, fresh] = entries_.try_emplace(inserted.btavn, inserted.row, 0u, now);
    if (fresh) diff.inserts.push_back(&inserted);
    ++entry->second.ref_count;
  }

  std::vector<typename Entries::iterator> gone;
  bool fresh_gone = false;
  for (std::size_t i = 0; i < update.deletes.size(); ++i) {
    const WithBtavn<R>& deleted = update.deletes[i];
    auto entry = entries_.find(deleted.btavn);
    if (entry == entries_.end() || entry->second.ref_count == 0) {
      undo_deletes(update, i);
      undo_inserts(update, update.inserts.size());
      return std::unexpected(InternalError(std::string(DELETE_OF_UNCACHED_ROW)));
    }
    if (--entry->second.ref_count == 0) {
      gone.push_back(entry);
      diff.deletes.push_back(&deleted);
      fresh_gone |= entry->second.born == now;
    }
  }
  // A row that arrived and left within this update is reported only as deleted.
  if (fresh_gone) {
    boost::unordered_flat_set<support::Bytes, std::hash<support::Bytes>> left;
    for (auto entry : gone) {
      if (entry->second.born == now) left.insert(entry->first);
    }
    std::erase_if(diff.inserts, [&](const WithBtavn<R>* row) { return left.contains(row->btavn); });
  }

  if (!unique_indices_.empty() && (!diff.inserts.empty() || !diff.deletes.empty())) {
    // A row that arrived and left within this update never reached the indices.
    std::vector<const R*> removed, added;
    removed.reserve(diff.deletes.size());
    added.reserve(diff.inserts.size());
    for (std::size_t i = 0; i < gone.size(); ++i) {
      if (gone[i]->second.born != now) removed.push_back(&diff.deletes[i]->row);
    }
    for (const WithBtavn<R>* row : diff.inserts)
      added.push_back(&row->row);
    for (std::size_t i = 0; i < unique_indices_.size(); ++i) {
      auto replaced = unique_indices_[i].second->replace_rows(removed, added);
      if (replaced) continue;
      for (std::size_t j = 0; j < i; ++j) {
        auto restored = unique_indices_[j].second->replace_rows(added, removed);
        if (!restored) support::panic("a unique index could not be restored: " + to_string(restored.error()));
      }
      undo_deletes(update, update.deletes.size());
      undo_inserts(update, update.inserts.size());
      return std::unexpected(std::move(replaced.error()));
    }
  }

  for (auto entry : gone)
    entries_.erase(entry);
  return diff;
}

template <class R>
void TableCache<R>::undo_inserts(const TableUpdate<R>& update, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto entry = entries_.find(update.inserts[i].btavn);
    if (--entry->second.ref_count == 0) entries_.erase(entry);
  }
}

template <class R>
void TableCache<R>::undo_deletes(const TableUpdate<R>& update, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    ++entries_.find(update.deletes[i].btavn)->second.ref_count;
}

}  // namespace sdk
