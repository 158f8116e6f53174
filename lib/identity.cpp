/*
 * Converts a 256-bit identity between its u256 value, 32 big-endian bytes and hex text, and
 * derives new identities from two claim strings. The u256 is built from and read as little-endian
 * bytes, so every big-endian conversion reverses the byte order. from_claims hashes with the
 * incremental Blake3 hasher and then with the one-shot blake3 function.
 */
#include "lib/identity.hpp"

#include <algorithm>
#include <span>

#include "lib/blake3.hpp"

namespace lib {

// tavr::u256 reads little-endian bytes, so the big-endian input is reversed first.
Identity Identity::from_be_byte_array(const std::array<std::uint8_t, 32>& bytes) noexcept {
  std::array<std::uint8_t, 32> le;
  std::reverse_copy(bytes.begin(), bytes.end(), le.begin());
  return Identity(tavr::u256::from_le_bytes(le.data()));
}

std::array<std::uint8_t, 32> Identity::to_be_byte_array() const noexcept {
  auto bytes = value_.to_le_bytes();
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

support::HexString<32> Identity::to_hex() const noexcept {
  const auto bytes = to_be_byte_array();
  return support::HexString<32>(std::span<const std::uint8_t, 32>(bytes));
}

std::array<std::uint8_t, 8> Identity::abbreviate() const noexcept {
  const auto bytes = to_be_byte_array();
  std::array<std::uint8_t, 8> out;
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

support::HexString<8> Identity::to_abbreviated_hex() const noexcept {
  const auto bytes = abbreviate();
  return support::HexString<8>(std::span<const std::uint8_t, 8>(bytes));
}

std::expected<Identity, support::HexError> Identity::from_hex(std::string_view text) {
  auto bytes = support::from_hex_pad<32>(text);
  if (!bytes) return std::unexpected(bytes.error());
  return from_be_byte_array(*bytes);
}

// Hashes first, "|" and second as one stream. The result keeps the bytes c2 00 at 0–1, four
// checksum bytes at 2–5, and the first 26 hash bytes at 6–31.
Identity Identity::from_claims(std::string_view first, std::string_view second) noexcept {
  Blake3 hasher;
  const auto as_bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  hasher.update(as_bytes(first));
  hasher.update(as_bytes("|"));
  hasher.update(as_bytes(second));
  const auto id_hash = hasher.finalize();

  // The checksum covers the two prefix bytes and the part of the hash that is kept.
  std::array<std::uint8_t, 28> checksum_input{0xc2, 0x00};
  std::copy_n(id_hash.begin(), 26, checksum_input.begin() + 2);
  const auto checksum = blake3(checksum_input);

  std::array<std::uint8_t, 32> bytes{0xc2, 0x00};
  std::copy_n(checksum.begin(), 4, bytes.begin() + 2);
  std::copy_n(id_hash.begin(), 26, bytes.begin() + 6);
  return from_be_byte_array(bytes);
}

std::string to_string(const Identity& id) {
  return id.to_hex().str();
}

std::string debug(const Identity& id) {
  return fmt::format("Identity({})", id.to_hex().view());
}

}  // namespace lib
