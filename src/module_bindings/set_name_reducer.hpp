#pragma once

#include <string>

#include "tavr/btavn.hpp"

namespace chat_client::module_bindings {

// The argument record of reducer "set_name".
struct SetNameArgs {
  std::string name;

  friend bool operator==(const SetNameArgs&, const SetNameArgs&) = default;
};
TAVR_PRODUCT(SetNameArgs, name)

}  // namespace chat_client::module_bindings
