/*
 * Wires table "user" into the client cache with a unique constraint keyed by each row's identity,
 * and turns wire updates into typed updates. Lookups by identity and row counts are answered from
 * the cached table through the table handle.
 */
#include "src/module_bindings/user_table.hpp"

namespace chat_client::module_bindings::user_table {

namespace {
const lib::Identity& identity_of(const User& user) {
  return user.identity;
}
}  // namespace

void register_table(sdk::ClientCache& cache) {
  cache.get_or_make_table<User>(TABLE_NAME)
      .add_unique_constraint<lib::Identity>(IDENTITY_INDEX, &identity_of);
}

std::expected<sdk::TableUpdate<User>, sdk::InternalError> parse_table_update(
    client_api_messages::TableUpdate raw) {
  auto update = sdk::TableUpdate<User>::parse_table_update(std::move(raw));
  if (!update) {
    // A parse failure is wrapped in an InternalError that names the target and source types,
    // keeping the parser's own error as its cause.
    return std::unexpected(sdk::InternalError::failed_parse("TableUpdate<User>", "TableUpdate")
                               .with_cause(std::move(update.error())));
  }
  return update;
}

}  // namespace chat_client::module_bindings::user_table

namespace chat_client::module_bindings {

std::optional<User> UserIdentityUnique::find(const lib::Identity& identity) const {
  return handle_.find_by_unique_index(user_table::IDENTITY_INDEX, identity);
}

std::size_t UserTableHandle::count() const {
  return handle_.with_table_cache([](const sdk::TableCache<User>& table) { return table.entries().size(); });
}

}  // namespace chat_client::module_bindings
