#include "sdk/process_ids.hpp"

#include <atomic>

namespace sdk {

namespace {
std::atomic<std::uint32_t> NEXT_REQUEST_ID{1};
std::atomic<std::uint32_t> NEXT_SUBSCRIPTION_ID{1};
}  // namespace

std::uint32_t next_request_id() noexcept {
  return NEXT_REQUEST_ID.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t next_subscription_id() noexcept {
  return NEXT_SUBSCRIPTION_ID.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace sdk
