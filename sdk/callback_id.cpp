/*
 * Hands out callback ids from one atomic counter for the whole process.
 */
#include "sdk/callback_id.hpp"

#include <atomic>

namespace sdk {

namespace {
std::atomic<std::uint64_t> NEXT{0};
}

CallbackId CallbackId::get_next() noexcept {
  return CallbackId{NEXT.fetch_add(1, std::memory_order_relaxed)};
}

}  // namespace sdk
