#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/error.hpp"

// The smallest module the library's templates accept: contexts that only say which event they carry.
struct FakeModule {
  struct Reducer {
    std::string name;
    std::string_view reducer_name() const { return name; }
  };
  struct EventContext {
    std::string event;
  };
  struct ReducerEvent {
    Reducer reducer;
  };
  struct ReducerEventContext {
    ReducerEvent event;
  };
  struct SubscriptionEventContext {
    std::string label;
  };
  struct ErrorContext {
    std::optional<sdk::Error> event;
  };
};
