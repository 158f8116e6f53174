#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client_api_messages/row_list.hpp"
#include "sdk/table_update.hpp"
#include "support/bytes.hpp"
#include "tavr/btavn.hpp"

// A row with a unique key and a payload, so two rows can share a key yet differ in their bytes.
struct Item {
  std::uint32_t key = 0;
  std::string text;
  friend bool operator==(const Item&, const Item&) = default;
};
TAVR_PRODUCT(Item, key, text)

inline const std::uint32_t& key_of(const Item& item) {
  return item.key;
}

// Rows as the library gets them: every row a slice of one shared buffer, as a received message is.
template <class R>
std::vector<sdk::WithBtavn<R>> with_btavn(const std::vector<R>& rows) {
  auto builder = client_api_messages::BtavnRowListBuilder::with_offsets();
  for (const R& row : rows)
    builder.push(row);
  client_api_messages::BtavnRowList list = std::move(builder).finish();
  std::vector<sdk::WithBtavn<R>> out;
  auto parsed = sdk::parse_from_row_list(out, list);
  if (!parsed) throw std::runtime_error("fixture rows do not decode");
  return out;
}

template <class R>
sdk::TableUpdate<R> table_update(const std::vector<R>& inserts, const std::vector<R>& deletes = {}) {
  return sdk::TableUpdate<R>{with_btavn(inserts), with_btavn(deletes)};
}
