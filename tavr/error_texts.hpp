#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavr {

// Texts shared by every decoder error type.
std::string invalid_product_length_text(std::size_t length, const char* product_name,
                                        std::size_t field_count);
std::string unknown_tag_text(std::uint8_t tag, const char* sum_name);

}  // namespace tavr
