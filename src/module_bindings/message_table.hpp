#pragma once

#include <expected>
#include <string_view>

#include "client_api_messages/server_message.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/error.hpp"
#include "sdk/table_update.hpp"
#include "src/module_bindings/message_type.hpp"

namespace chat_client::module_bindings::message_table {

inline constexpr std::string_view TABLE_NAME = "message";

// Makes table "message"; it has no unique index.
void register_table(sdk::ClientCache& cache);

// The table's rows out of one wire update.
std::expected<sdk::TableUpdate<Message>, sdk::InternalError> parse_table_update(
    client_api_messages::TableUpdate raw);

}  // namespace chat_client::module_bindings::message_table
