#pragma once

// A point in time in whole microseconds since the Unix epoch.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/display.hpp"
#include "tavr/describe.hpp"
#include "tavr/time_duration.hpp"

namespace tavr {

// Why a timestamp has no text form, or a text no timestamp. The causes are static texts.
class TimeError {
 public:
  enum class Kind : std::uint8_t {
    OverflowsDateTime,  // to_rfc3339: the date lies outside the years the calendar covers
    InvalidFormat,      // parse_from_rfc3339
  };

  static constexpr TimeError overflows_date_time() noexcept {
    return TimeError(Kind::OverflowsDateTime, nullptr);
  }
  static constexpr TimeError invalid_format(const char* cause) noexcept {
    return TimeError(Kind::InvalidFormat, cause);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // The fixed text of the kind; this is the display text.
  std::string_view message() const noexcept;
  // What was wrong with the parsed text, e.g. "premature end of input".
  std::optional<std::string_view> cause() const noexcept {
    if (cause_ == nullptr) return std::nullopt;
    return std::string_view(cause_);
  }

  friend bool operator==(const TimeError& a, const TimeError& b) noexcept {
    return a.kind_ == b.kind_ && a.cause() == b.cause();
  }

 private:
  constexpr TimeError(Kind kind, const char* cause) noexcept : kind_(kind), cause_(cause) {}
  Kind kind_;
  const char* cause_;
};

std::string to_string(const TimeError& e);
// TimeError { message: "...", cause: Some("...") }
std::string debug(const TimeError& e);

class Timestamp {
 public:
  // The platform's clock: system_clock, whose epoch is the Unix epoch and whose tick is one nanosecond.
  using SystemTime = std::chrono::system_clock::time_point;
  // The platform's duration type.
  using Duration = std::chrono::nanoseconds;

  static const Timestamp UNIX_EPOCH;

  constexpr Timestamp() noexcept = default;

  // Panics with "SystemTime predates the Unix epoch" when the clock is set before 1970.
  static Timestamp now();

  static constexpr Timestamp from_micros_since_unix_epoch(std::int64_t micros) noexcept {
    Timestamp t;
    t.micros_ = micros;
    return t;
  }
  constexpr std::int64_t to_micros_since_unix_epoch() const noexcept { return micros_; }

  // Panics with "SystemTime predates the Unix epoch" for an instant before 1970.
  static Timestamp from_system_time(SystemTime instant);
  explicit Timestamp(SystemTime instant) : Timestamp(from_system_time(instant)) {}
  // Panics when the instant lies beyond what system_clock's int64 nanoseconds hold (about 1677..2262).
  SystemTime to_system_time() const;
  explicit operator SystemTime() const { return to_system_time(); }

  // Sub-microsecond nanoseconds are dropped; nanoseconds cannot exceed the microsecond count's range. A
  // negative duration is a caller error (a duration *since* the epoch is never negative) and panics.
  static Timestamp from_duration_since_unix_epoch(Duration duration);

  // The non-negative duration from `earlier` to this; nothing when `earlier` is later or the difference does
  // not fit the duration's int64 nanoseconds.
  std::optional<Duration> duration_since(Timestamp earlier) const noexcept;
  // This minus `earlier`, negative when `earlier` is later; nothing on overflow.
  std::optional<TimeDuration> time_duration_since(Timestamp earlier) const noexcept;

  std::optional<Timestamp> checked_add(TimeDuration span) const noexcept;
  std::optional<Timestamp> checked_sub(TimeDuration span) const noexcept;
  std::optional<Timestamp> checked_add_duration(Duration duration) const noexcept {
    return checked_add(TimeDuration::from_duration(duration));
  }
  std::optional<Timestamp> checked_sub_duration(Duration duration) const noexcept {
    return checked_sub(TimeDuration::from_duration(duration));
  }

  // Overflow panics.
  Timestamp& operator+=(TimeDuration span);
  Timestamp& operator-=(TimeDuration span);
  Timestamp& operator+=(Duration duration) { return *this += TimeDuration::from_duration(duration); }
  Timestamp& operator-=(Duration duration) { return *this -= TimeDuration::from_duration(duration); }
  friend Timestamp operator+(Timestamp t, TimeDuration span) { return t += span; }
  friend Timestamp operator-(Timestamp t, TimeDuration span) { return t -= span; }
  friend Timestamp operator+(Timestamp t, Duration duration) { return t += duration; }
  friend Timestamp operator-(Timestamp t, Duration duration) { return t -= duration; }

  // "1970-01-01T00:00:01.500+00:00"; fails for dates outside the years -262143..=262143.
  std::expected<std::string, TimeError> to_rfc3339() const;
  // An RFC 3339 date-time with its offset ('T', 't' or ' ' between date and time), converted to UTC;
  // digits below a microsecond are dropped.
  static std::expected<Timestamp, TimeError> parse_from_rfc3339(std::string_view text);

  friend constexpr bool operator==(const Timestamp&, const Timestamp&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const Timestamp&, const Timestamp&) noexcept = default;

 private:
  std::int64_t micros_ = 0;
};

inline constexpr Timestamp Timestamp::UNIX_EPOCH{};

// The RFC 3339 text; "Timestamp(<micros>)" for the counts that have none, so that printing never panics.
std::string to_string(Timestamp t);
// "Timestamp { __timestamp_micros_since_unix_epoch__: 1 }"
std::string debug(Timestamp t);

template <>
struct NewtypeTraits<Timestamp> {
  static constexpr const char* name = "Timestamp";
  static constexpr const char* field_name = "__timestamp_micros_since_unix_epoch__";
  using Inner = std::int64_t;
  static Inner get(const Timestamp& t) noexcept { return t.to_micros_since_unix_epoch(); }
  static Timestamp make(Inner micros) noexcept { return Timestamp::from_micros_since_unix_epoch(micros); }
};

}  // namespace tavr

template <>
struct fmt::formatter<tavr::TimeError> : support::DisplayFormatter<tavr::TimeError> {};
template <>
struct fmt::formatter<tavr::Timestamp> : support::DisplayFormatter<tavr::Timestamp> {};
