/*
 * Holds 256-bit integers as four 64-bit limbs, least significant first, with construction from
 * built-in integers, a 32-byte little-endian wire form, equality, ordering and a std::hash. The
 * signed and unsigned aliases share one limb layout and differ only in how <=> reads the top limb.
 * from_limbs and limbs() expose that layout directly, so a value built from limbs is taken as is.
 */
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

namespace tavr {

using u128 = unsigned __int128;
using i128 = __int128;

// to_le_bytes and from_le_bytes copy limb memory directly, so on a big-endian host each limb's
// bytes would come out reversed; this assertion stops the build there instead.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian; add byte swaps here");

namespace detail {
// 256 bits as four 64-bit limbs, least significant first. `Signed` only changes ordering.
template <bool Signed>
class Int256 {
 public:
  constexpr Int256() noexcept = default;
  // Signed sources are sign-extended, as a two's complement widening.
  template <class T>
  requires std::is_integral_v<T>
  constexpr Int256(T v) noexcept
      : Int256(std::is_signed_v<T> ? static_cast<u128>(static_cast<i128>(v)) : static_cast<u128>(v),
               std::is_signed_v<T> && v < 0) {}
  constexpr Int256(u128 v) noexcept : Int256(v, false) {}
  constexpr Int256(i128 v) noexcept : Int256(static_cast<u128>(v), v < 0) {}
  static constexpr Int256 from_limbs(std::array<std::uint64_t, 4> limbs) noexcept {
    Int256 r;
    r.limbs_ = limbs;
    return r;
  }

  constexpr const std::array<std::uint64_t, 4>& limbs() const noexcept { return limbs_; }

  // The limbs are little-endian in memory on a little-endian host, so the wire form is one block copy.
  std::array<std::uint8_t, 32> to_le_bytes() const noexcept {
    std::array<std::uint8_t, 32> out;
    std::memcpy(out.data(), limbs_.data(), 32);
    return out;
  }
  // Reads exactly 32 bytes, so the caller must supply that many.
  static Int256 from_le_bytes(const std::uint8_t* bytes) noexcept {
    Int256 r;
    std::memcpy(r.limbs_.data(), bytes, 32);
    return r;
  }

  friend constexpr bool operator==(const Int256&, const Int256&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const Int256& a, const Int256& b) noexcept {
    if constexpr (Signed) {
      // Only the top limb holds the sign bit, so only it compares as int64: all ones (-1) sorts
      // below zero when signed but above it when unsigned, while lower limbs always compare
      // unsigned.
      auto sa = static_cast<std::int64_t>(a.limbs_[3]), sb = static_cast<std::int64_t>(b.limbs_[3]);
      if (sa != sb) return sa <=> sb;
    } else {
      if (a.limbs_[3] != b.limbs_[3]) return a.limbs_[3] <=> b.limbs_[3];
    }
    for (int i = 2; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
  }

 private:
  constexpr Int256(u128 low, bool negative) noexcept
      : limbs_{static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(low >> 64), negative ? ~0ULL : 0,
               negative ? ~0ULL : 0} {}

  std::array<std::uint64_t, 4> limbs_{};
};
}  // namespace detail

using u256 = detail::Int256<false>;
using i256 = detail::Int256<true>;

}  // namespace tavr

template <bool Signed>
struct std::hash<tavr::detail::Int256<Signed>> {
  std::size_t operator()(const tavr::detail::Int256<Signed>& v) const noexcept {
    std::size_t h = 0;
    for (std::uint64_t limb : v.limbs())
      h = (h ^ limb) * 0x100000001b3ULL + (h >> 29);
    return h;
  }
};
