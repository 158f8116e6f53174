/*
 * One server message after parse_server_message has put it in the module's types; `kind` holds
 * exactly one case, and process_message dispatches on it.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lib/connection_id.hpp"
#include "lib/identity.hpp"
#include "sdk/error.hpp"
#include "sdk/event.hpp"

namespace sdk {

// A server message converted into the module's types, ready for the processing thread.
template <class M>
struct ParsedMessage {
  using DbUpdate = typename M::DbUpdate;

  // sub_id is the request id of the legacy subscription this answers.
  struct InitialSubscription {
    DbUpdate db_update;
    std::uint32_t sub_id = 0;
  };
  struct TransactionUpdate {
    Event<typename M::Reducer> event;
    // Empty unless the reducer run committed.
    std::optional<DbUpdate> db_update;
  };
  struct IdentityToken {
    lib::Identity identity;
    std::string token;
    lib::ConnectionId connection_id;
  };
  struct SubscribeApplied {
    DbUpdate db_update;
    std::uint32_t query_id = 0;
  };
  struct UnsubscribeApplied {
    DbUpdate db_update;
    std::uint32_t query_id = 0;
  };
  struct SubscriptionError {
    // Absent when the error belongs to no query, which ends the whole connection.
    std::optional<std::uint32_t> query_id;
    std::string error;
  };
  // Parse failures and messages this client never asks for; processing it ends the connection.
  struct Error {
    sdk::Error error;
  };

  std::variant<InitialSubscription, TransactionUpdate, IdentityToken, SubscribeApplied, UnsubscribeApplied,
               SubscriptionError, Error>
      kind;
};

}  // namespace sdk
