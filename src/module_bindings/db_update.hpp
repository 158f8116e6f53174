#pragma once

#include <expected>

#include "client_api_messages/server_message.hpp"
#include "sdk/callbacks.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/error.hpp"
#include "sdk/table_applied_diff.hpp"
#include "sdk/table_update.hpp"
#include "src/module_bindings/message_type.hpp"
#include "src/module_bindings/remote_module.hpp"
#include "src/module_bindings/user_type.hpp"

namespace chat_client::module_bindings {

// What one applied update changed, table "message" first: its row callbacks run before those of "user".
struct AppliedDiff {
  sdk::TableAppliedDiff<Message> message;
  sdk::TableAppliedDiff<User> user;

  void invoke_row_callbacks(const EventContext& context, sdk::DbCallbacks<RemoteModule>& callbacks) const;
};

// One transaction's rows for each table of the module.
struct DbUpdate {
  sdk::TableUpdate<Message> message;
  sdk::TableUpdate<User> user;

  static std::expected<DbUpdate, sdk::InternalError> try_from(
      const client_api_messages::DatabaseUpdate& update);
  // try_from, with a failure wrapped once more.
  static std::expected<DbUpdate, sdk::InternalError> parse_update(
      const client_api_messages::DatabaseUpdate& update);

  // Applies both tables, or, when the cache refuses one, neither. The diff points into this update.
  std::expected<AppliedDiff, sdk::InternalError> apply_to_client_cache(sdk::ClientCache& cache) const;
};

}  // namespace chat_client::module_bindings
