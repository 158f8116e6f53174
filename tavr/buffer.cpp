/*
 * Keeps the buffer failure paths out of line: the panic on a write overrun and the BufferLength
 * error.
 */
#include "tavr/buffer.hpp"

#include "support/panic.hpp"

namespace tavr::detail {

void panic_buffer_space() {
  support::panic("not enough buffer space");
}

DecodeError buffer_length_error(const char* for_type, std::size_t expected, std::size_t given) noexcept {
  return {DecodeError::BufferLength{for_type, expected, given}};
}

}  // namespace tavr::detail
