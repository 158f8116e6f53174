/*
 * Checks the byte writers and the serializer that uses them. The same sequence of puts goes to a
 * growable vector sink, a fixed span sink and a byte counter, and all three must agree on length
 * and content. Further tests cover the span sink's panic when it runs out of room, and the
 * serializer's refusal of lengths above the 32-bit range before anything is written. A final test
 * checks that serialize_into appends after existing bytes.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../hex_bytes.hpp"
#include "support/panic.hpp"
#include "tavr/btavn.hpp"

namespace {

TEST(Writers, AllSinksAgreeOnTheBytes) {
  std::vector<std::uint8_t> vec;
  std::array<std::uint8_t, 80> fixed{};
  tavr::VecWriter v(vec);
  tavr::SpanWriter s(fixed);
  tavr::CountWriter c;
  auto write_all = [](auto& w) {
    w.put_u8(1);
    w.put_i16(-2);
    w.put_u32(3);
    w.put_i64(-4);
    w.put_u128(5);
    w.put_i256(tavr::i256{-6});
    const std::uint8_t raw[] = {0xaa, 0xbb};
    w.put_slice(raw);
  };
  write_all(v);
  write_all(s);
  write_all(c);
  // 1+2+4+8+16+32+2 = 65 bytes, which fits in the 80-byte span buffer, so the span sink must not
  // panic here.
  EXPECT_EQ(vec.size(), 1u + 2 + 4 + 8 + 16 + 32 + 2);
  EXPECT_EQ(c.count(), vec.size());
  // ASSERT stops the test before the comparison below could read past what the span sink wrote.
  ASSERT_EQ(s.written(), vec.size());
  EXPECT_TRUE(std::equal(vec.begin(), vec.end(), fixed.begin()));
  // Little-endian encoding: the u8 1 is 01, the i16 -2 is fe ff in two's complement, and the u32 3
  // is 03 00 00 00.
  EXPECT_EQ(std::vector<std::uint8_t>(vec.begin(), vec.begin() + 7), hex_bytes("01 fe ff 03 00 00 00"));
}

// The 3-byte buffer takes the first u16 (2 bytes), leaving 1 byte, so the second u16 needs 2 and
// must panic.
TEST(Writers, FixedSpanPanicsWhenFull) {
  std::array<std::uint8_t, 3> fixed{};
  tavr::SpanWriter s(fixed);
  s.put_u16(1);
  try {
    s.put_u16(2);
    FAIL() << "no panic";
  } catch (const support::Panic& p) {
    EXPECT_EQ(p.message(), "not enough buffer space");
  }
}

TEST(Writers, LengthsBeyondU32FailBeforeWritingAnything) {
  // Views of a huge length over a small buffer: the length is refused before any byte is read.
  static const char small[8] = {};
  // 2^32 is one past the largest u32, which is the smallest length that must be refused.
  const std::size_t too_long = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  const std::string_view huge_text(small, too_long);
  const std::span<const std::uint8_t> huge_bytes(reinterpret_cast<const std::uint8_t*>(small), too_long);

  tavr::CountWriter counter;
  tavr::btavn::Serializer<tavr::CountWriter> ser(counter);
  auto check = [&](auto result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(fmt::to_string(result.error()), "len too long");
    EXPECT_EQ(tavr::debug(result.error()), "BtavnError { custom: \"len too long\" }");
    // The counter stays at zero, so a refused length writes not even a partial prefix.
    EXPECT_EQ(counter.count(), 0u);
  };
  check(ser.serialize_str(huge_text));
  check(ser.serialize_bytes(huge_bytes));
  check(ser.serialize_array(too_long));
  // The largest length that fits is written.
  EXPECT_TRUE(ser.serialize_array(too_long - 1).has_value());
  // Only the successful call wrote anything: a 4-byte length prefix and no elements.
  EXPECT_EQ(counter.count(), 4u);
}

TEST(Writers, SerializeIntoKeepsWhatCameBefore) {
  std::vector<std::uint8_t> out{0x99};
  ASSERT_TRUE(tavr::btavn::serialize_into_btavn(std::string("a"), out).has_value());
  // The string "a" becomes a 4-byte little-endian length of 1 followed by 0x61, placed after the
  // existing 0x99.
  EXPECT_EQ(out, hex_bytes("99 01 00 00 00 61"));
}

}  // namespace
