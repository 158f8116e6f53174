/*
 * Names the reducer "send_message" and defines its argument record, one text field with memberwise
 * equality, declared through TAVR_PRODUCT by that field.
 */
#pragma once

#include <string>
#include <string_view>

#include "tavr/btavn.hpp"

namespace chat_client::module_bindings {

inline constexpr std::string_view SEND_MESSAGE_REDUCER = "send_message";

// The argument record of reducer "send_message".
struct SendMessageArgs {
  std::string text;

  friend bool operator==(const SendMessageArgs&, const SendMessageArgs&) = default;
};
TAVR_PRODUCT(SendMessageArgs, text)

}  // namespace chat_client::module_bindings
