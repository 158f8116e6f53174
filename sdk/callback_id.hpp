#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace sdk {

// Names one registered callback. Every id of the process comes from one counter, shared by row and reducer
// callbacks of all connections, so an id never names two callbacks.
struct CallbackId {
  std::uint64_t value = 0;

  // The next id of the process: 0 first, then 1, and so on. Lock-free; any thread may call it.
  static CallbackId get_next() noexcept;

  friend auto operator<=>(CallbackId, CallbackId) = default;
};

}  // namespace sdk

template <>
struct std::hash<sdk::CallbackId> {
  std::size_t operator()(sdk::CallbackId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
