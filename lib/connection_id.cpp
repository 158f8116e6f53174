/*
 * Converts a connection id between its 128-bit value, 16 big-endian bytes, hex text and IPv6 text.
 * Every output form starts from as_be_byte_array, so byte 0 is always the most significant byte.
 * Parsing goes the other way: from_hex_pad yields the bytes, and from_be_byte_array folds them
 * into the value. format_ipv6 turns the same 16 bytes into eight groups and writes its longest
 * zero run as "::".
 */
#include "lib/connection_id.hpp"

#include <algorithm>
#include <span>

namespace lib {

std::string to_string(const ConnectionIdParseError&) {
  return "ConnectionIds must be 32 hex characters (16 bytes) in length.";
}

// The parser's own failure is shown as the cause, next to the fixed message.
std::string debug(const ConnectionIdParseError& e) {
  return fmt::format("ConnectionIdParseError {{ message: \"{}\", cause: {} }}", to_string(e),
                     support::debug(e.cause()));
}

// Folds the bytes most significant first, so bytes 00 … 00 01 give the value 1.
ConnectionId ConnectionId::from_be_byte_array(const std::array<std::uint8_t, 16>& bytes) noexcept {
  tavr::u128 v = 0;
  for (std::uint8_t b : bytes)
    v = v << 8 | b;
  return ConnectionId(v);
}

// Byte i takes bits 8*(15-i) and up, which makes this the exact inverse of from_be_byte_array.
std::array<std::uint8_t, 16> ConnectionId::as_be_byte_array() const noexcept {
  std::array<std::uint8_t, 16> out;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(value_ >> (8 * (15 - i)));
  return out;
}

support::HexString<16> ConnectionId::to_hex() const noexcept {
  const auto bytes = as_be_byte_array();
  return support::HexString<16>(std::span<const std::uint8_t, 16>(bytes));
}

// The first 8 bytes are the high 64 bits of the value.
std::array<std::uint8_t, 8> ConnectionId::abbreviate() const noexcept {
  const auto bytes = as_be_byte_array();
  std::array<std::uint8_t, 8> out;
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

support::HexString<8> ConnectionId::to_abbreviated_hex() const noexcept {
  const auto bytes = abbreviate();
  return support::HexString<8>(std::span<const std::uint8_t, 8>(bytes));
}

// A hex failure is wrapped in ConnectionIdParseError with its cause kept, so callers see one error
// type.
std::expected<ConnectionId, ConnectionIdParseError> ConnectionId::from_hex(std::string_view text) {
  auto bytes = support::from_hex_pad<16>(text);
  if (!bytes) return std::unexpected(ConnectionIdParseError(bytes.error()));
  return from_be_byte_array(*bytes);
}

std::string ConnectionId::to_ipv6_string() const {
  return format_ipv6(to_ipv6());
}

std::string format_ipv6(const std::array<std::uint8_t, 16>& a) {
  // ::ffff:a.b.c.d
  if (std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
      a[11] == 0xff) {
    // Taken only when bytes 0 to 9 are zero and bytes 10 and 11 are 0xff; the last four bytes are
    // printed in decimal.
    return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  }

  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(a[2 * i] << 8 | a[2 * i + 1]);

  // The first longest run of zero groups; a lone zero group stays written out.
  std::size_t best_start = 8, best_len = 0;
  // Runs of zero groups are compared with a strict >, so the first of two equal runs wins: for
  // 1:0:0:2:0:0:3:4, best_start stays 1.
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is not compressed, so 1:0:2:3:4:5:6:7 prints in full.
  if (best_len < 2) best_start = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // Writes "::" and skips the rest of the run. The check on the next line then adds no third
    // colon: for 1,0,0,2,0,0,0,3 this gives "1:0:0:2::3", and all zeros give "::".
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string to_string(const ConnectionId& id) {
  return id.to_hex().str();
}

std::string debug(const ConnectionId& id) {
  return fmt::format("ConnectionId({})", id.to_hex().view());
}

}  // namespace lib
