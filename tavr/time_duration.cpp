/*
 * Implements TimeDuration's panicking arithmetic on top of its checked forms, along with its
 * display and debug texts.
 */
#include "tavr/time_duration.hpp"

#include <fmt/format.h>

#include "support/panic.hpp"

namespace tavr {

TimeDuration& TimeDuration::operator+=(TimeDuration other) {
  auto sum = checked_add(other);
  // checked_add yields nothing on int64 overflow, which turns into a panic here.
  if (!sum) support::panic("overflow when adding durations");
  return *this = *sum;
}

TimeDuration& TimeDuration::operator-=(TimeDuration other) {
  auto difference = checked_sub(other);
  if (!difference) support::panic("overflow when subtracting durations");
  return *this = *difference;
}

std::string to_string(TimeDuration d) {
  const std::int64_t micros = d.to_micros();
  // The magnitude in unsigned arithmetic, so that the most negative count prints too.
  const std::uint64_t magnitude =
      micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
  // For example -1500000 gives magnitude 1500000, printed as "-1.500000"; zero prints as
  // "+0.000000".
  return fmt::format("{}{}.{:06}", micros < 0 ? '-' : '+', magnitude / 1'000'000, magnitude % 1'000'000);
}

std::string debug(TimeDuration d) {
  return fmt::format("TimeDuration {{ __time_duration_micros__: {} }}", d.to_micros());
}

}  // namespace tavr
