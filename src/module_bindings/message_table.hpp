#pragma once

#include <expected>
#include <string_view>

#include "client_api_messages/server_message.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/error.hpp"
#include "sdk/table_handle.hpp"
#include "sdk/table_update.hpp"
#include "src/module_bindings/message_type.hpp"
#include "src/module_bindings/remote_module.hpp"
#include "support/unique_function.hpp"

namespace chat_client::module_bindings::message_table {

inline constexpr std::string_view TABLE_NAME = "message";

// Makes table "message"; it has no unique index.
void register_table(sdk::ClientCache& cache);

// The table's rows out of one wire update.
std::expected<sdk::TableUpdate<Message>, sdk::InternalError> parse_table_update(
    client_api_messages::TableUpdate raw);

}  // namespace chat_client::module_bindings::message_table

namespace chat_client::module_bindings {

// Table "message": callbacks on its rows.
class MessageTableHandle {
 public:
  using RowCallback = support::UniqueFunction<void(const EventContext&, const Message&)>;

  explicit MessageTableHandle(sdk::TableHandle<RemoteModule, Message> handle) : handle_(std::move(handle)) {}

  sdk::CallbackId on_insert(RowCallback callback) { return handle_.on_insert(std::move(callback)); }
  sdk::CallbackId on_delete(RowCallback callback) { return handle_.on_delete(std::move(callback)); }
  void remove_on_insert(sdk::CallbackId id) { handle_.remove_on_insert(id); }
  void remove_on_delete(sdk::CallbackId id) { handle_.remove_on_delete(id); }

  // The number of cached messages.
  std::size_t count() const;

 private:
  sdk::TableHandle<RemoteModule, Message> handle_;
};

}  // namespace chat_client::module_bindings
