/*
 * Finds a table by checking every entry for one whose row type and name both match, and returns
 * null when none does.
 */
#include "sdk/client_cache.hpp"

namespace sdk {

TableCacheBase* ClientCache::find(std::type_index row_type, std::string_view table_name) const noexcept {
  for (const Table& table : tables_) {
    if (table.row_type == row_type && table.name == table_name) return table.cache.get();
  }
  return nullptr;
}

}  // namespace sdk
