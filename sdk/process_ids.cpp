/*
 * Keeps the process-wide ids. Two relaxed atomic counters hand out request and subscription ids. A
 * mutex guards the connection id, which is set once: either set_connection_id supplies it or the
 * first get_connection_id draws it from OpenSSL's random generator, and after that it never
 * changes.
 */
#include "sdk/process_ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "support/panic.hpp"

namespace sdk {

namespace {
std::atomic<std::uint32_t> NEXT_REQUEST_ID{1};
std::atomic<std::uint32_t> NEXT_SUBSCRIPTION_ID{1};

std::mutex CONNECTION_ID_MUTEX;
std::optional<lib::ConnectionId> CONNECTION_ID;

lib::ConnectionId random_connection_id() {
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes returns 1 on success; without secure bytes there is no id to use, so the process
  // panics.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    support::panic("no secure random bytes for the connection id");
  }
  tavr::u128 value = 0;
  // Walks from bytes[15] down, so bytes[15] ends up most significant: bytes {0x01, 0, …, 0} give
  // the value 1.
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];  // little-endian
  return lib::ConnectionId::from_u128(value);
}
}  // namespace

std::uint32_t next_request_id() noexcept {
  // Relaxed order suffices because only the uniqueness of each value matters, not its order
  // against other memory.
  return NEXT_REQUEST_ID.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t next_subscription_id() noexcept {
  return NEXT_SUBSCRIPTION_ID.fetch_add(1, std::memory_order_relaxed);
}

lib::ConnectionId get_connection_id() {
  std::lock_guard lock(CONNECTION_ID_MUTEX);
  if (!CONNECTION_ID) CONNECTION_ID = random_connection_id();
  return *CONNECTION_ID;
}

std::expected<void, Error> set_connection_id(lib::ConnectionId id) {
  std::lock_guard lock(CONNECTION_ID_MUTEX);
  if (!CONNECTION_ID) {
    CONNECTION_ID = id;
    return {};
  }
  // Setting the same value again succeeds, so repeated setup with one id is harmless.
  if (*CONNECTION_ID == id) return {};
  return std::unexpected(
      InternalError("Call to set_connection_id after CONNECTION_ID was initialized to a different value "));
}

}  // namespace sdk
