/*
 * Converts bytes to and from hexadecimal text and renders hex parse errors. Encoding uses the
 * shared lookup table. Decoding validates the whole text before it writes any output byte, and
 * error text quotes the offending character through quote_char.
 */
#include "support/hex.hpp"

#include "support/utf8.hpp"

namespace support {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  encode_hex_into(bytes, out.data());
  return out;
}

namespace {
int nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quote_char(char32_t c) {
  if (c == U'\'') return "'\\''";
  if (c == U'\\') return "'\\\\'";
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
  std::string out = "'";
  append_utf8(out, c);
  out += '\'';
  return out;
}
}  // namespace

namespace detail {
std::expected<void, HexError> decode_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.starts_with("0x") || text.starts_with("X'")) text.remove_prefix(2);
  // The odd-length check comes first, so "abc" into a 1-byte output reports OddLength rather than
  // InvalidStringLength; "0xab" needs a 1-byte output once its prefix is dropped.
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength});
  if (text.size() != out.size() * 2) return std::unexpected(HexError{HexError::Kind::InvalidStringLength});
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every character is checked before any byte is written, so out stays untouched on failure.
    if (nibble(text[i]) < 0) {
      return std::unexpected(HexError{HexError::Kind::InvalidHexCharacter, decode_utf8_char_at(text, i), i});
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The high digit comes first: "ab" gives 0xa << 4 | 0xb = 0xab.
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return {};
}
}  // namespace detail

std::string to_string(const HexError& e) {
  switch (e.kind) {
    case HexError::Kind::OddLength:
      return "Odd number of digits";
    case HexError::Kind::InvalidStringLength:
      return "Invalid string length";
    case HexError::Kind::InvalidHexCharacter:
      return fmt::format("Invalid character {} at position {}", quote_char(e.character), e.index);
  }
  // Reached only for a kind outside the three enumerators.
  return {};
}

std::string debug(const HexError& e) {
  switch (e.kind) {
    case HexError::Kind::OddLength:
      return "OddLength";
    case HexError::Kind::InvalidStringLength:
      return "InvalidStringLength";
    case HexError::Kind::InvalidHexCharacter:
      return fmt::format("InvalidHexCharacter {{ c: {}, index: {} }}", quote_char(e.character), e.index);
  }
  return {};
}

}  // namespace support
