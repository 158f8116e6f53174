/*
 * Raises the Panic that locking a poisoned Mutex or RwLock triggers.
 */
#include "support/mutex.hpp"

#include "support/panic.hpp"

namespace support::detail {

void panic_poisoned() {
  panic("lock poisoned: an earlier holder failed while holding it");
}

}  // namespace support::detail
