/*
 * Defines the message row. TAVR_PRODUCT registers its sender, sent and text fields, in that order,
 * for the row encoding.
 */
#pragma once

#include <string>

#include "lib/identity.hpp"
#include "tavr/btavn.hpp"
#include "tavr/timestamp.hpp"

namespace chat_client::module_bindings {

// A row of table "message".
struct Message {
  lib::Identity sender;
  tavr::Timestamp sent;
  std::string text;

  friend bool operator==(const Message&, const Message&) = default;
};
TAVR_PRODUCT(Message, sender, sent, text)

}  // namespace chat_client::module_bindings
