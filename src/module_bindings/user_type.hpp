#pragma once

#include <optional>
#include <string>

#include "lib/identity.hpp"
#include "tavr/btavn.hpp"

namespace chat_client::module_bindings {

// A row of table "user": one per identity that ever connected, with the name it chose, if any.
struct User {
  lib::Identity identity;
  std::optional<std::string> name;

  friend bool operator==(const User&, const User&) = default;
};
TAVR_PRODUCT(User, identity, name)

}  // namespace chat_client::module_bindings
