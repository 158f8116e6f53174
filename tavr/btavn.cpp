/*
 * Builds the errors the binary encoding reports: a length too long, a bool byte above 1, and
 * invalid UTF-8.
 */
#include "tavr/btavn.hpp"

namespace tavr::btavn::detail {

BtavnError len_too_long() {
  return BtavnError::from_message("len too long");
}
DecodeError invalid_bool(std::uint8_t byte) noexcept {
  return {DecodeError::InvalidBool{byte}};
}
DecodeError invalid_utf8() noexcept {
  return {DecodeError::InvalidUtf8{}};
}

}  // namespace tavr::btavn::detail
