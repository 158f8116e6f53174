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

#include "support/hex.hpp"
#include "tavr/describe.hpp"
#include "tavr/int256.hpp"

namespace lib {

// Names a client. Every text form is taken from the big-endian bytes. The metrics label of an identity is
// its `to_hex()` text.
class Identity {
 public:
  static const Identity ZERO;

  constexpr Identity() noexcept = default;

  static constexpr Identity from_u256(const tavr::u256& value) noexcept { return Identity(value); }
  constexpr const tavr::u256& to_u256() const noexcept { return value_; }

  static Identity from_be_byte_array(const std::array<std::uint8_t, 32>& bytes) noexcept;
  std::array<std::uint8_t, 32> to_be_byte_array() const noexcept;

  support::HexString<32> to_hex() const noexcept;
  // The first 8 big-endian bytes.
  std::array<std::uint8_t, 8> abbreviate() const noexcept;
  support::HexString<8> to_abbreviated_hex() const noexcept;

  // Accepts one leading "0x" or "X'"; the parser's own failure is returned as is.
  static std::expected<Identity, support::HexError> from_hex(std::string_view text);

  // The identity derived from two claim strings; it always begins with the bytes c2 00.
  static Identity from_claims(std::string_view first, std::string_view second) noexcept;

  friend constexpr bool operator==(const Identity&, const Identity&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const Identity&, const Identity&) noexcept = default;

 private:
  explicit constexpr Identity(const tavr::u256& value) noexcept : value_(value) {}

  tavr::u256 value_{};
};

inline constexpr Identity Identity::ZERO{};

// The 64 hexadecimal characters.
std::string to_string(const Identity& id);
// "Identity(<64 hex>)".
std::string debug(const Identity& id);

}  // namespace lib

template <>
struct tavr::NewtypeTraits<lib::Identity> {
  static constexpr const char* name = "Identity";
  static constexpr const char* field_name = "__identity__";
  using Inner = tavr::u256;
  static Inner get(const lib::Identity& id) noexcept { return id.to_u256(); }
  static lib::Identity make(const Inner& value) noexcept { return lib::Identity::from_u256(value); }
};

template <>
struct std::hash<lib::Identity> {
  std::size_t operator()(const lib::Identity& id) const noexcept {
    return std::hash<tavr::u256>{}(id.to_u256());
  }
};

// Width, fill, alignment and precision apply to the hexadecimal text.
template <>
struct fmt::formatter<lib::Identity> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const lib::Identity& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_hex().view(), ctx);
  }
};
