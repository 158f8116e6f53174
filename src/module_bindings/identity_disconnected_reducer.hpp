#pragma once

#include <string_view>

#include "tavr/btavn.hpp"

namespace chat_client::module_bindings {

inline constexpr std::string_view IDENTITY_DISCONNECTED_REDUCER = "identity_disconnected";

// The argument record of reducer "identity_disconnected", which the server runs itself: no fields, no bytes.
struct IdentityDisconnectedArgs {
  friend bool operator==(const IdentityDisconnectedArgs&, const IdentityDisconnectedArgs&) = default;
};
TAVR_PRODUCT(IdentityDisconnectedArgs)

}  // namespace chat_client::module_bindings
