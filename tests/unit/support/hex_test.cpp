/*
 * Tests the hex helpers. BYTE_LOOKUP holds each byte's two lowercase digits, and to_hex and
 * HexString<N> encode byte arrays. HexString also honours fmt width and alignment. from_hex_pad<N>
 * parses exactly N bytes from text that may start with a 0x or X' prefix, and reports an odd digit
 * count, a wrong length or the first bad character.
 */
#include <array>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace {

TEST(Hex, LookupAndEncode) {
  EXPECT_EQ(std::string(support::BYTE_LOOKUP[0].data(), 2), "00");
  EXPECT_EQ(std::string(support::BYTE_LOOKUP[0xa5].data(), 2), "a5");
  EXPECT_EQ(std::string(support::BYTE_LOOKUP[255].data(), 2), "ff");
  const std::array<std::uint8_t, 3> bytes{0x01, 0xab, 0xff};
  EXPECT_EQ(support::to_hex(bytes), "01abff");
  EXPECT_EQ(support::HexString<3>(bytes).view(), "01abff");
  // A width of 8 right-aligns the six digits behind two spaces.
  EXPECT_EQ(fmt::format("[{:>8}]", support::HexString<3>(bytes)), "[  01abff]");
}

TEST(Hex, ParsesWithTheTwoPrefixesOnly) {
  const std::array<std::uint8_t, 2> ab{0xab, 0xcd};
  struct Case {
    const char* text;
    std::string result;  // "ok" or the error's display text
  };
  // After the prefix is dropped, oddness is checked before length. X'abcd' leaves "abcd'", 5
  // characters and so odd, while 0Xabcd keeps all 6 characters and is the wrong length. Positions
  // count from after the prefix ('z' in 0xabcz is at 3), and a multi-byte character is reported
  // whole.
  const Case cases[] = {
      {"abcd", "ok"},
      {"ABcd", "ok"},
      {"0xabcd", "ok"},
      {"X'abcd", "ok"},
      {"X'abcd'", "Odd number of digits"},
      {"0Xabcd", "Invalid string length"},  // "0X" is no prefix
      {"abc", "Odd number of digits"},
      {"ab", "Invalid string length"},
      {"abcdef", "Invalid string length"},
      {" abcd", "Odd number of digits"},
      {"gbcd", "Invalid character 'g' at position 0"},
      {"0xabcz", "Invalid character 'z' at position 3"},
      {"ab\xc3\xa9", "Invalid character '\xc3\xa9' at position 2"},
      {"", "Invalid string length"},
  };
  for (const auto& c : cases) {
    auto r = support::from_hex_pad<2>(c.text);
    if (c.result == "ok") {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, ab) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(fmt::to_string(r.error()), c.result) << c.text;
    }
  }
  // The debug form names the offending character and its index as fields.
  EXPECT_EQ(support::debug(support::from_hex_pad<2>("zz00").error()),
            "InvalidHexCharacter { c: 'z', index: 0 }");
}

}  // namespace
