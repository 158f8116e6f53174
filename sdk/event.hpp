#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lib/connection_id.hpp"
#include "lib/identity.hpp"
#include "sdk/error.hpp"
#include "tavr/int256.hpp"
#include "tavr/timestamp.hpp"

namespace sdk {

// How a reducer run ended.
struct Status {
  struct Committed {};
  struct Failed {
    std::string message;
  };
  struct OutOfEnergy {};
  std::variant<Committed, Failed, OutOfEnergy> kind;
};

// One reducer run as the server reported it, with the call decoded by the module.
template <class Reducer>
struct ReducerEvent {
  tavr::Timestamp timestamp;
  Status status;
  lib::Identity caller_identity;
  std::optional<lib::ConnectionId> caller_connection_id;  // absent when the server reports zero
  std::optional<tavr::u128> energy_consumed;
  Reducer reducer;
};

// What caused a change that a row callback sees.
template <class Reducer>
struct Event {
  struct SubscribeApplied {};
  struct UnsubscribeApplied {};
  struct Disconnected {};
  struct SubscribeError {
    Error error;
  };
  struct UnknownTransaction {};
  std::variant<ReducerEvent<Reducer>, SubscribeApplied, UnsubscribeApplied, Disconnected, SubscribeError,
               UnknownTransaction>
      kind;
};

}  // namespace sdk
