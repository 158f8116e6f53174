#pragma once

#include <expected>
#include <string_view>

#include "client_api_messages/server_message.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/error.hpp"
#include "sdk/table_update.hpp"
#include "src/module_bindings/user_type.hpp"

namespace chat_client::module_bindings::user_table {

inline constexpr std::string_view TABLE_NAME = "user";
inline constexpr std::string_view IDENTITY_INDEX = "identity";

// Makes table "user" with its unique index on `identity`.
void register_table(sdk::ClientCache& cache);

// The table's rows out of one wire update.
std::expected<sdk::TableUpdate<User>, sdk::InternalError> parse_table_update(
    client_api_messages::TableUpdate raw);

}  // namespace chat_client::module_bindings::user_table
