#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

namespace tavr {

using u128 = unsigned __int128;
using i128 = __int128;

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

  std::array<std::uint8_t, 32> to_le_bytes() const noexcept {
    std::array<std::uint8_t, 32> out;
    for (std::size_t i = 0; i < 4; ++i)
      store_le(limbs_[i], out.data() + 8 * i);
    return out;
  }
  static Int256 from_le_bytes(const std::uint8_t* bytes) noexcept {
    Int256 r;
    for (std::size_t i = 0; i < 4; ++i)
      r.limbs_[i] = load_le(bytes + 8 * i);
    return r;
  }

  friend constexpr bool operator==(const Int256&, const Int256&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const Int256& a, const Int256& b) noexcept {
    if constexpr (Signed) {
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

  static void store_le(std::uint64_t v, std::uint8_t* out) noexcept {
    for (int i = 0; i < 8; ++i)
      out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint64_t load_le(const std::uint8_t* in) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
      v = v << 8 | in[i];
    return v;
  }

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
