#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/module_bindings/user_type.hpp"

// The lines the chat prints, styled byte for byte.
namespace chat_client {

// A user's name, or the first 8 hex digits of their identity while they have none.
std::string user_name_or_identity(const module_bindings::User& user);

// "+ User <name> connected." with a green "+".
std::string user_connected_line(const module_bindings::User& user);
// "- User <name> disconnected." with a red "-".
std::string user_disconnected_line(const module_bindings::User& user);
// "User <old> renamed to <new>.", or nothing when the name did not change.
std::optional<std::string> user_renamed_line(const module_bindings::User& old_user,
                                             const module_bindings::User& new_user);
// "<sender>: <text>".
std::string chat_message_line(std::string_view sender_name, std::string_view text);
// The red "Failed to change name to '<name>': <reason>" line.
std::string name_rejected_line(std::string_view name, std::string_view reason);
// The red "Failed to send message '<text>': <reason>" line.
std::string message_rejected_line(std::string_view text, std::string_view reason);

}  // namespace chat_client
