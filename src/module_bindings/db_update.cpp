/*
 * Turns one wire database update into typed row changes for each table and applies them to the
 * client cache as a unit. try_from sorts each raw table update by name, and parse_update wraps its
 * failures. apply_to_client_cache applies message before user and undoes message if user fails.
 * invoke_row_callbacks then fires the callbacks in that same order.
 */
#include "src/module_bindings/db_update.hpp"

#include "src/module_bindings/contexts.hpp"
#include "src/module_bindings/message_table.hpp"
#include "src/module_bindings/user_table.hpp"
#include "support/panic.hpp"
#include "support/type_name.hpp"

namespace chat_client::module_bindings {

std::expected<DbUpdate, sdk::InternalError> DbUpdate::try_from(
    const client_api_messages::DatabaseUpdate& update) {
  DbUpdate out;
  // A table absent from the update keeps its default-constructed TableUpdate. A table named twice
  // keeps only the rows seen last.
  for (const client_api_messages::TableUpdate& table : update.tables) {
    if (table.table_name == user_table::TABLE_NAME) {
      auto rows = user_table::parse_table_update(table);
      if (!rows) return std::unexpected(std::move(rows.error()));
      out.user = std::move(*rows);
    } else if (table.table_name == message_table::TABLE_NAME) {
      auto rows = message_table::parse_table_update(table);
      if (!rows) return std::unexpected(std::move(rows.error()));
      out.message = std::move(*rows);
    } else {
      // Any table name other than "user" or "message" fails the whole update.
      return std::unexpected(sdk::InternalError::unknown_name("table", table.table_name, "DatabaseUpdate"));
    }
  }
  return out;
}

std::expected<DbUpdate, sdk::InternalError> DbUpdate::parse_update(
    const client_api_messages::DatabaseUpdate& update) {
  auto parsed = try_from(update);
  if (!parsed) {
    return std::unexpected(sdk::InternalError::failed_parse(support::type_name<DbUpdate>(), "DatabaseUpdate")
                               .with_cause(std::move(parsed.error())));
  }
  return parsed;
}

std::expected<AppliedDiff, sdk::InternalError> DbUpdate::apply_to_client_cache(
    sdk::ClientCache& cache) const {
  auto message_diff = cache.apply_diff_to_table(message_table::TABLE_NAME, message);
  if (!message_diff) return std::unexpected(std::move(message_diff.error()));
  auto user_diff = cache.apply_diff_to_table(user_table::TABLE_NAME, user);
  if (!user_diff) {
    // Take the message rows back out, so the cache holds neither table's half of this update.
    const sdk::TableUpdate<Message> undo = message.inverse();
    if (!cache.apply_diff_to_table(message_table::TABLE_NAME, undo)) {
      // A failed undo would leave the cache holding half an update, so the process panics instead
      // of continuing.
      support::panic("an update that was just applied cannot be undone");
    }
    return std::unexpected(std::move(user_diff.error()));
  }
  return AppliedDiff{std::move(*message_diff),
                     std::move(*user_diff).with_updates_by_pk([](const User& row) -> const lib::Identity& {
                       return row.identity;
                     })};
}

void AppliedDiff::invoke_row_callbacks(const EventContext& context,
                                       sdk::DbCallbacks<RemoteModule>& callbacks) const {
  callbacks.invoke_table_row_callbacks(message_table::TABLE_NAME, message, context);
  callbacks.invoke_table_row_callbacks(user_table::TABLE_NAME, user, context);
}

}  // namespace chat_client::module_bindings
