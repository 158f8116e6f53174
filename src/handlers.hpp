#pragma once

#include <optional>
#include <string>

#include "sdk/error.hpp"
#include "src/module_bindings/contexts.hpp"

// The callbacks the chat registers. They run on the connection's processing thread and print through the
// line editor; the two connection handlers end the process.
namespace chat_client {

void on_connect_error(const module_bindings::ErrorContext& ctx, const sdk::Error& error);
void on_disconnected(const module_bindings::ErrorContext& ctx, const std::optional<sdk::Error>& error);
void on_user_inserted(const module_bindings::EventContext& ctx, const module_bindings::User& user);
void on_user_updated(const module_bindings::EventContext& ctx, const module_bindings::User& old_user,
                     const module_bindings::User& new_user);
void on_user_deleted(const module_bindings::EventContext& ctx, const module_bindings::User& user);
void on_message_inserted(const module_bindings::EventContext& ctx, const module_bindings::Message& message);
void on_name_set(const module_bindings::ReducerEventContext& ctx, const std::string& name);
void on_message_sent(const module_bindings::ReducerEventContext& ctx, const std::string& text);

}  // namespace chat_client
