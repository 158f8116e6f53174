#pragma once

#include <expected>
#include <vector>

#include "client_api_messages/query_update.hpp"
#include "client_api_messages/row_list.hpp"
#include "client_api_messages/server_message.hpp"
#include "sdk/error.hpp"
#include "support/bytes.hpp"
#include "support/type_name.hpp"
#include "tavr/btavn.hpp"

namespace sdk {

// A decoded row with its encoding: a slice of the received message, which is the row's identity in the cache.
template <class R>
struct WithBtavn {
  support::Bytes btavn;
  R row;
};

// One table's parsed inserts and deletes, each in arrival order.
template <class R>
struct TableUpdate {
  std::vector<WithBtavn<R>> inserts;
  std::vector<WithBtavn<R>> deletes;

  bool is_empty() const noexcept { return inserts.empty() && deletes.empty(); }

  // The update that undoes this one once it has been applied: its deletes inserted, its inserts deleted.
  TableUpdate inverse() const { return TableUpdate{deletes, inserts}; }

  // The rows of every query update of `raw`, opened and decoded; the first failure ends the conversion.
  static std::expected<TableUpdate, InternalError> parse_table_update(client_api_messages::TableUpdate raw);
};

// Appends the decoded rows of `rows` to `out`. Bytes behind a row's last field are ignored but stay part of
// its encoding.
template <class R>
std::expected<void, InternalError> parse_from_row_list(std::vector<WithBtavn<R>>& out,
                                                       const client_api_messages::BtavnRowList& rows) {
  out.reserve(out.size() + rows.len());
  for (support::Bytes bytes : rows) {
    auto row = tavr::btavn::from_bytes<R>(bytes.span());
    if (!row) {
      return std::unexpected(InternalError::failed_parse(support::type_name<R>(), "row data")
                                 .with_cause(std::move(row.error())));
    }
    out.push_back(WithBtavn<R>{std::move(bytes), std::move(*row)});
  }
  return {};
}

template <class R>
std::expected<TableUpdate<R>, InternalError> TableUpdate<R>::parse_table_update(
    client_api_messages::TableUpdate raw) {
  TableUpdate update;
  for (client_api_messages::CompressableQueryUpdate& compressed : raw.updates) {
    auto query = std::move(compressed).maybe_decompress();
    if (!query) {
      return std::unexpected(InternalError::failed_parse("QueryUpdate", "CompressableQueryUpdate")
                                 .with_cause(std::move(query.error())));
    }
    if (auto r = parse_from_row_list(update.deletes, query->deletes); !r) return std::unexpected(r.error());
    if (auto r = parse_from_row_list(update.inserts, query->inserts); !r) return std::unexpected(r.error());
  }
  return update;
}

}  // namespace sdk
