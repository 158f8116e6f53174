#pragma once

#include <string_view>

#include <fmt/format.h>

namespace support {

// fmt support for a type with a display text: `to_string(value)`, found by argument-dependent lookup.
// Width, fill and alignment apply to the whole text.
template <class T>
struct DisplayFormatter : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(to_string(value), ctx);
  }
};

}  // namespace support
