/*
 * Converts between Timestamp's signed microsecond count and the system clock, nanosecond
 * durations, TimeDuration spans and RFC 3339 text. Formatting splits the count into whole days and
 * second-of-day with floor division, turns days into a proleptic Gregorian date and refuses days
 * outside MIN_DAY..MAX_DAY. Parsing walks the text once with Rfc3339Parser, consuming fixed-width
 * fields from rest_ and returning the first problem as a TimeError cause; the fields become UTC
 * seconds only after the whole text is accepted. Arithmetic uses overflow-checked builtins, giving
 * nothing from the checked forms and panicking from the operators.
 */
#include "tavr/timestamp.hpp"

#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "support/panic.hpp"
#include "support/quoted.hpp"

namespace tavr {

// Every conversion here multiplies or divides by 1000 between microseconds and clock ticks, which
// is right only when a tick is one nanosecond.
static_assert(std::is_same_v<Timestamp::SystemTime::duration, std::chrono::nanoseconds>,
              "the clock conversions assume system_clock counts int64 nanoseconds");

namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;

// The years the calendar covers, as the date library's did.
constexpr std::int64_t MIN_YEAR = -262'143;
constexpr std::int64_t MAX_YEAR = 262'143;

constexpr std::string_view OVERFLOWS_DATE_TIME =
    "Timestamp with i64 microseconds since Unix epoch overflows DateTime";
constexpr std::string_view INVALID_FORMAT =
    "Invalid timestamp format. Expected RFC 3339 format (e.g. '2025-02-10 15:45:30').";

// Parse failure causes, worded as the date library worded them.
constexpr const char* OUT_OF_RANGE = "input is out of range";
constexpr const char* INVALID = "input contains invalid characters";
constexpr const char* TOO_SHORT = "premature end of input";
constexpr const char* TOO_LONG = "trailing input";

// Rounds toward negative infinity where / truncates toward zero: floor_div(-1, 1000000) has q = 0
// and a nonzero remainder with mixed signs, so it gives -1. Every call here passes a positive b.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian calendar in 400-year eras (H. Hinnant's days_from_civil / civil_from_days).
// Day 0 is 1970-01-01.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counts years from March, so February is the last month and a leap day falls at the end of its
  // year; January and February belong to the previous year.
  year -= month <= 2;
  // Each 400-year era has 146097 days (400 x 365 + 97 leap days), so the calendar repeats per era
  // and floor division handles years before year 0.
  const std::int64_t era = floor_div(year, 400);
  const auto year_of_era = static_cast<unsigned>(year - era * 400);                            // [0, 399]
  // March is month index 0; (153 x m + 2) / 5 gives the days before shifted month m, e.g. m = 1
  // (April) gives 31.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 shifts the era-based count so that 1970-01-01 is day 0, as the assertions below check.
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

constexpr CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = floor_div(days, 146'097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);  // [0, 146096]
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;                  // March = 0
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 &&
              civil_from_days(-1).day == 31);

constexpr std::int64_t MIN_DAY = days_from_civil(MIN_YEAR, 1, 1);
constexpr std::int64_t MAX_DAY = days_from_civil(MAX_YEAR, 12, 31);

constexpr bool is_leap_year(std::int64_t year) {
  // Works for negative years too, since only a zero remainder is tested: -4 % 4 is 0.
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// month must be 1..12; the parser calls this only after its range check.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// RFC 3339 as the date library read it: fixed-width fields; each failure reports the first problem met,
// field ranges while reading, the validity of the date once the whole text is read.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : rest_(text) {}

  // Fields are read in order and each failure returns at once, so the cause names the first
  // problem met: "2023-02-30" with no time gives "premature end of input", not an out-of-range
  // day.
  std::expected<Timestamp, TimeError> parse() {
    std::int64_t year, month, day, hour, minute, second;
    std::int64_t micros = 0;
    std::int64_t offset_seconds = 0;
    if (auto e = number(4, year, 0, 9999)) return fail(e);
    if (auto e = expect('-')) return fail(e);
    if (auto e = number(2, month, 1, 12)) return fail(e);
    if (auto e = expect('-')) return fail(e);
    if (auto e = number(2, day, 1, 31)) return fail(e);
    if (rest_.empty()) return fail(TOO_SHORT);
    if (rest_[0] != 'T' && rest_[0] != 't' && rest_[0] != ' ') return fail(INVALID);
    rest_.remove_prefix(1);
    if (auto e = number(2, hour, 0, 23)) return fail(e);
    if (auto e = expect(':')) return fail(e);
    if (auto e = number(2, minute, 0, 59)) return fail(e);
    if (auto e = expect(':')) return fail(e);
    // No leap second: the count has no place for it.
    if (auto e = number(2, second, 0, 59)) return fail(e);
    if (!rest_.empty() && rest_[0] == '.') {
      rest_.remove_prefix(1);
      if (auto e = fraction(micros)) return fail(e);
    }
    // The offset is required, so text ending after the seconds or fraction fails as too short.
    if (auto e = offset(offset_seconds)) return fail(e);
    if (!rest_.empty()) return fail(TOO_LONG);
    // The day is checked against its month only after the whole text is parsed, so
    // "2023-02-29T00:00:00Z" fails as out of range, while a malformed tail would be reported
    // first.
    if (day > days_in_month(year, static_cast<unsigned>(month))) return fail(OUT_OF_RANGE);

    // Subtracting the offset turns local time into UTC: "2000-03-01T01:00:00+01:00" gives 11017 x
    // 86400 + 3600 local seconds, minus 3600, so 951868800 seconds and a count of 951868800000000.
    const std::int64_t local_seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * SECONDS_PER_DAY +
        hour * 3600 + minute * 60 + second;
    // Four-digit years keep this far inside the range; checked all the same, so that widening the year
    // field later cannot wrap silently.
    std::int64_t utc_seconds, count;
    if (__builtin_sub_overflow(local_seconds, offset_seconds, &utc_seconds) ||
        __builtin_mul_overflow(utc_seconds, MICROS_PER_SECOND, &count) ||
        __builtin_add_overflow(count, micros, &count)) {
      return fail(OUT_OF_RANGE);
    }
    return Timestamp::from_micros_since_unix_epoch(count);
  }

 private:
  // Every cause passed here is one of the static constants above, which TimeError keeps by
  // pointer.
  static std::unexpected<TimeError> fail(const char* cause) {
    return std::unexpected(TimeError::invalid_format(cause));
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Exactly `width` digits, then the range check.
  const char* number(std::size_t width, std::int64_t& out, std::int64_t min, std::int64_t max) {
    if (rest_.size() < width) return TOO_SHORT;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (!is_digit(rest_[i])) return INVALID;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    if (value < min || value > max) return OUT_OF_RANGE;
    out = value;
    return nullptr;
  }

  const char* expect(char c) {
    if (rest_.empty()) return TOO_SHORT;
    if (rest_[0] != c) return INVALID;
    rest_.remove_prefix(1);
    return nullptr;
  }

  // One or more digits after the '.'; those past the sixth are skipped, not rounded.
  const char* fraction(std::int64_t& micros) {
    if (rest_.empty()) return TOO_SHORT;
    if (!is_digit(rest_[0])) return INVALID;
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (!rest_.empty() && is_digit(rest_[0])) {
      if (digits < 6) {
        value = value * 10 + (rest_[0] - '0');
        ++digits;
      }
      rest_.remove_prefix(1);
    }
    for (; digits < 6; ++digits)
      value *= 10;
    micros = value;
    return nullptr;
  }

  // 'Z', 'z', or a sign, two digits of hours, ':', two digits of minutes; at most 23:59 either way.
  const char* offset(std::int64_t& seconds) {
    if (rest_.empty()) return TOO_SHORT;
    if (rest_[0] == 'Z' || rest_[0] == 'z') {
      rest_.remove_prefix(1);
      seconds = 0;
      return nullptr;
    }
    if (rest_[0] != '+' && rest_[0] != '-') return INVALID;
    const bool negative = rest_[0] == '-';
    rest_.remove_prefix(1);
    std::int64_t hours, minutes;
    // Hours accept 0..99 so that two well-formed digits always go on to the ':' and minutes; a
    // value above 23 is reported only after the minutes are read, so "+24:x0" fails as invalid
    // characters.
    if (auto e = number(2, hours, 0, 99)) return e;
    if (auto e = expect(':')) return e;
    if (auto e = number(2, minutes, 0, 59)) return e;
    if (hours > 23) return OUT_OF_RANGE;
    seconds = (hours * 60 + minutes) * 60;
    // Positive for zones ahead of UTC, e.g. "+05:30" is 19800 seconds, which parse subtracts.
    if (negative) seconds = -seconds;
    return nullptr;
  }

  // The unread remainder of the text; every step consumes from its front.
  std::string_view rest_;
};

}  // namespace

// ---- TimeError ----

std::string_view TimeError::message() const noexcept {
  // Every kind other than OverflowsDateTime maps to the invalid-format text.
  return kind_ == Kind::OverflowsDateTime ? OVERFLOWS_DATE_TIME : INVALID_FORMAT;
}

std::string to_string(const TimeError& e) {
  return std::string(e.message());
}

std::string debug(const TimeError& e) {
  // The cause is quoted inside Some(...), or shown as None when absent, as for an overflow error.
  const auto cause = e.cause();
  return fmt::format("TimeError {{ message: {}, cause: {} }}", support::quoted(e.message()),
                     cause ? "Some(" + support::quoted(*cause) + ")" : std::string("None"));
}

// ---- Timestamp ----

Timestamp Timestamp::now() {
  return from_system_time(std::chrono::system_clock::now());
}

Timestamp Timestamp::from_system_time(SystemTime instant) {
  const Duration since_epoch = instant.time_since_epoch();
  if (since_epoch < Duration::zero()) support::panic("SystemTime predates the Unix epoch");
  return from_duration_since_unix_epoch(since_epoch);
}

Timestamp::SystemTime Timestamp::to_system_time() const {
  // seconds x 10^9 + (count mod 10^6) x 1000 on either side of the epoch is the count x 1000 nanoseconds.
  std::int64_t nanos;
  // Only the multiplication can overflow; the panic text says which side of the epoch the count
  // lies on.
  if (__builtin_mul_overflow(micros_, std::int64_t{1000}, &nanos)) {
    support::panic(micros_ < 0 ? "Timestamp with i64 microseconds before Unix epoch overflows SystemTime"
                               : "Timestamp with i64 microseconds since Unix epoch overflows SystemTime");
  }
  return SystemTime(Duration(nanos));
}

Timestamp Timestamp::from_duration_since_unix_epoch(Duration duration) {
  if (duration < Duration::zero()) support::panic("negative Duration since Unix epoch");
  // int64 nanoseconds / 1000 always fits the int64 microseconds.
  return from_micros_since_unix_epoch(duration.count() / 1000);
}

std::optional<Timestamp::Duration> Timestamp::duration_since(Timestamp earlier) const noexcept {
  std::int64_t micros, nanos;
  // A negative difference means earlier is the later instant, which this result does not
  // represent.
  if (__builtin_sub_overflow(micros_, earlier.micros_, &micros) || micros < 0) return std::nullopt;
  // Microseconds span a range 1000 times wider than nanoseconds, so large spans fail here.
  if (__builtin_mul_overflow(micros, std::int64_t{1000}, &nanos)) return std::nullopt;
  return Duration(nanos);
}

std::optional<TimeDuration> Timestamp::time_duration_since(Timestamp earlier) const noexcept {
  std::int64_t micros;
  if (__builtin_sub_overflow(micros_, earlier.micros_, &micros)) return std::nullopt;
  return TimeDuration::from_micros(micros);
}

std::optional<Timestamp> Timestamp::checked_add(TimeDuration span) const noexcept {
  std::int64_t micros;
  if (__builtin_add_overflow(micros_, span.to_micros(), &micros)) return std::nullopt;
  return from_micros_since_unix_epoch(micros);
}

std::optional<Timestamp> Timestamp::checked_sub(TimeDuration span) const noexcept {
  std::int64_t micros;
  if (__builtin_sub_overflow(micros_, span.to_micros(), &micros)) return std::nullopt;
  return from_micros_since_unix_epoch(micros);
}

Timestamp& Timestamp::operator+=(TimeDuration span) {
  auto sum = checked_add(span);
  if (!sum) support::panic("overflow when adding duration to timestamp");
  return *this = *sum;
}

Timestamp& Timestamp::operator-=(TimeDuration span) {
  auto difference = checked_sub(span);
  if (!difference) support::panic("overflow when subtracting duration from timestamp");
  return *this = *difference;
}

std::expected<std::string, TimeError> Timestamp::to_rfc3339() const {
  // Floor division keeps micros in 0..999999 before the epoch: count -1 gives seconds -1, micros
  // 999999, days -1 and second_of_day 86399, i.e. "1969-12-31T23:59:59.999999+00:00".
  const std::int64_t seconds = floor_div(micros_, MICROS_PER_SECOND);
  // The remainder itself, not count - seconds x 10^6: that product overflows for the most negative count.
  const std::int64_t micros = (micros_ % MICROS_PER_SECOND + MICROS_PER_SECOND) % MICROS_PER_SECOND;
  const std::int64_t days = floor_div(seconds, SECONDS_PER_DAY);
  const std::int64_t second_of_day = seconds - days * SECONDS_PER_DAY;
  // Checked before civil_from_days, so years beyond the covered range are never formatted.
  if (days < MIN_DAY || days > MAX_DAY) return std::unexpected(TimeError::overflows_date_time());
  const CivilDate date = civil_from_days(days);

  std::string out;
  out.reserve(40);
  // Years outside 0..9999 get an explicit sign and at least four digits, e.g. year -1 prints as
  // "-0001".
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:04}", date.year < 0 ? '-' : '+',
                   date.year < 0 ? -date.year : date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                 second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  // Whole seconds print no fraction, whole milliseconds three digits and anything else six:
  // 1500000 prints ".500".
  if (micros % 1000 == 0) {
    if (micros != 0) fmt::format_to(std::back_inserter(out), ".{:03}", micros / 1000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:06}", micros);
  }
  // The offset is always written as +00:00, never Z, since the count is UTC.
  out += "+00:00";
  return out;
}

std::expected<Timestamp, TimeError> Timestamp::parse_from_rfc3339(std::string_view text) {
  return Rfc3339Parser(text).parse();
}

std::string to_string(Timestamp t) {
  auto text = t.to_rfc3339();
  // to_rfc3339 returns no error kind other than the overflow, so this branch covers only dates
  // outside the covered years.
  if (!text) return fmt::format("Timestamp({})", t.to_micros_since_unix_epoch());
  return std::move(*text);
}

std::string debug(Timestamp t) {
  return fmt::format("Timestamp {{ __timestamp_micros_since_unix_epoch__: {} }}",
                     t.to_micros_since_unix_epoch());
}

}  // namespace tavr
