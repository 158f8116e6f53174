#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "sdk/table_update.hpp"

namespace sdk {

// What applying one TableUpdate changed: rows that became visible, rows that disappeared, and pairs of rows
// that replaced each other. It points into the applied update and must not outlive it. A row is in at most
// one of the four lists, each row once.
template <class R>
struct TableAppliedDiff {
  std::vector<const WithBtavn<R>*> inserts;
  std::vector<const WithBtavn<R>*> deletes;
  std::vector<const R*> update_deletes;
  std::vector<const R*> update_inserts;

  bool is_empty() const noexcept {
    return inserts.empty() && deletes.empty() && update_deletes.empty() && update_inserts.empty();
  }

  // (old, new) pairs by position.
  std::vector<std::pair<const R*, const R*>> updates() const {
    std::vector<std::pair<const R*, const R*>> pairs;
    const std::size_t n = std::min(update_deletes.size(), update_inserts.size());
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      pairs.emplace_back(update_deletes[i], update_inserts[i]);
    return pairs;
  }

  // Turns a deleted and an inserted row with equal primary key into one update (old, new).
  template <class PrimaryKey>
  TableAppliedDiff with_updates_by_pk(PrimaryKey&& primary_key) && {
    // Pairs need both sides.
    if (deletes.empty() || inserts.empty()) return std::move(*this);
    using Key = std::remove_cvref_t<decltype(primary_key(std::declval<const R&>()))>;
    struct Deleted {
      const WithBtavn<R>* row;
      std::size_t index;
    };
    boost::unordered_flat_map<Key, Deleted, std::hash<Key>> deleted_by_key;
    deleted_by_key.reserve(deletes.size());
    for (std::size_t i = 0; i < deletes.size(); ++i) {
      deleted_by_key.emplace(primary_key(deletes[i]->row), Deleted{deletes[i], i});
    }

    std::vector<const R*> new_versions;
    for (const WithBtavn<R>*& inserted : inserts) {
      auto old = deleted_by_key.find(primary_key(inserted->row));
      if (old == deleted_by_key.end()) continue;
      // The key stays in the map: a second insert under it pairs with the same old row, as the first did.
      update_deletes.push_back(&old->second.row->row);
      deletes[old->second.index] = nullptr;
      new_versions.push_back(&inserted->row);
      inserted = nullptr;
    }
    if (!new_versions.empty()) {
      std::erase(inserts, nullptr);
      std::erase(deletes, nullptr);
    }
    update_inserts = std::move(new_versions);
    return std::move(*this);
  }
};

}  // namespace sdk
