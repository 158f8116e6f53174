#pragma once

#include <cstdint>

namespace sdk {

// Request ids and query ids of the process, each from its own counter that starts at 1 and wraps at 2^32.
std::uint32_t next_request_id() noexcept;
std::uint32_t next_subscription_id() noexcept;

}  // namespace sdk
