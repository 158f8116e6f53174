#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "sdk/error.hpp"
#include "sdk/table_applied_diff.hpp"
#include "sdk/table_cache.hpp"
#include "sdk/table_update.hpp"

namespace sdk {

// The local replica of every subscribed row: one TableCache per table, found by row type and table name.
class ClientCache {
 public:
  // The table, created empty on first use.
  template <class R>
  TableCache<R>& get_or_make_table(std::string_view table_name) {
    if (auto* table = find_table<R>(table_name)) return *table;
    auto table = std::make_unique<TableCache<R>>();
    auto& made = *table;
    tables_.push_back(Table{typeid(R), std::string(table_name), std::move(table)});
    return made;
  }

  // The table, or null when it was never made.
  template <class R>
  TableCache<R>* find_table(std::string_view table_name) const noexcept {
    TableCacheBase* table = find(typeid(R), table_name);
    return table ? static_cast<TableCache<R>*>(table) : nullptr;
  }

  // Applies the update to its table (see TableCache::apply). An empty update reports nothing and makes no
  // table. The diff points into `update`, which must outlive it.
  template <class R>
  std::expected<TableAppliedDiff<R>, InternalError> apply_diff_to_table(std::string_view table_name,
                                                                        const TableUpdate<R>& update) {
    if (update.is_empty()) return TableAppliedDiff<R>{};
    return get_or_make_table<R>(table_name).apply(update);
  }
  template <class R>
  std::expected<TableAppliedDiff<R>, InternalError> apply_diff_to_table(std::string_view,
                                                                        TableUpdate<R>&&) = delete;

  std::size_t table_count() const noexcept { return tables_.size(); }

 private:
  struct Table {
    std::type_index row_type;
    std::string name;
    std::unique_ptr<TableCacheBase> cache;
  };

  TableCacheBase* find(std::type_index row_type, std::string_view table_name) const noexcept;

  // A module has a handful of tables: a scan beats hashing here.
  std::vector<Table> tables_;
};

}  // namespace sdk
