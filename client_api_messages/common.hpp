#pragma once

#include <cstdint>
#include <string>

#include "tavr/describe.hpp"
#include "tavr/int256.hpp"

namespace client_api_messages {

// A table identifier: a plain u32 on the wire.
using TableId = std::uint32_t;

// Names a subscription; the server echoes it in its answers.
struct QueryId {
  std::uint32_t id = 0;
  friend bool operator==(const QueryId&, const QueryId&) = default;
  friend auto operator<=>(const QueryId&, const QueryId&) = default;
};
TAVR_PRODUCT(QueryId, id)

// What a reducer run cost.
struct EnergyQuanta {
  tavr::u128 quanta = 0;
  friend bool operator==(const EnergyQuanta&, const EnergyQuanta&) = default;
};
TAVR_PRODUCT(EnergyQuanta, quanta)

// "{quanta}eV".
std::string debug(const EnergyQuanta& e);

// The flags byte of a reducer call. Reducers without an entry in the connection's flag map send the default.
enum class CallReducerFlags : std::uint8_t { Default, NoSuccessNotify };
TAVR_ENUM(CallReducerFlags, Default, NoSuccessNotify)

}  // namespace client_api_messages
