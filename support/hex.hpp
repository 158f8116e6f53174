#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/display.hpp"

namespace support {

// The two lowercase hexadecimal digits of every byte value.
inline constexpr std::array<std::array<char, 2>, 256> BYTE_LOOKUP = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> table{};
  for (std::size_t i = 0; i < 256; ++i)
    table[i] = {digits[i >> 4], digits[i & 15]};
  return table;
}();

// Writes 2 * bytes.size() lowercase digits to `out`.
inline void encode_hex_into(std::span<const std::uint8_t> bytes, char* out) noexcept {
  for (std::uint8_t b : bytes) {
    *out++ = BYTE_LOOKUP[b][0];
    *out++ = BYTE_LOOKUP[b][1];
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes);

// Fixed-length hexadecimal text of an N-byte value; usable wherever text is expected.
template <std::size_t N>
class HexString {
 public:
  explicit HexString(std::span<const std::uint8_t, N> bytes) noexcept {
    encode_hex_into(bytes, text_.data());
  }
  std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const HexString&, const HexString&) = default;

 private:
  std::array<char, 2 * N> text_;
};

struct HexError {
  enum class Kind { OddLength, InvalidStringLength, InvalidHexCharacter };
  Kind kind;
  char32_t character = 0;  // for InvalidHexCharacter
  std::size_t index = 0;   // byte position in the text after any prefix
  friend bool operator==(const HexError&, const HexError&) = default;
};
std::string to_string(const HexError& e);
std::string debug(const HexError& e);

namespace detail {
std::expected<void, HexError> decode_hex_into(std::string_view text, std::span<std::uint8_t> out);
}

// Parses exactly N bytes of hexadecimal text, after dropping one leading "0x" or "X'".
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, HexError> from_hex_pad(std::string_view text) {
  std::array<std::uint8_t, N> out;
  if (auto r = detail::decode_hex_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace support

template <>
struct fmt::formatter<support::HexError> : support::DisplayFormatter<support::HexError> {};

template <std::size_t N>
struct fmt::formatter<support::HexString<N>> : fmt::formatter<std::string_view> {
  auto format(const support::HexString<N>& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(h.view(), ctx);
  }
};
