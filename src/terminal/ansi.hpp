#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace chat_client::terminal {

// ECMA-48 control functions, as the bytes to write.

// CUB: one column left.
constexpr std::string_view cursor_backward() noexcept {
  return "\x1b[1D";
}
// CHA: to the first column.
constexpr std::string_view cursor_to_column_1() noexcept {
  return "\x1b[1G";
}
// CNL: to the first column of the next line.
constexpr std::string_view cursor_next_line() noexcept {
  return "\x1b[1E";
}
// EL 2: the whole line, leaving the cursor where it is.
constexpr std::string_view erase_line() noexcept {
  return "\x1b[2K";
}

// Indexes into the 256-colour palette; 8 to 15 are the bright basic colours.
enum class Color : std::uint8_t { Red = 9, Green = 10, Yellow = 11, Cyan = 14 };

// `text` in foreground colour `c`, followed by the default foreground colour.
std::string colored(std::string_view text, Color c);
// `text` in bold, followed by a reset of all attributes.
std::string bold(std::string_view text);

}  // namespace chat_client::terminal
