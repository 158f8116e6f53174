#pragma once

#include <string>
#include <string_view>

#include "tavr/btavn.hpp"

namespace chat_client::module_bindings {

inline constexpr std::string_view SET_NAME_REDUCER = "set_name";

// The argument record of reducer "set_name".
struct SetNameArgs {
  std::string name;

  friend bool operator==(const SetNameArgs&, const SetNameArgs&) = default;
};
TAVR_PRODUCT(SetNameArgs, name)

}  // namespace chat_client::module_bindings
