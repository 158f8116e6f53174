#pragma once

#include <cstdint>
#include <expected>

#include "lib/connection_id.hpp"
#include "sdk/error.hpp"

namespace sdk {

// Request ids and query ids of the process, each from its own counter that starts at 1 and wraps at 2^32.
std::uint32_t next_request_id() noexcept;
std::uint32_t next_subscription_id() noexcept;

// The connection id this process announces to every server: 16 random bytes, fixed by the first call.
lib::ConnectionId get_connection_id();
// Fixes the id before the first connection; fails when it was already fixed to another value.
std::expected<void, Error> set_connection_id(lib::ConnectionId id);

}  // namespace sdk
