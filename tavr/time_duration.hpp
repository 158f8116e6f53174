#pragma once

// A signed span of time in whole microseconds.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/display.hpp"
#include "tavr/describe.hpp"

namespace tavr {

class TimeDuration {
 public:
  constexpr TimeDuration() noexcept = default;

  // The platform duration: seconds x 1,000,000 + nanoseconds / 1000, dropping what is below a microsecond.
  // Its int64 nanoseconds span a thousandth of the int64 microseconds, so this cannot overflow. A negative
  // duration converts symmetrically (truncated toward zero), as the signed counterpart of the positive one.
  explicit constexpr TimeDuration(std::chrono::nanoseconds duration) noexcept
      : micros_(duration.count() / 1000) {}
  static constexpr TimeDuration from_duration(std::chrono::nanoseconds duration) noexcept {
    return TimeDuration(duration);
  }

  static constexpr TimeDuration from_micros(std::int64_t micros) noexcept {
    TimeDuration d;
    d.micros_ = micros;
    return d;
  }
  constexpr std::int64_t to_micros() const noexcept { return micros_; }

  // The magnitude; the most negative count, whose magnitude does not fit, gives the largest count.
  constexpr TimeDuration abs() const noexcept {
    if (micros_ == std::numeric_limits<std::int64_t>::min())
      return from_micros(std::numeric_limits<std::int64_t>::max());
    return from_micros(micros_ < 0 ? -micros_ : micros_);
  }

  constexpr std::optional<TimeDuration> checked_add(TimeDuration other) const noexcept {
    std::int64_t sum;
    if (__builtin_add_overflow(micros_, other.micros_, &sum)) return std::nullopt;
    return from_micros(sum);
  }
  constexpr std::optional<TimeDuration> checked_sub(TimeDuration other) const noexcept {
    std::int64_t difference;
    if (__builtin_sub_overflow(micros_, other.micros_, &difference)) return std::nullopt;
    return from_micros(difference);
  }

  // Overflow panics.
  TimeDuration& operator+=(TimeDuration other);
  TimeDuration& operator-=(TimeDuration other);
  friend TimeDuration operator+(TimeDuration a, TimeDuration b) { return a += b; }
  friend TimeDuration operator-(TimeDuration a, TimeDuration b) { return a -= b; }

  friend constexpr bool operator==(const TimeDuration&, const TimeDuration&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const TimeDuration&,
                                                    const TimeDuration&) noexcept = default;

 private:
  std::int64_t micros_ = 0;
};

// "+1.500000", "-0.000001": sign, whole seconds of the magnitude, exactly six digits of microseconds.
std::string to_string(TimeDuration d);
// "TimeDuration { __time_duration_micros__: -1 }"
std::string debug(TimeDuration d);

template <>
struct NewtypeTraits<TimeDuration> {
  static constexpr const char* name = "TimeDuration";
  static constexpr const char* field_name = "__time_duration_micros__";
  using Inner = std::int64_t;
  static Inner get(const TimeDuration& d) noexcept { return d.to_micros(); }
  static TimeDuration make(Inner micros) noexcept { return TimeDuration::from_micros(micros); }
};

}  // namespace tavr

template <>
struct fmt::formatter<tavr::TimeDuration> : support::DisplayFormatter<tavr::TimeDuration> {};
