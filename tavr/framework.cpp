/*
 * Defines out-of-line framework pieces: the panic raised when encoding a null boxed or shared
 * value, and TextError's two structured errors, which reduce to the shared message texts.
 */
#include "support/panic.hpp"
#include "tavr/de.hpp"
#include "tavr/error_texts.hpp"
#include "tavr/ser.hpp"

namespace tavr {

namespace detail {
void panic_null_pointer() {
  support::panic("cannot encode a null boxed or shared value");
}
}  // namespace detail

namespace de {
TextError TextError::invalid_product_length(std::size_t length, const char* product_name,
                                            std::size_t field_count) {
  return {invalid_product_length_text(length, product_name, field_count)};
}
TextError TextError::unknown_variant_tag(std::uint8_t tag, const char* sum_name) {
  return {unknown_tag_text(tag, sum_name)};
}
}  // namespace de

}  // namespace tavr
