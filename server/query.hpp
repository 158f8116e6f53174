#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/chat_module.hpp"

namespace chat_server {

// The queries the chat module answers: "SELECT * FROM user" and "SELECT * FROM message". Keywords are
// case-insensitive; extra spaces and one final ";" are accepted. Anything else fails with a text saying why.
std::expected<Table, std::string> parse_query(std::string_view sql);

}  // namespace chat_server
