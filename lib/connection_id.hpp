#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/display.hpp"
#include "support/hex.hpp"
#include "tavr/describe.hpp"
#include "tavr/int256.hpp"

namespace lib {

// Any failure to read a connection id from text; the exact failure is kept as the cause.
class ConnectionIdParseError {
 public:
  explicit ConnectionIdParseError(support::HexError cause) noexcept : cause_(cause) {}
  const support::HexError& cause() const noexcept { return cause_; }
  friend bool operator==(const ConnectionIdParseError&, const ConnectionIdParseError&) = default;

 private:
  support::HexError cause_;
};

std::string to_string(const ConnectionIdParseError& e);
std::string debug(const ConnectionIdParseError& e);

// Names one connection of a client; chosen by the client and sent as `to_hex()` in its connection request,
// which is also its metrics label.
class ConnectionId {
 public:
  static const ConnectionId ZERO;

  constexpr ConnectionId() noexcept = default;

  static constexpr ConnectionId from_u128(tavr::u128 value) noexcept { return ConnectionId(value); }
  constexpr tavr::u128 to_u128() const noexcept { return value_; }

  static ConnectionId from_be_byte_array(const std::array<std::uint8_t, 16>& bytes) noexcept;
  std::array<std::uint8_t, 16> as_be_byte_array() const noexcept;

  support::HexString<16> to_hex() const noexcept;
  // The first 8 big-endian bytes.
  std::array<std::uint8_t, 8> abbreviate() const noexcept;
  support::HexString<8> to_abbreviated_hex() const noexcept;

  static std::expected<ConnectionId, ConnectionIdParseError> from_hex(std::string_view text);

  // The big-endian bytes taken as an IPv6 address, and its RFC 5952 text.
  std::array<std::uint8_t, 16> to_ipv6() const noexcept { return as_be_byte_array(); }
  std::string to_ipv6_string() const;

  friend constexpr bool operator==(const ConnectionId&, const ConnectionId&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const ConnectionId&,
                                                    const ConnectionId&) noexcept = default;

 private:
  explicit constexpr ConnectionId(tavr::u128 value) noexcept : value_(value) {}

  tavr::u128 value_ = 0;
};

inline constexpr ConnectionId ConnectionId::ZERO{};

// RFC 5952 text of 16 address bytes: lowercase, the first longest run of two or more zero groups as "::",
// and IPv4-mapped addresses with a dotted quad.
std::string format_ipv6(const std::array<std::uint8_t, 16>& address);

// The 32 hexadecimal characters.
std::string to_string(const ConnectionId& id);
// "ConnectionId(<32 hex>)".
std::string debug(const ConnectionId& id);

}  // namespace lib

template <>
struct tavr::NewtypeTraits<lib::ConnectionId> {
  static constexpr const char* name = "ConnectionId";
  static constexpr const char* field_name = "__connection_id__";
  using Inner = tavr::u128;
  static Inner get(const lib::ConnectionId& id) noexcept { return id.to_u128(); }
  static lib::ConnectionId make(Inner value) noexcept { return lib::ConnectionId::from_u128(value); }
};

template <>
struct std::hash<lib::ConnectionId> {
  std::size_t operator()(const lib::ConnectionId& id) const noexcept {
    const tavr::u128 v = id.to_u128();
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(v) ^
                                      static_cast<std::uint64_t>(v >> 64) * 0x9e3779b97f4a7c15ULL);
  }
};

template <>
struct fmt::formatter<lib::ConnectionIdParseError> : support::DisplayFormatter<lib::ConnectionIdParseError> {
};

// Width, fill, alignment and precision apply to the hexadecimal text.
template <>
struct fmt::formatter<lib::ConnectionId> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const lib::ConnectionId& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_hex().view(), ctx);
  }
};
