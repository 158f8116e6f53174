#pragma once

#include <string_view>

#include "tavr/btavn.hpp"

namespace chat_client::module_bindings {

inline constexpr std::string_view CLIENT_CONNECTED_REDUCER = "client_connected";

// The argument record of reducer "client_connected", which the server runs itself: no fields, no bytes.
struct ClientConnectedArgs {
  friend bool operator==(const ClientConnectedArgs&, const ClientConnectedArgs&) = default;
};
TAVR_PRODUCT(ClientConnectedArgs)

}  // namespace chat_client::module_bindings
