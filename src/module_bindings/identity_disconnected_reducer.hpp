#pragma once

#include "tavr/btavn.hpp"

namespace chat_client::module_bindings {

// The argument record of reducer "identity_disconnected", which the server runs itself: no fields, no bytes.
struct IdentityDisconnectedArgs {
  friend bool operator==(const IdentityDisconnectedArgs&, const IdentityDisconnectedArgs&) = default;
};
TAVR_PRODUCT(IdentityDisconnectedArgs)

}  // namespace chat_client::module_bindings
