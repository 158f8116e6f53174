/*
 * Formats the two messages shared by decoder error types, with a placeholder when the product or
 * sum name is null; tags print in hex, for example 0x2a.
 */
#include "tavr/error_texts.hpp"

#include <fmt/format.h>

namespace tavr {

std::string invalid_product_length_text(std::size_t length, const char* product_name,
                                        std::size_t field_count) {
  return fmt::format("invalid length {}, expected product type {} with {} elements", length,
                     product_name ? product_name : "<product>", field_count);
}

std::string unknown_tag_text(std::uint8_t tag, const char* sum_name) {
  return fmt::format("unknown tag {:#x} for sum type {}", tag, sum_name ? sum_name : "<unknown>");
}

}  // namespace tavr
