/*
 * Tests for the btavn binary encoding of tavr values. Each case encodes a value, compares the
 * bytes with a hex golden, checks to_len against the byte count and decodes the value back.
 * Integers and floats are fixed-width little-endian. Strings, byte buffers and vectors carry a
 * four-byte little-endian length prefix, and optionals a one-byte tag. Decode failures are checked
 * by both their display and debug texts, and a record is shown to be its fields encoded one after
 * another.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../hex_bytes.hpp"
#include "tavr/btavn.hpp"

namespace {

using tavr::DecodeError;
using tavr::btavn::from_bytes;
using tavr::btavn::to_len;
using tavr::btavn::to_vec;

// Checks one value in all three directions: to_vec must produce exactly the golden bytes, to_len
// must predict their count, and from_bytes must return an equal value.
template <class T>
void expect_round_trip(const T& value, std::string_view golden) {
  const auto bytes = hex_bytes(golden);
  auto encoded = to_vec(value);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, bytes) << golden;
  EXPECT_EQ(to_len(value).value(), bytes.size()) << golden;
  auto decoded = from_bytes<T>(bytes);
  ASSERT_TRUE(decoded.has_value()) << golden << ": " << fmt::to_string(decoded.error());
  // Floats are compared by bit pattern. NaN never equals itself and -0.0 equals +0.0, so == would
  // pass or fail for the wrong reason.
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    EXPECT_EQ(std::bit_cast<Bits>(*decoded), std::bit_cast<Bits>(value)) << golden;
  } else {
    EXPECT_TRUE(*decoded == value) << golden;
  }
}

TEST(BtavnValues, FixedWidthKindsHaveTheirExactBytes) {
  expect_round_trip(false, "00");
  expect_round_trip(true, "01");
  expect_round_trip(std::uint8_t{0xab}, "ab");
  expect_round_trip(std::int8_t{-2}, "fe");
  // Multi-byte integers are little-endian, so 0x0102 becomes 02 01.
  expect_round_trip(std::uint16_t{0x0102}, "02 01");
  expect_round_trip(std::int16_t{-2}, "fe ff");
  expect_round_trip(std::uint32_t{0x01020304}, "04 03 02 01");
  expect_round_trip(std::int32_t{std::numeric_limits<std::int32_t>::min()}, "00 00 00 80");
  expect_round_trip(std::uint64_t{0x0102030405060708}, "08 07 06 05 04 03 02 01");
  expect_round_trip(std::int64_t{-1}, "ff ff ff ff ff ff ff ff");
  // 128-bit values are written low 64 bits first, each half little-endian.
  expect_round_trip(tavr::u128{1}, "01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00");
  expect_round_trip((tavr::u128{0x0102030405060708} << 64) | 0x090a0b0c0d0e0f10,
                    "10 0f 0e 0d 0c 0b 0a 09  08 07 06 05 04 03 02 01");
  expect_round_trip(tavr::i128{-2}, "fe ff ff ff ff ff ff ff  ff ff ff ff ff ff ff ff");
  // Goldens may be written with or without spaces; 64 hex digits are the 32 bytes of a u256.
  expect_round_trip(tavr::u256{1}, "01" + std::string(62, '0'));
  // The four limbs are written in the order given, each as eight little-endian bytes, so limb 0
  // comes first.
  expect_round_trip(
      tavr::u256::from_limbs({1, 2, 3, 0x0400000000000005}),
      "01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00  03 00 00 00 00 00 00 00  05 00 00 00 00 00 00 04");
  expect_round_trip(tavr::i256{-1}, std::string(64, 'f'));
  expect_round_trip(1.5f, "00 00 c0 3f");
  // Negative zero keeps its sign bit, which only the bitwise comparison can tell apart from +0.0.
  expect_round_trip(-0.0, "00 00 00 00 00 00 00 80");
  expect_round_trip(std::numeric_limits<double>::infinity(), "00 00 00 00 00 00 f0 7f");
  // A NaN keeps its payload bits.
  expect_round_trip(std::bit_cast<float>(std::uint32_t{0x7fc12345}), "45 23 c1 7f");
  expect_round_trip(std::bit_cast<double>(std::uint64_t{0xfff0000000000001}), "01 00 00 00 00 00 f0 ff");
}

TEST(BtavnValues, LengthPrefixedKinds) {
  // Lengths are four-byte little-endian counts, so an empty string is just a zero count.
  expect_round_trip(std::string(), "00 00 00 00");
  expect_round_trip(std::string("hi"), "02 00 00 00 68 69");
  // The length counts bytes, so this two-byte text has length 2.
  expect_round_trip(std::string("\xc3\xa9"), "02 00 00 00 c3 a9");  // counts bytes, not characters
  expect_round_trip(std::vector<std::uint32_t>{}, "00 00 00 00");
  expect_round_trip(std::vector<std::uint16_t>{1, 2}, "02 00 00 00 01 00 02 00");
  // Each string in the vector carries its own length prefix after the vector's element count.
  expect_round_trip(std::vector<std::string>{"a", ""}, "02 00 00 00 01 00 00 00 61 00 00 00 00");
  expect_round_trip(std::vector<std::uint8_t>{1, 2, 3}, "03 00 00 00 01 02 03");
  // A support::Bytes buffer encodes the same way as a vector of bytes.
  expect_round_trip(support::Bytes::copy_from(hex_bytes("01 02 03")), "03 00 00 00 01 02 03");
  // Optional tags: 00 means a value is present and its encoding follows, and 01 means empty with
  // nothing after.
  expect_round_trip(std::optional<std::string>(), "01");
  expect_round_trip(std::optional<std::string>(""), "00 00 00 00 00");
  expect_round_trip(std::optional<std::uint8_t>(7), "00 07");
  // A present outer optional holding an empty inner one is tag 00 followed by tag 01.
  expect_round_trip(std::optional<std::optional<bool>>(std::optional<bool>()), "00 01");
  // Unit takes no bytes at all.
  expect_round_trip(tavr::Unit{}, "");
}

TEST(BtavnValues, DecodeStopsRightAfterTheValue) {
  const auto bytes = hex_bytes("05 ff");
  // from_cursor reads exactly one value and leaves the cursor on the next byte, so values can be
  // read back to back.
  tavr::ReadCursor cursor(bytes);
  EXPECT_EQ(tavr::btavn::from_cursor<std::uint8_t>(cursor).value(), 5);
  EXPECT_EQ(cursor.remaining(), 1u);
  EXPECT_EQ(tavr::btavn::from_cursor<std::uint8_t>(cursor).value(), 0xff);
  EXPECT_EQ(cursor.remaining(), 0u);
  // Unit decodes from empty input, because it needs no bytes.
  EXPECT_TRUE(from_bytes<tavr::Unit>({}).has_value());
}

// One expected decode failure: a label for messages, the hex input, and the error's display and
// debug texts.
struct DecodeFailure {
  const char* what;
  std::string bytes;
  std::string display;
  std::string debug;
};

template <class T>
DecodeFailure failure(const char* what, std::string bytes, std::string display, std::string debug) {
  return {what, std::move(bytes), std::move(display), std::move(debug)};
}

// Decodes the hex as T and requires it to fail. The display text must match through both fmt and
// tavr::to_string, and the debug text must match as well.
template <class T>
void expect_failure(const DecodeFailure& c) {
  auto decoded = from_bytes<T>(hex_bytes(c.bytes));
  ASSERT_FALSE(decoded.has_value()) << c.what;
  EXPECT_EQ(fmt::to_string(decoded.error()), c.display) << c.what;
  EXPECT_EQ(tavr::to_string(decoded.error()), c.display) << c.what;
  EXPECT_EQ(tavr::debug(decoded.error()), c.debug) << c.what;
}

TEST(BtavnValues, DecodeFailuresHaveTheirExactTexts) {
  expect_failure<std::uint32_t>({"short u32", "01 02 03", "data too short for u32: Expected 4, given 3",
                                 "BufferLength { for_type: \"u32\", expected: 4, given: 3 }"});
  // bool accepts only bytes 0 and 1; any other byte gives InvalidBool carrying that byte.
  expect_failure<bool>({"bad bool", "02", "byte 2 not valid as `bool` (must be 0 or 1)", "InvalidBool(2)"});
  // bool is read as a u8 first, so empty input reports a short u8 rather than a short bool.
  expect_failure<bool>({"empty bool", "", "data too short for u8: Expected 1, given 0",
                        "BufferLength { for_type: \"u8\", expected: 1, given: 0 }"});
  // A length prefix of 10 with only four bytes left fails before any UTF-8 check, and the error
  // names the byte slice.
  expect_failure<std::string>({"short string", "0a 00 00 00 61 62 63 64",
                               "data too short for [u8]: Expected 10, given 4",
                               "BufferLength { for_type: \"[u8]\", expected: 10, given: 4 }"});
  expect_failure<std::string>({"bad utf8", "02 00 00 00 ff fe", "invalid utf8", "InvalidUtf8"});
  // An encoded surrogate and an overlong encoding are rejected as invalid UTF-8, the same as
  // plainly bad bytes.
  expect_failure<std::string>({"surrogate", "03 00 00 00 ed a0 80", "invalid utf8", "InvalidUtf8"});
  expect_failure<std::string>({"overlong", "02 00 00 00 c0 80", "invalid utf8", "InvalidUtf8"});
  // Tags other than 00 and 01 are unknown for an optional, and the error names the option sum
  // type.
  expect_failure<std::optional<int>>({"option tag", "02", "unknown tag 0x2 for sum type option",
                                      "InvalidTag { tag: 2, sum_name: Some(\"option\") }"});
  expect_failure<std::vector<std::uint8_t>>({"short bytes", "05 00 00 00 01",
                                             "data too short for [u8]: Expected 5, given 1",
                                             "BufferLength { for_type: \"[u8]\", expected: 5, given: 1 }"});
  // Floats are read through the unsigned integer of the same width, so short input names u32 or
  // u64.
  expect_failure<float>({"short f32", "00 00", "data too short for u32: Expected 4, given 2",
                         "BufferLength { for_type: \"u32\", expected: 4, given: 2 }"});
  expect_failure<double>({"short f64", "", "data too short for u64: Expected 8, given 0",
                          "BufferLength { for_type: \"u64\", expected: 8, given: 0 }"});
  expect_failure<std::int8_t>({"i8", "", "data too short for i8: Expected 1, given 0",
                               "BufferLength { for_type: \"i8\", expected: 1, given: 0 }"});
  expect_failure<std::uint16_t>({"u16", "01", "data too short for u16: Expected 2, given 1",
                                 "BufferLength { for_type: \"u16\", expected: 2, given: 1 }"});
  expect_failure<std::int16_t>({"i16", "01", "data too short for i16: Expected 2, given 1",
                                "BufferLength { for_type: \"i16\", expected: 2, given: 1 }"});
  expect_failure<std::int32_t>({"i32", "01", "data too short for i32: Expected 4, given 1",
                                "BufferLength { for_type: \"i32\", expected: 4, given: 1 }"});
  expect_failure<std::uint64_t>({"u64", "01", "data too short for u64: Expected 8, given 1",
                                 "BufferLength { for_type: \"u64\", expected: 8, given: 1 }"});
  expect_failure<std::int64_t>({"i64", "01", "data too short for i64: Expected 8, given 1",
                                "BufferLength { for_type: \"i64\", expected: 8, given: 1 }"});
  expect_failure<tavr::u128>({"u128", "01", "data too short for u128: Expected 16, given 1",
                              "BufferLength { for_type: \"u128\", expected: 16, given: 1 }"});
  expect_failure<tavr::i128>({"i128", "01", "data too short for i128: Expected 16, given 1",
                              "BufferLength { for_type: \"i128\", expected: 16, given: 1 }"});
  expect_failure<tavr::u256>({"u256", "01", "data too short for u256: Expected 32, given 1",
                              "BufferLength { for_type: \"u256\", expected: 32, given: 1 }"});
  expect_failure<tavr::i256>({"i256", "01", "data too short for i256: Expected 32, given 1",
                              "BufferLength { for_type: \"i256\", expected: 32, given: 1 }"});
}

TEST(BtavnValues, RecordExampleOfTheWireFormat) {
  struct Parts {
    std::uint8_t n;
    std::string s;
    std::optional<std::string> o;
    bool b;
  };
  // Encoded field by field in order, the way a record is.
  auto encode = [](const Parts& p) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(tavr::btavn::serialize_into_btavn(p.n, out));
    EXPECT_TRUE(tavr::btavn::serialize_into_btavn(p.s, out));
    EXPECT_TRUE(tavr::btavn::serialize_into_btavn(p.o, out));
    EXPECT_TRUE(tavr::btavn::serialize_into_btavn(p.b, out));
    return out;
  };
  // A record is its fields back to back with no header. Here that is 07, then length 2 and hi,
  // then 01 for the empty optional, then 01 for true.
  EXPECT_EQ(encode({7, "hi", std::nullopt, true}), hex_bytes("07 02 00 00 00 68 69 01 01"));
  // With a present optional the tag becomes 00, followed by the string with its own length prefix.
  EXPECT_EQ(encode({7, "hi", "a", true}), hex_bytes("07 02 00 00 00 68 69 00 01 00 00 00 61 01"));
}

}  // namespace
