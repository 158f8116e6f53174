/*
 * Tests for the tavr Timestamp and TimeDuration types, each built from a signed 64-bit microsecond
 * count. Timestamp counts from the Unix epoch, and its tests pin down several things: RFC 3339
 * text in both directions, checked and panicking arithmetic, conversion to and from
 * std::chrono::system_clock and nanosecond durations, and the eight-byte btavn wire form. The
 * TimeDuration tests cover its signed display, truncating conversion, overflow handling and wire
 * bytes. Panics are seen as support::Panic exceptions through panic_message. Tables of cases drive
 * most tests, and every assertion streams the failing input.
 */
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../hex_bytes.hpp"
#include "support/panic.hpp"
#include "tavr/btavn.hpp"
#include "tavr/time_duration.hpp"
#include "tavr/timestamp.hpp"

// Readable values in failure messages.
namespace tavr {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in namespace
// tavr for failing assertions to print the debug form.
void PrintTo(const Timestamp& t, std::ostream* os) {
  *os << debug(t);
}
void PrintTo(const TimeDuration& d, std::ostream* os) {
  *os << debug(d);
}
void PrintTo(const TimeError& e, std::ostream* os) {
  *os << debug(e);
}
}  // namespace tavr

namespace {

using namespace std::chrono_literals;
using tavr::TimeDuration;
using tavr::TimeError;
using tavr::Timestamp;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// The counts of 0000-01-01T00:00:00 and 9999-12-31T23:59:59.999999, the span of four-digit years.
constexpr std::int64_t YEAR_0_START = -62'167'219'200'000'000;
// Text round trips work only between these two counts, because the parser accepts four-digit years
// only.
constexpr std::int64_t YEAR_9999_END = 253'402'300'799'999'999;
// The counts of -262143-01-01T00:00:00 and 262143-12-31T23:59:59.999999, the span of the calendar.
constexpr std::int64_t CALENDAR_START = -8'334'601'228'800'000'000;
// Formatting succeeds from CALENDAR_START to CALENDAR_END inclusive. One microsecond past either
// end gives an OverflowsDateTime error.
constexpr std::int64_t CALENDAR_END = 8'210'298'412'799'999'999;

// Display text of the OverflowsDateTime error, which is the same for every count that cannot be
// formatted.
constexpr std::string_view OVERFLOWS_DATE_TIME =
    "Timestamp with i64 microseconds since Unix epoch overflows DateTime";
// Display text of every InvalidFormat error. The specific reason is available only through
// cause().
constexpr std::string_view INVALID_FORMAT =
    "Invalid timestamp format. Expected RFC 3339 format (e.g. '2025-02-10 15:45:30').";

Timestamp ts(std::int64_t micros) {
  return Timestamp::from_micros_since_unix_epoch(micros);
}
TimeDuration us(std::int64_t micros) {
  return TimeDuration::from_micros(micros);
}

// Runs f and returns the message of the support::Panic it throws. A call that returns normally
// yields "<no panic>", so a panic that fails to happen shows up as a string mismatch instead of
// ending the test. Other exception types propagate.
template <class F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const support::Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

// ---- text forms ----

struct Formatted {
  std::int64_t micros;
  const char* text;
};

// Expected text for each count. The fraction is omitted for whole seconds, uses three digits for a
// whole number of milliseconds and six otherwise: 1'500'000 gives .500 and 10 gives .000010. Years
// outside 0000..9999 take a sign and at least four digits, as in +10000 and -0001.
const Formatted FORMATTED[] = {
    {0, "1970-01-01T00:00:00+00:00"},
    {1'500'000, "1970-01-01T00:00:01.500+00:00"},
    {1, "1970-01-01T00:00:00.000001+00:00"},
    {-1, "1969-12-31T23:59:59.999999+00:00"},
    {86'399'999'999, "1970-01-01T23:59:59.999999+00:00"},
    {1'000, "1970-01-01T00:00:00.001+00:00"},
    {-1'000, "1969-12-31T23:59:59.999+00:00"},
    {10, "1970-01-01T00:00:00.000010+00:00"},
    {-1'000'000, "1969-12-31T23:59:59+00:00"},
    {123'456'789, "1970-01-01T00:02:03.456789+00:00"},
    {1'739'198'730'000'000, "2025-02-10T14:45:30+00:00"},
    {951'782'400'000'000, "2000-02-29T00:00:00+00:00"},         // leap day of a 400-year
    {1'709'210'096'789'000, "2024-02-29T12:34:56.789+00:00"},   // leap day of a 4-year
    {-2'203'891'200'001'000, "1900-02-28T23:59:59.999+00:00"},  // 1900 has no leap day
    {-2'203'891'200'000'000, "1900-03-01T00:00:00+00:00"},
    {YEAR_9999_END, "9999-12-31T23:59:59.999999+00:00"},
    {YEAR_9999_END + 1, "+10000-01-01T00:00:00+00:00"},
    {YEAR_0_START, "0000-01-01T00:00:00+00:00"},
    {YEAR_0_START - 1, "-0001-12-31T23:59:59.999999+00:00"},
    {YEAR_0_START - 86'400'000'000LL * 365, "-0001-01-01T00:00:00+00:00"},  // year -1 has no leap day
    {CALENDAR_END, "+262143-12-31T23:59:59.999999+00:00"},
    {CALENDAR_START, "-262143-01-01T00:00:00+00:00"},
};

TEST(Timestamp, FormatsAsRfc3339) {
  // to_rfc3339, tavr::to_string and fmt must all give the same text for counts inside the
  // calendar.
  for (const auto& c : FORMATTED) {
    const auto text = ts(c.micros).to_rfc3339();
    ASSERT_TRUE(text.has_value()) << c.micros;
    EXPECT_EQ(*text, c.text) << c.micros;
    EXPECT_EQ(tavr::to_string(ts(c.micros)), c.text) << c.micros;
    EXPECT_EQ(fmt::to_string(ts(c.micros)), c.text) << c.micros;
  }
}

TEST(Timestamp, DatesOutsideTheCalendarFailToFormat) {
  // Counts just past either end of the calendar, and the int64 extremes, all fail with the same
  // error, which has no cause.
  for (std::int64_t micros : {CALENDAR_END + 1, CALENDAR_START - 1, I64_MAX, I64_MIN}) {
    const auto text = ts(micros).to_rfc3339();
    ASSERT_FALSE(text.has_value()) << micros;
    EXPECT_EQ(text.error(), TimeError::overflows_date_time());
    EXPECT_EQ(text.error().kind(), TimeError::Kind::OverflowsDateTime);
    EXPECT_EQ(fmt::to_string(text.error()), OVERFLOWS_DATE_TIME);
    EXPECT_EQ(text.error().cause(), std::nullopt);
    EXPECT_EQ(tavr::debug(text.error()),
              fmt::format("TimeError {{ message: \"{}\", cause: None }}", OVERFLOWS_DATE_TIME));
    // Display does not panic for them.
    EXPECT_EQ(fmt::to_string(ts(micros)), fmt::format("Timestamp({})", micros));
  }
}

TEST(Timestamp, DateMatchesTheStandardCalendar) {
  // std::chrono's civil calendar as an independent oracle, over its years -32767..32767.
  using namespace std::chrono;
  // Day numbers of the first and last date in std::chrono's range. These lie inside the calendar's
  // ±262143 years, so every sampled day must format.
  const auto first = sys_days{year{-32767} / January / 1}.time_since_epoch().count();
  const auto last = sys_days{year{32767} / December / 31}.time_since_epoch().count();
  // The fixed seed keeps the 3000 sampled days the same on every run.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> day_of(first, last);
  // Fixed edge days. Day 0 is 1970-01-01, and 11'016 is 2000-02-29 (951'782'400 seconds / 86'400).
  // Day 11'017 checks the step into March of a 400-year leap year, and -1 the day before the
  // epoch.
  std::vector<std::int64_t> days_to_check = {first, last, -1, 0, 1, 59, 60, 11'016, 11'017};
  for (int i = 0; i < 3000; ++i)
    days_to_check.push_back(day_of(rng));
  for (std::int64_t day : days_to_check) {
    const year_month_day expected{sys_days{days{day}}};
    const auto text = ts(day * 86'400'000'000LL).to_rfc3339();
    ASSERT_TRUE(text.has_value()) << day;
    long long y = 0;
    unsigned m = 0, d = 0;
    // %lld accepts a leading + or -, so expanded years such as +10000 and -0001 read back as 10000
    // and -1. Only the date part is read and the time part is ignored.
    ASSERT_EQ(std::sscanf(text->c_str(), "%lld-%u-%u", &y, &m, &d), 3) << *text;
    EXPECT_EQ(y, static_cast<int>(expected.year())) << *text;
    EXPECT_EQ(m, static_cast<unsigned>(expected.month())) << *text;
    EXPECT_EQ(d, static_cast<unsigned>(expected.day())) << *text;
  }
}

struct Parsed {
  const char* text;
  std::int64_t micros;
};

// Texts the parser must accept, with their UTC counts. T, Z and the separators may be lower case,
// a space may replace T, and -00:00 means UTC. The fraction may have any number of digits, of
// which only the first six are kept. The offset is subtracted, so 15:45:30+01:00 is 14:45:30 UTC.
// Offsets reach ±23:59, which can push the result outside years 0000..9999, as the +00:01 and
// -23:59 rows show.
const Parsed PARSED[] = {
    {"1970-01-01T00:00:00+00:00", 0},
    {"1970-01-01T00:00:00Z", 0},
    {"1970-01-01t00:00:00z", 0},
    {"1970-01-01 00:00:00-00:00", 0},
    {"1970-01-01T00:00:01.500+00:00", 1'500'000},
    {"1970-01-01T00:00:00.5Z", 500'000},
    {"1970-01-01T00:00:00.000001Z", 1},
    {"1970-01-01T00:00:00.123456789Z", 123'456},  // sub-microsecond digits dropped, not rounded
    {"1970-01-01T00:00:00.99999999999999999999Z", 999'999},
    {"1969-12-31T23:59:59.999999+00:00", -1},
    {"1970-01-01T23:59:59.999999+00:00", 86'399'999'999},
    {"2025-02-10 15:45:30+01:00", 1'739'198'730'000'000},  // converted to UTC
    {"2025-02-10T13:15:30-01:30", 1'739'198'730'000'000},
    {"2025-02-11T14:44:30+23:59", 1'739'198'730'000'000},
    {"1970-01-01T00:00:00-23:59", (23 * 3600 + 59 * 60) * 1'000'000LL},
    {"2000-02-29T00:00:00Z", 951'782'400'000'000},
    {"2024-02-29T12:34:56.789+00:00", 1'709'210'096'789'000},
    {"0000-01-01T00:00:00+00:00", YEAR_0_START},
    {"0000-01-01T00:00:00+00:01", YEAR_0_START - 60'000'000},  // lands in year -1
    {"9999-12-31T23:59:59.999999+00:00", YEAR_9999_END},
    {"9999-12-31T23:59:59.999999-23:59", YEAR_9999_END + (23 * 3600 + 59 * 60) * 1'000'000LL},
};

TEST(Timestamp, ParsesRfc3339) {
  for (const auto& c : PARSED) {
    const auto parsed = Timestamp::parse_from_rfc3339(c.text);
    // A failed parse prints the error's debug form, which includes the cause.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << tavr::debug(parsed.error());
    EXPECT_EQ(parsed->to_micros_since_unix_epoch(), c.micros) << c.text;
  }
}

// text is a std::string so that a row can hold an embedded NUL byte, as the 21-byte case does.
struct Rejected {
  std::string text;
  const char* cause;
};

// Each text paired with the cause the parser must report. Running out of input gives premature
// end. A wrong character where a digit, separator or offset belongs gives invalid characters.
// Bytes after a complete offset give trailing input. Well-formed fields with impossible values
// give out of range. Expanded years are rejected, even ones this library formats itself.
const Rejected REJECTED[] = {
    {"", "premature end of input"},
    {"2025", "premature end of input"},
    {"2025-02-10", "premature end of input"},
    {"2025-02-10T15:45", "premature end of input"},
    {"2025-02-10T15:45:30", "premature end of input"},  // the offset is mandatory
    {"2025-02-10T15:45:30.", "premature end of input"},
    {"2025-02-10T15:45:30+01", "premature end of input"},
    {"2025-02-10T15:45:30-", "premature end of input"},
    {"2025/02/10T15:45:30Z", "input contains invalid characters"},
    {"2025-02-10X15:45:30Z", "input contains invalid characters"},
    {"2025-2-10T15:45:30Z", "input contains invalid characters"},
    {"2025-02-10T15:45:30.Z", "input contains invalid characters"},
    {"2025-02-10T15:45:30+0100", "input contains invalid characters"},
    {"2025-02-10T15:45:30 +01:00", "input contains invalid characters"},
    {"2025-02-10T15:45:30UTC", "input contains invalid characters"},
    {"+10000-01-01T00:00:00+00:00", "input contains invalid characters"},  // RFC 3339 years have four digits
    {"-0001-12-31T23:59:59+00:00", "input contains invalid characters"},
    {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x95-02-10T15:45:30Z", "input contains invalid characters"},
    {"2025-02-10T15:45:30Zjunk", "trailing input"},
    {"2025-02-10T15:45:30+01:00 ", "trailing input"},
    {"2025-02-10T15:45:30+01:001", "trailing input"},
    {std::string("2025-02-10T15:45:30Z\0", 21), "trailing input"},
    {"2025-13-10T00:00:00Z", "input is out of range"},
    {"2025-00-10T00:00:00Z", "input is out of range"},
    {"2025-01-00T00:00:00Z", "input is out of range"},
    {"2025-01-32T00:00:00Z", "input is out of range"},
    {"2025-02-29T00:00:00Z", "input is out of range"},
    {"1900-02-29T00:00:00Z", "input is out of range"},
    {"2025-04-31T00:00:00Z", "input is out of range"},
    {"2025-02-10T24:00:00Z", "input is out of range"},
    {"2025-02-10T23:60:00Z", "input is out of range"},
    {"2016-12-31T23:59:60Z", "input is out of range"},  // no leap seconds
    {"2025-02-10T15:45:30+24:00", "input is out of range"},
    {"2025-02-10T15:45:30-99:00", "input is out of range"},
    {"2025-02-10T15:45:30+01:60", "input is out of range"},
};

TEST(Timestamp, RejectsWhatIsNotRfc3339) {
  for (const auto& c : REJECTED) {
    const auto parsed = Timestamp::parse_from_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    const TimeError& e = parsed.error();
    // Every rejection has the same kind and display text; only cause() tells them apart, and
    // equality compares the cause as well.
    EXPECT_EQ(e.kind(), TimeError::Kind::InvalidFormat) << c.text;
    EXPECT_EQ(e.cause(), c.cause) << c.text;
    EXPECT_EQ(e, TimeError::invalid_format(c.cause)) << c.text;
    EXPECT_EQ(fmt::to_string(e), INVALID_FORMAT) << c.text;
    EXPECT_EQ(tavr::to_string(e), INVALID_FORMAT) << c.text;
  }
}

TEST(Timestamp, ParseErrorDebugShowsTheCause) {
  const auto parsed = Timestamp::parse_from_rfc3339("2025-02-10");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(tavr::debug(parsed.error()),
            "TimeError { message: \"Invalid timestamp format. Expected RFC 3339 format (e.g. '2025-02-10 "
            "15:45:30').\", "
            "cause: Some(\"premature end of input\") }");
  // Errors of the same kind with different causes compare unequal, and so do errors of different
  // kinds.
  EXPECT_NE(TimeError::invalid_format("trailing input"), TimeError::invalid_format("premature end of input"));
  EXPECT_NE(TimeError::invalid_format("trailing input"), TimeError::overflows_date_time());
}

TEST(Timestamp, TextRoundTripsOverFourDigitYears) {
  std::mt19937_64 rng(42);
  // Only years 0000..9999 parse back, so samples are drawn from that span.
  std::uniform_int_distribution<std::int64_t> in_range(YEAR_0_START, YEAR_9999_END);
  // A second band of ±10^7 seconds, about 116 days, around the epoch.
  std::uniform_int_distribution<std::int64_t> near_epoch(-10'000'000'000'000, 10'000'000'000'000);
  std::vector<std::int64_t> counts = {YEAR_0_START, YEAR_9999_END, 0, -1, 1, 999, 1'000};
  for (int i = 0; i < 3000; ++i)
    counts.push_back(in_range(rng));
  for (int i = 0; i < 1000; ++i)
    counts.push_back(near_epoch(rng));
  for (int i = 0; i < 1000; ++i)
    counts.push_back(in_range(rng) / 1000 * 1000);  // millisecond texts
  for (std::int64_t micros : counts) {
    const auto text = ts(micros).to_rfc3339();
    ASSERT_TRUE(text.has_value()) << micros;
    const auto parsed = Timestamp::parse_from_rfc3339(*text);
    ASSERT_TRUE(parsed.has_value()) << *text << ": " << tavr::debug(parsed.error());
    // The parsed value must equal the original count exactly, with no rounding in either
    // direction.
    EXPECT_EQ(*parsed, ts(micros)) << *text;
  }
}

TEST(Timestamp, DebugForm) {
  EXPECT_EQ(tavr::debug(ts(1)), "Timestamp { __timestamp_micros_since_unix_epoch__: 1 }");
  EXPECT_EQ(tavr::debug(ts(I64_MIN)),
            "Timestamp { __timestamp_micros_since_unix_epoch__: -9223372036854775808 }");
  // The format spec pads the RFC 3339 text. Right-aligning the 25-character text in a width of 27
  // adds two leading spaces.
  EXPECT_EQ(fmt::format("[{:>27}]", ts(0)), "[  1970-01-01T00:00:00+00:00]");
}

// ---- arithmetic ----

TEST(Timestamp, ComparesByCount) {
  EXPECT_EQ(Timestamp::UNIX_EPOCH, ts(0));
  // A default-constructed Timestamp is the epoch, count 0.
  EXPECT_EQ(Timestamp{}, Timestamp::UNIX_EPOCH);
  EXPECT_LT(ts(-1), ts(0));
  EXPECT_GT(ts(I64_MAX), ts(I64_MIN));
  EXPECT_NE(ts(1), ts(2));
  EXPECT_EQ(ts(5).to_micros_since_unix_epoch(), 5);
}

TEST(Timestamp, CheckedArithmeticReportsOverflow) {
  EXPECT_EQ(ts(I64_MAX).checked_add(us(1)), std::nullopt);
  EXPECT_EQ(ts(I64_MIN).checked_sub(us(1)), std::nullopt);
  EXPECT_EQ(ts(I64_MIN).checked_add(us(-1)), std::nullopt);
  // Subtracting I64_MIN means adding 2^63. That overflows from 0, but from -1 it lands exactly on
  // I64_MAX. The next rows check that both limits can be reached without a false overflow.
  EXPECT_EQ(ts(0).checked_sub(us(I64_MIN)), std::nullopt);
  EXPECT_EQ(ts(-1).checked_sub(us(I64_MIN)), ts(I64_MAX));
  EXPECT_EQ(ts(I64_MAX - 1).checked_add(us(1)), ts(I64_MAX));
  EXPECT_EQ(ts(0).checked_sub(us(I64_MIN + 1)), ts(I64_MAX));
  EXPECT_EQ(ts(10).checked_add(us(-15)), ts(-5));

  // Platform durations are truncated to whole microseconds before the shift, so 2'999ns adds 2.
  EXPECT_EQ(ts(0).checked_add_duration(2'999ns), ts(2));
  EXPECT_EQ(ts(0).checked_sub_duration(1s), ts(-1'000'000));
  EXPECT_EQ(ts(I64_MAX).checked_add_duration(1us), std::nullopt);
  EXPECT_EQ(ts(I64_MIN).checked_sub_duration(1us), std::nullopt);
  // The widest duration still fits the count (nanoseconds / 1000).
  EXPECT_EQ(ts(0).checked_add_duration(std::chrono::nanoseconds::max()), ts(9'223'372'036'854'775));
}

TEST(Timestamp, OperatorsShiftAndPanicOnOverflow) {
  Timestamp t = ts(100);
  t += us(50);
  EXPECT_EQ(t, ts(150));
  t -= us(200);
  EXPECT_EQ(t, ts(-50));
  // -50 plus 1'000 microseconds gives 950.
  t += 1ms;
  EXPECT_EQ(t, ts(950));
  t -= 1'500ns;  // 1 µs: the remainder below a microsecond is dropped
  EXPECT_EQ(t, ts(949));
  EXPECT_EQ(ts(1) + us(2), ts(3));
  EXPECT_EQ(ts(1) - us(2), ts(-1));
  EXPECT_EQ(ts(0) + 2s, ts(2'000'000));
  EXPECT_EQ(ts(0) - 2s, ts(-2'000'000));

  // The operators panic instead of wrapping. There is one message for every overflowing addition
  // and one for every overflowing subtraction, whether the right side is a TimeDuration or a
  // chrono duration and whether the operator is binary or compound.
  EXPECT_EQ(panic_message([] { (void)(ts(I64_MAX) + us(1)); }), "overflow when adding duration to timestamp");
  EXPECT_EQ(panic_message([] { (void)(ts(I64_MIN) - us(1)); }),
            "overflow when subtracting duration from timestamp");
  EXPECT_EQ(panic_message([] { (void)(ts(I64_MAX) + 1us); }), "overflow when adding duration to timestamp");
  EXPECT_EQ(panic_message([] { (void)(ts(I64_MIN) - 1us); }),
            "overflow when subtracting duration from timestamp");
  EXPECT_EQ(panic_message([] {
              Timestamp u = ts(I64_MAX);
              u += us(1);
            }),
            "overflow when adding duration to timestamp");
  EXPECT_EQ(panic_message([] {
              Timestamp u = ts(I64_MIN);
              u -= 1us;
            }),
            "overflow when subtracting duration from timestamp");
}

TEST(Timestamp, DurationSince) {
  // The result is a non-negative chrono nanosecond duration, so equal timestamps give zero and an
  // earlier receiver gives nullopt.
  EXPECT_EQ(ts(7).duration_since(ts(7)), std::chrono::nanoseconds::zero());
  EXPECT_EQ(ts(1'000'000).duration_since(ts(0)), 1s);
  EXPECT_EQ(ts(1'500'001).duration_since(ts(0)), 1'500'001'000ns);
  EXPECT_EQ(ts(0).duration_since(ts(1)), std::nullopt);              // earlier is later
  EXPECT_EQ(ts(I64_MAX).duration_since(ts(I64_MIN)), std::nullopt);  // difference beyond 64 bits
  // The difference fits the count but not the duration's int64 nanoseconds.
  EXPECT_EQ(ts(9'223'372'036'854'775).duration_since(ts(0)), 9'223'372'036'854'775'000ns);
  // 9'223'372'036'854'776 us is 9'223'372'036'854'776'000 ns. That is past the int64 limit, which
  // ends in ...775'807, so the result is empty.
  EXPECT_EQ(ts(9'223'372'036'854'776).duration_since(ts(0)), std::nullopt);
}

TEST(Timestamp, TimeDurationSince) {
  // Unlike duration_since, time_duration_since allows negative results. 0 minus 1'000'000 is minus
  // one second, shown with a sign and six fraction digits.
  const auto d = ts(0).time_duration_since(ts(1'000'000));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->to_micros(), -1'000'000);
  EXPECT_EQ(fmt::to_string(*d), "-1.000000");
  EXPECT_EQ(ts(5).time_duration_since(ts(5)), us(0));
  EXPECT_EQ(ts(1'000'000).time_duration_since(ts(0)), us(1'000'000));
  // I64_MIN - 1 and I64_MAX - (-1) overflow. -1 - I64_MAX is exactly I64_MIN, so it succeeds.
  EXPECT_EQ(ts(I64_MIN).time_duration_since(ts(1)), std::nullopt);
  EXPECT_EQ(ts(I64_MAX).time_duration_since(ts(-1)), std::nullopt);
  EXPECT_EQ(ts(-1).time_duration_since(ts(I64_MAX)), us(I64_MIN));
}

// ---- the platform clock ----

TEST(Timestamp, SystemClockRoundTrips) {
  using std::chrono::system_clock;
  // A value-initialized system_clock time point is the Unix epoch.
  const system_clock::time_point epoch{};
  EXPECT_EQ(Timestamp::from_system_time(epoch), Timestamp::UNIX_EPOCH);
  EXPECT_EQ(Timestamp::UNIX_EPOCH.to_system_time(), epoch);
  EXPECT_EQ(ts(1'500'000).to_system_time(), epoch + 1'500ms);
  // Negative counts convert to time points before the epoch.
  EXPECT_EQ(ts(-1'500'001).to_system_time(), epoch - 1'500'001us);
  EXPECT_EQ(Timestamp::from_system_time(epoch + 1'999ns), ts(1));  // below a microsecond is dropped
  // The constructor and the conversion operator give the same results as from_system_time and
  // to_system_time.
  EXPECT_EQ(Timestamp(epoch + 3s), ts(3'000'000));
  EXPECT_EQ(static_cast<system_clock::time_point>(ts(42)), epoch + 42us);
  // Only non-negative counts appear in this loop, because from_system_time panics on times before
  // the epoch.
  for (std::int64_t micros : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1'739'198'730'123'456},
                              std::int64_t{9'223'372'036'854'775}}) {
    EXPECT_EQ(Timestamp::from_system_time(ts(micros).to_system_time()), ts(micros)) << micros;
  }
  // The extreme counts system_clock can hold, on both sides.
  EXPECT_EQ(ts(9'223'372'036'854'775).to_system_time().time_since_epoch().count(), 9'223'372'036'854'775'000);
  EXPECT_EQ(ts(-9'223'372'036'854'775).to_system_time().time_since_epoch().count(),
            -9'223'372'036'854'775'000);
}

TEST(Timestamp, SystemClockFailuresPanic) {
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  // Conversion into a Timestamp rejects any time before the epoch, even one nanosecond before. The
  // constructor from a time point panics the same way.
  EXPECT_EQ(panic_message([&] { (void)Timestamp::from_system_time(epoch - 1ns); }),
            "SystemTime predates the Unix epoch");
  EXPECT_EQ(panic_message([&] { (void)Timestamp(system_clock::time_point::min()); }),
            "SystemTime predates the Unix epoch");
  // Counts beyond ±9'223'372'036'854'775 microseconds cannot become a time point. The panic
  // message says which side overflowed.
  for (std::int64_t micros : {std::int64_t{9'223'372'036'854'776}, I64_MAX}) {
    EXPECT_EQ(panic_message([&] { (void)ts(micros).to_system_time(); }),
              "Timestamp with i64 microseconds since Unix epoch overflows SystemTime")
        << micros;
  }
  for (std::int64_t micros : {std::int64_t{-9'223'372'036'854'776}, I64_MIN}) {
    EXPECT_EQ(panic_message([&] { (void)static_cast<system_clock::time_point>(ts(micros)); }),
              "Timestamp with i64 microseconds before Unix epoch overflows SystemTime")
        << micros;
  }
}

TEST(Timestamp, FromDurationSinceUnixEpoch) {
  EXPECT_EQ(Timestamp::from_duration_since_unix_epoch(0ns), Timestamp::UNIX_EPOCH);
  // Parts below a microsecond are dropped, so 1s + 999ns gives exactly one second.
  EXPECT_EQ(Timestamp::from_duration_since_unix_epoch(1s + 999ns), ts(1'000'000));
  EXPECT_EQ(Timestamp::from_duration_since_unix_epoch(std::chrono::nanoseconds::max()),
            ts(9'223'372'036'854'775));
  // A negative duration panics instead of producing a timestamp before the epoch.
  EXPECT_EQ(panic_message([] { (void)Timestamp::from_duration_since_unix_epoch(-1ns); }),
            "negative Duration since Unix epoch");
}

TEST(Timestamp, NowIsTheSystemClock) {
  using std::chrono::floor;
  using std::chrono::microseconds;
  using std::chrono::system_clock;
  // The clock is read before and after now(), and each reading is floored to microseconds. now()
  // must fall between the two floored readings.
  const auto before = floor<microseconds>(system_clock::now()).time_since_epoch().count();
  const Timestamp now = Timestamp::now();
  const auto after = floor<microseconds>(system_clock::now()).time_since_epoch().count();
  EXPECT_LE(before, now.to_micros_since_unix_epoch());
  EXPECT_LE(now.to_micros_since_unix_epoch(), after);
}

// ---- wire form ----

TEST(Timestamp, WireBytesAreTheCount) {
  using tavr::btavn::from_bytes;
  using tavr::btavn::to_vec;
  // Each count with its eight little-endian two's complement bytes. -1 is all ff, and I64_MIN sets
  // only the top bit of the last byte.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1, "01 00 00 00 00 00 00 00"},
      {-1, "ff ff ff ff ff ff ff ff"},
      {1'739'198'730'000'000, "80 d6 7e c2 ca 2d 06 00"},
      {I64_MIN, "00 00 00 00 00 00 00 80"},
  };
  for (const auto& [micros, golden] : cases) {
    EXPECT_EQ(to_vec(ts(micros)).value(), hex_bytes(golden)) << golden;
    // to_len gives the encoded size, which is 8 in every case here.
    EXPECT_EQ(tavr::btavn::to_len(ts(micros)).value(), 8u);
    EXPECT_EQ(from_bytes<Timestamp>(hex_bytes(golden)).value(), ts(micros)) << golden;
  }
  // The single field name is the same one the debug form shows.
  EXPECT_EQ(tavr::field_names<Timestamp>()[0], "__timestamp_micros_since_unix_epoch__");

  const auto short_input = from_bytes<Timestamp>(hex_bytes("01 02 03"));
  ASSERT_FALSE(short_input.has_value());
  // A short buffer fails with a BufferLength error that names i64 and gives both byte counts.
  EXPECT_EQ(fmt::to_string(short_input.error()), "data too short for i64: Expected 8, given 3");
  EXPECT_EQ(fmt::to_string(from_bytes<Timestamp>({}).error()), "data too short for i64: Expected 8, given 0");
}

// ---- TimeDuration ----

TEST(TimeDuration, Display) {
  // The text always has a sign, even for zero, then whole seconds and exactly six fraction digits.
  // I64_MIN shows its full magnitude.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1'500'000, "+1.500000"},
      {-1, "-0.000001"},
      {0, "+0.000000"},
      {61'000'000, "+61.000000"},
      {-1'500'000, "-1.500000"},
      {1, "+0.000001"},
      {999'999, "+0.999999"},
      {I64_MAX, "+9223372036854.775807"},
      {I64_MIN, "-9223372036854.775808"},
  };
  for (const auto& [micros, text] : cases) {
    EXPECT_EQ(tavr::to_string(us(micros)), text);
    EXPECT_EQ(fmt::to_string(us(micros)), text);
  }
  // Format specs pad the text, so the nine characters of +0.000000 become ten.
  EXPECT_EQ(fmt::format("[{:<10}]", us(0)), "[+0.000000 ]");
}

TEST(TimeDuration, DebugForm) {
  EXPECT_EQ(tavr::debug(us(-1)), "TimeDuration { __time_duration_micros__: -1 }");
  EXPECT_EQ(tavr::debug(us(1'500'000)), "TimeDuration { __time_duration_micros__: 1500000 }");
}

TEST(TimeDuration, FromPlatformDuration) {
  EXPECT_EQ(TimeDuration::from_duration(1'500ns), us(1));
  EXPECT_EQ(TimeDuration::from_duration(2s + 999ns), us(2'000'000));
  EXPECT_EQ(TimeDuration(61s), us(61'000'000));
  EXPECT_EQ(TimeDuration::from_duration(-1'500ns), us(-1));  // truncated toward zero, like the positive side
  // nanoseconds::max() is 9'223'372'036'854'775'807 ns, which truncates to 9'223'372'036'854'775
  // us. min() truncates toward zero to the negation of that.
  EXPECT_EQ(TimeDuration::from_duration(std::chrono::nanoseconds::max()), us(9'223'372'036'854'775));
  EXPECT_EQ(TimeDuration::from_duration(std::chrono::nanoseconds::min()), us(-9'223'372'036'854'775));
  EXPECT_EQ(TimeDuration().to_micros(), 0);
}

TEST(TimeDuration, Abs) {
  // The magnitude of I64_MIN does not fit in int64, so abs yields I64_MAX.
  EXPECT_EQ(us(I64_MIN).abs().to_micros(), 9'223'372'036'854'775'807);
  EXPECT_EQ(us(I64_MIN + 1).abs(), us(I64_MAX));
  EXPECT_EQ(us(-5).abs(), us(5));
  EXPECT_EQ(us(5).abs(), us(5));
  EXPECT_EQ(us(0).abs(), us(0));
}

TEST(TimeDuration, Arithmetic) {
  EXPECT_EQ(us(I64_MAX).checked_add(us(1)), std::nullopt);
  EXPECT_EQ(us(I64_MIN).checked_add(us(-1)), std::nullopt);
  EXPECT_EQ(us(I64_MIN).checked_sub(us(1)), std::nullopt);
  // 0 - I64_MIN would be 2^63, one past I64_MAX, while -1 - I64_MIN is exactly I64_MAX.
  EXPECT_EQ(us(0).checked_sub(us(I64_MIN)), std::nullopt);
  EXPECT_EQ(us(-1).checked_sub(us(I64_MIN)), us(I64_MAX));
  // Operands of opposite sign cannot overflow an addition: I64_MAX + I64_MIN is -1.
  EXPECT_EQ(us(I64_MAX).checked_add(us(I64_MIN)), us(-1));
  EXPECT_EQ(us(2) + us(3), us(5));
  EXPECT_EQ(us(2) - us(3), us(-1));
  TimeDuration d = us(10);
  d += us(5);
  d -= us(20);
  EXPECT_EQ(d, us(-5));

  // The operators panic on overflow, and the compound and binary forms share their messages.
  EXPECT_EQ(panic_message([] { (void)(us(I64_MAX) + us(1)); }), "overflow when adding durations");
  EXPECT_EQ(panic_message([] { (void)(us(I64_MIN) - us(1)); }), "overflow when subtracting durations");
  EXPECT_EQ(panic_message([] {
              TimeDuration e = us(I64_MIN);
              e += us(-1);
            }),
            "overflow when adding durations");
  EXPECT_EQ(panic_message([] {
              TimeDuration e = us(0);
              e -= us(I64_MIN);
            }),
            "overflow when subtracting durations");
}

TEST(TimeDuration, ComparesByCount) {
  EXPECT_LT(us(-1), us(0));
  EXPECT_GT(us(I64_MAX), us(I64_MIN));
  EXPECT_EQ(us(3), us(3));
  EXPECT_NE(us(3), us(-3));
}

TEST(TimeDuration, WireBytesAreTheCount) {
  using tavr::btavn::from_bytes;
  using tavr::btavn::to_vec;
  EXPECT_EQ(to_vec(us(1'500'000)).value(), hex_bytes("60 e3 16 00 00 00 00 00"));
  EXPECT_EQ(to_vec(us(-1)).value(), hex_bytes("ff ff ff ff ff ff ff ff"));
  EXPECT_EQ(from_bytes<TimeDuration>(hex_bytes("60 e3 16 00 00 00 00 00")).value(), us(1'500'000));
  EXPECT_EQ(tavr::field_names<TimeDuration>()[0], "__time_duration_micros__");
  // Seven bytes are one short of an int64, so decoding fails and the error names i64 as the type
  // being read.
  const auto short_input = from_bytes<TimeDuration>(hex_bytes("ff ff ff ff ff ff ff"));
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(fmt::to_string(short_input.error()), "data too short for i64: Expected 8, given 7");
  EXPECT_EQ(tavr::debug(short_input.error()), "BufferLength { for_type: \"i64\", expected: 8, given: 7 }");
}

}  // namespace
