/*
 * Registers table "message" in the client cache, parses its part of a wire update, and counts its
 * cached rows.
 */
#include "src/module_bindings/message_table.hpp"

namespace chat_client::module_bindings::message_table {

void register_table(sdk::ClientCache& cache) {
  cache.get_or_make_table<Message>(TABLE_NAME);
}

std::expected<sdk::TableUpdate<Message>, sdk::InternalError> parse_table_update(
    client_api_messages::TableUpdate raw) {
  auto update = sdk::TableUpdate<Message>::parse_table_update(std::move(raw));
  if (!update) {
    // A parse failure becomes a failed_parse error naming the target type, with the library's
    // error kept as its cause.
    return std::unexpected(sdk::InternalError::failed_parse("TableUpdate<Message>", "TableUpdate")
                               .with_cause(std::move(update.error())));
  }
  return update;
}

}  // namespace chat_client::module_bindings::message_table

namespace chat_client::module_bindings {

std::size_t MessageTableHandle::count() const {
  return handle_.with_table_cache(
      [](const sdk::TableCache<Message>& table) { return table.entries().size(); });
}

}  // namespace chat_client::module_bindings
