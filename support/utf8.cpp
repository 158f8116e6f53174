/*
 * Checks, encodes and decodes UTF-8. sequence_len holds the one rule for a well-formed sequence:
 * is_valid_utf8 walks the input with it after an ASCII shortcut, and decode_utf8_char_at uses it
 * to choose between decoding and U+FFFD.
 */
#include "support/utf8.hpp"

#include <cstring>

namespace support {

namespace {
// Length of the well-formed sequence at p (at most `left` bytes available), or 0.
std::size_t sequence_len(const std::uint8_t* p, std::size_t left) noexcept {
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 could only begin overlong two-byte forms, so the range starts at 0xC2; C3
  // A9 gives 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // p[1] is read directly below, so its presence is checked first; the bounds on it reject what
    // the continuation test alone would pass.
    if (left < 2) return 0;
    const std::uint8_t b1 = p[1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 2) return 0;
    const std::uint8_t b1 = p[1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}
}  // namespace

namespace {
std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when all bytes are ASCII; the last word overlaps the one before so no byte loop is needed.
bool all_ascii(const std::uint8_t* p, std::size_t n) noexcept {
  // Needs n >= 8, because the last load reads the 8 bytes ending at end; for n = 12 it loads bytes
  // 0 to 7, then 4 to 11.
  const std::uint8_t* const end = p + n;
  std::uint64_t seen = 0;
  for (; end - p > 32; p += 32) {
    seen |= load_word(p) | load_word(p + 8) | load_word(p + 16) | load_word(p + 24);
    if (seen & kHighBits) return false;
  }
  for (; end - p > 8; p += 8)
    seen |= load_word(p);
  return ((seen | load_word(end - 8)) & kHighBits) == 0;
}
}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  // Most chat text is ASCII.
  if (bytes.size() >= 8 && all_ascii(p, bytes.size())) return true;
  while (p < end) {
    // Skip ASCII runs a word at a time.
    while (end - p >= 8 && (load_word(p) & kHighBits) == 0)
      p += 8;
    // With under 8 bytes left or a high bit in the word, ASCII bytes are stepped over one at a
    // time.
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = sequence_len(p, static_cast<std::size_t>(end - p));
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // Branches by code point size, so U+00E9 becomes 0xC3 0xA9: 0xC0 | (0xE9 >> 6), then 0x80 |
  // (0xE9 & 0x3F).
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t decode_utf8_char_at(std::string_view text, std::size_t i) noexcept {
  if (i >= text.size()) return U'\uFFFD';
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + i;
  // Only well-formed sequences decode: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9, and a continuation
  // byte at i gives U+FFFD.
  switch (sequence_len(p, text.size() - i)) {
    case 1:
      return p[0];
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
    default:
      return U'\uFFFD';
  }
}

std::size_t last_utf8_char_len(std::string_view text) noexcept {
  std::size_t n = 0;
  // Walks back at most 4 bytes and stops after the first non-continuation byte: for "a" C3 A9 it
  // sees A9, then C3, giving 2.
  while (n < text.size() && n < 4) {
    ++n;
    if ((static_cast<std::uint8_t>(text[text.size() - n]) & 0xC0) != 0x80) break;
  }
  return n;
}

}  // namespace support
