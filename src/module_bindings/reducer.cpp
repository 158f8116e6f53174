/*
 * Decodes the server's reducer call reports into Reducer variants and maps them back to names.
 * try_from matches the call's name, parses arguments only for the two client reducers, and rejects
 * unknown names.
 */
#include "src/module_bindings/reducer.hpp"

#include "sdk/reducer_args.hpp"
#include "src/module_bindings/client_connected_reducer.hpp"
#include "src/module_bindings/identity_disconnected_reducer.hpp"
#include "src/module_bindings/send_message_reducer.hpp"
#include "src/module_bindings/set_name_reducer.hpp"

namespace chat_client::module_bindings {

std::string_view Reducer::reducer_name() const noexcept {
  // The entries must stay in the variant's alternative order, because kind.index() picks one. For
  // example, index 2 is SendMessage, which gives "send_message".
  constexpr std::string_view NAMES[] = {CLIENT_CONNECTED_REDUCER, IDENTITY_DISCONNECTED_REDUCER,
                                        SEND_MESSAGE_REDUCER, SET_NAME_REDUCER};
  return NAMES[kind.index()];
}

std::expected<Reducer, sdk::InternalError> Reducer::try_from(
    const client_api_messages::ReducerCallInfo& call) {
  const std::string_view name = call.reducer_name;
  if (name == SET_NAME_REDUCER) {
    // Malformed argument bytes fail the whole decode with the library's parse error.
    auto args = sdk::parse_reducer_args<SetNameArgs>(SET_NAME_REDUCER, call.args.span());
    if (!args) return std::unexpected(std::move(args.error()));
    return Reducer{SetName{std::move(args->name)}};
  }
  if (name == SEND_MESSAGE_REDUCER) {
    auto args = sdk::parse_reducer_args<SendMessageArgs>(SEND_MESSAGE_REDUCER, call.args.span());
    if (!args) return std::unexpected(std::move(args.error()));
    return Reducer{SendMessage{std::move(args->text)}};
  }
  // The server's own reducers: their arguments are not looked at.
  if (name == CLIENT_CONNECTED_REDUCER) return Reducer{ClientConnected{}};
  if (name == IDENTITY_DISCONNECTED_REDUCER) return Reducer{IdentityDisconnected{}};
  // An unknown name returns an error rather than a default variant.
  return std::unexpected(sdk::InternalError::unknown_name("reducer", name, "ReducerCallInfo"));
}

}  // namespace chat_client::module_bindings
