#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
inline bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void append_utf8(std::string& out, char32_t c);

// The code point whose encoding starts at byte `i`; U+FFFD when the bytes there are not well-formed.
char32_t decode_utf8_char_at(std::string_view text, std::size_t i) noexcept;

// Byte length of the last UTF-8 sequence of `text` (0 for empty text).
std::size_t last_utf8_char_len(std::string_view text) noexcept;

}  // namespace support
