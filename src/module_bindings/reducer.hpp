#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "client_api_messages/server_message.hpp"
#include "sdk/error.hpp"

namespace chat_client::module_bindings {

// A reducer call as the server reported it, decoded.
struct Reducer {
  struct ClientConnected {};
  struct IdentityDisconnected {};
  struct SendMessage {
    std::string text;
  };
  struct SetName {
    std::string name;
  };
  std::variant<ClientConnected, IdentityDisconnected, SendMessage, SetName> kind;

  // "client_connected", "identity_disconnected", "send_message" or "set_name".
  std::string_view reducer_name() const noexcept;

  static std::expected<Reducer, sdk::InternalError> try_from(
      const client_api_messages::ReducerCallInfo& call);
};

}  // namespace chat_client::module_bindings
