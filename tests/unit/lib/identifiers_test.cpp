/*
 * Checks the two identifier types against fixed examples: Identity with 32 bytes and ConnectionId
 * with 16. Each is tested for hex text, big-endian byte arrays, abbreviations, wire encoding,
 * parse errors, formatting, ordering and hashing. The wire form is little-endian, so each golden
 * wire string is the hex text with its byte order reversed. Shared helpers turn hex into byte
 * arrays and run an encode, compare and decode round trip through the tavr btavn codec.
 * Identity::from_claims is rebuilt step by step from lib::blake3, and ConnectionId's IPv6 text is
 * checked against the system parser inet_pton.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../hex_bytes.hpp"
#include "lib/blake3.hpp"
#include "lib/connection_id.hpp"
#include "lib/identity.hpp"
#include "tavr/btavn.hpp"

namespace {

using lib::ConnectionId;
using lib::Identity;
using support::HexError;
using tavr::btavn::from_bytes;
using tavr::btavn::to_len;
using tavr::btavn::to_vec;

// Turns hex text into exactly N bytes. A wrong digit count fails the expectation but still
// returns: at most N bytes are copied and any missing tail stays zero, so a bad fixture can never
// overrun the array.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view hex) {
  const auto v = hex_bytes(hex);
  EXPECT_EQ(v.size(), N) << hex;
  std::array<std::uint8_t, N> out{};
  std::copy_n(v.begin(), std::min(v.size(), N), out.begin());
  return out;
}

// Builds the upper-case parsing cases. Each char goes through unsigned char first because
// std::toupper is undefined for negative values other than EOF.
std::string upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Views the string's characters as bytes without copying, so the string must outlive the span. In
// the from_claims test the temporary argument lives until the blake3 call returns.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Encodes, checks the golden bytes and decodes back.
template <class T>
void expect_wire_form(const T& value, std::string_view golden) {
  const auto bytes = hex_bytes(golden);
  // A failed encode stops the helper at the ASSERT below, so the dereference is never reached on
  // error.
  auto encoded = to_vec(value);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, bytes) << golden;
  // to_len must predict the encoded size on its own; the golden byte count is the reference.
  EXPECT_EQ(to_len(value).value(), bytes.size());
  // Decodes the golden bytes rather than the encoder's output, so the decoder is checked even if
  // the encoder produced other bytes.
  auto decoded = from_bytes<T>(bytes);
  ASSERT_TRUE(decoded.has_value()) << fmt::to_string(decoded.error());
  EXPECT_EQ(*decoded, value);
}

// No two 8-byte limbs alike, and every hexadecimal letter present.
const std::string kDigits64 = "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff";
// The first half of kDigits64; the 16-byte ConnectionId tests use it as their all-letters example.
const std::string kDigits32 = "0123456789abcdeffedcba9876543210";

// ---------------------------------------------------------------------------------------------------------------

TEST(Identity, ExamplesHaveTheirTextWireBytesAndAbbreviation) {
  struct Case {
    const char* what;
    Identity id;
    std::string hex;
    std::string wire;
    std::string abbreviated;
  };
  // Hex text is big-endian and the wire form little-endian: value 1 has hex ending in "1" but wire
  // beginning "01". The abbreviation is the first 8 big-endian bytes (16 hex digits), so any value
  // below 2 to the 192, such as 1, abbreviates to zeros. from_limbs takes the least significant
  // limb first, so the fourth limb supplies the leading bytes 00..07.
  const Case cases[] = {
      {"first byte 0x01", Identity::from_be_byte_array(array_of<32>("01" + std::string(62, '0'))),
       "01" + std::string(62, '0'), std::string(62, '0') + "01", "0100000000000000"},
      {"value 1", Identity::from_u256(tavr::u256{1}), std::string(63, '0') + "1", "01" + std::string(62, '0'),
       std::string(16, '0')},
      {"zero", Identity::ZERO, std::string(64, '0'), std::string(64, '0'), std::string(16, '0')},
      {"bytes 00..1f",
       Identity::from_u256(tavr::u256::from_limbs(
           {0x18191a1b1c1d1e1f, 0x1011121314151617, 0x08090a0b0c0d0e0f, 0x0001020304050607})),
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "1f1e1d1c1b1a19181716151413121110 0f0e0d0c0b0a09080706050403020100", "0001020304050607"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.id.to_hex().view(), c.hex);
    EXPECT_EQ(lib::to_string(c.id), c.hex);
    EXPECT_EQ(c.id.to_be_byte_array(), array_of<32>(c.hex));
    EXPECT_EQ(Identity::from_be_byte_array(array_of<32>(c.hex)), c.id);
    EXPECT_EQ(c.id.to_abbreviated_hex().view(), c.abbreviated);
    EXPECT_EQ(c.id.abbreviate(), array_of<8>(c.abbreviated));
    expect_wire_form(c.id, c.wire);
  }
  // A default-constructed Identity equals the zero value.
  EXPECT_EQ(Identity{}, Identity::ZERO);
}

TEST(Identity, ParsesHexWithOneOptionalPrefix) {
  const Identity expected = Identity::from_be_byte_array(array_of<32>(kDigits64));
  struct Case {
    std::string text;
    std::optional<HexError> error;  // none: parses to `expected`
    std::string display;
  };
  // A valid text has 64 digits after at most one "0x" or "X'" prefix; "0X" is not a prefix. The
  // cases show the odd-length check runs before the length check. 63 or 65 characters, including a
  // leading space, give OddLength, while 62, 66 or 0 give InvalidStringLength. A bad character is
  // reported only once the length is right, with its index counted after the prefix.
  const Case cases[] = {
      {kDigits64, {}, ""},
      {"0x" + kDigits64, {}, ""},
      {upper(kDigits64), {}, ""},
      {"X'" + kDigits64, {}, ""},
      // Only the prefix is removed: the closing quote is one character too many.
      {"X'" + kDigits64 + "'", HexError{HexError::Kind::OddLength}, "Odd number of digits"},
      {kDigits64.substr(0, 63), HexError{HexError::Kind::OddLength}, "Odd number of digits"},
      {kDigits64 + "0", HexError{HexError::Kind::OddLength}, "Odd number of digits"},
      {" " + kDigits64, HexError{HexError::Kind::OddLength}, "Odd number of digits"},
      {kDigits64.substr(0, 62), HexError{HexError::Kind::InvalidStringLength}, "Invalid string length"},
      {kDigits64 + "00", HexError{HexError::Kind::InvalidStringLength}, "Invalid string length"},
      {"0X" + kDigits64, HexError{HexError::Kind::InvalidStringLength}, "Invalid string length"},
      {"", HexError{HexError::Kind::InvalidStringLength}, "Invalid string length"},
      {"g" + kDigits64.substr(1), HexError{HexError::Kind::InvalidHexCharacter, U'g', 0},
       "Invalid character 'g' at position 0"},
      // Positions count from behind the prefix.
      {"0x" + kDigits64.substr(0, 40) + "z" + kDigits64.substr(41),
       HexError{HexError::Kind::InvalidHexCharacter, U'z', 40}, "Invalid character 'z' at position 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Identity::from_hex(c.text);
    if (!c.error) {
      ASSERT_TRUE(parsed.has_value()) << fmt::to_string(parsed.error());
      EXPECT_EQ(*parsed, expected);
      // Parsing any accepted form and printing again always yields the lower-case text without a
      // prefix.
      EXPECT_EQ(parsed->to_hex().view(), kDigits64);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
      EXPECT_EQ(fmt::to_string(parsed.error()), c.display);
    }
  }
}

TEST(Identity, DisplayHonoursWidthFillAlignmentAndPrecision) {
  const Identity id = Identity::from_be_byte_array(array_of<32>(kDigits64));
  struct Case {
    const char* format;
    std::string expected;
  };
  // Precision cuts the text to that many characters before width pads it, and the default
  // alignment is left. In "{:*^68}" the 4 spare columns split 2 and 2. "{:-^12.4}" cuts to 4
  // characters, then pads 8 columns as 4 on each side.
  const Case cases[] = {
      {"{}", kDigits64},
      {"{:.8}", "01234567"},
      {"{:70}", kDigits64 + "      "},
      {"{:>70}", "      " + kDigits64},
      {"{:*^68}", "**" + kDigits64 + "**"},
      {"{:-^12.4}", "----0123----"},
      {"{:10}", kDigits64},  // a width below the length never cuts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format(fmt::runtime(c.format), id), c.expected) << c.format;
  }
  // lib::debug wraps the same full hex in the type name and ignores no digits.
  EXPECT_EQ(lib::debug(id), "Identity(" + kDigits64 + ")");
}

TEST(Identity, OrdersAndHashesByNumber) {
  // Numeric order is the order of the big-endian bytes, whatever the low limbs hold.
  const Identity low_top = Identity::from_be_byte_array(array_of<32>("00" + std::string(62, 'f')));
  const Identity high_top = Identity::from_be_byte_array(array_of<32>("01" + std::string(62, '0')));
  const Identity one = Identity::from_u256(tavr::u256{1});
  EXPECT_LT(Identity::ZERO, one);
  EXPECT_LT(one, low_top);
  EXPECT_LT(low_top, high_top);
  EXPECT_GT(high_top, one);
  EXPECT_NE(low_top, high_top);

  // The two parsed texts name one value, and so do `one` and the array ending in 01. Four inserts
  // therefore leave 2 elements, which shows hashing agrees with equality across construction
  // routes and letter case.
  std::unordered_set<Identity> seen;
  seen.insert(*Identity::from_hex(kDigits64));
  seen.insert(*Identity::from_hex("0x" + upper(kDigits64)));
  seen.insert(one);
  seen.insert(Identity::from_be_byte_array(array_of<32>(std::string(62, '0') + "01")));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.contains(Identity::from_be_byte_array(array_of<32>(kDigits64))));
}

TEST(Identity, FromClaimsIsMadeOfTwoBlake3Hashes) {
  struct Case {
    std::string first;
    std::string second;
  };
  // Empty claims, a separator inside a claim and multi-byte UTF-8 all go through the same byte
  // layout checked below.
  const Case cases[] = {
      {"", ""},
      {"alice", "bob"},
      {"https://issuer.example.com", "3f7c2a"},
      {"a|b", ""},
      {"caf\xc3\xa9", "\xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    // The claims are joined with "|" and hashed as their raw bytes.
    const auto id_hash = lib::blake3(bytes_of(c.first + "|" + c.second));
    // The checksum hashes the two-byte header 0xc2 0x00 followed by the first 26 bytes of the
    // claims hash.
    std::vector<std::uint8_t> checksum_input{0xc2, 0x00};
    checksum_input.insert(checksum_input.end(), id_hash.begin(), id_hash.begin() + 26);
    const auto checksum = lib::blake3(checksum_input);

    // The 32 big-endian bytes are the 2-byte header, then 4 checksum bytes, then 26 claims-hash
    // bytes: 2 + 4 + 26 = 32.
    const auto be = Identity::from_claims(c.first, c.second).to_be_byte_array();
    EXPECT_EQ(be[0], 0xc2);
    EXPECT_EQ(be[1], 0x00);
    EXPECT_TRUE(std::equal(be.begin() + 2, be.begin() + 6, checksum.begin()));
    EXPECT_TRUE(std::equal(be.begin() + 6, be.end(), id_hash.begin()));
    // to_hex prints the big-endian bytes, so the header shows as the first four hex digits.
    EXPECT_TRUE(Identity::from_claims(c.first, c.second).to_hex().view().starts_with("c200"));
  }
  // Two empty claims hash the single character "|".
  const auto bar_hash = lib::blake3(bytes_of("|"));
  const auto empty = Identity::from_claims("", "").to_be_byte_array();
  EXPECT_TRUE(std::equal(empty.begin() + 6, empty.end(), bar_hash.begin()));

  // Independent of lib::blake3: computed with the b3sum command on the two intermediate texts.
  EXPECT_EQ(Identity::from_claims("", "").to_hex().view(),
            "c200a759fb94a9e297433bebb02948c311291ae6291a1666f9e697a56b430501");
  EXPECT_EQ(Identity::from_claims("alice", "bob").to_hex().view(),
            "c2003728f3f01724e9976df8164759c6943dccd92b9adf2f4fa4d157e4590b6f");
}

TEST(Identity, ShortInputFailsToDecode) {
  struct Case {
    std::size_t length;
    std::string display;
  };
  // Decoding needs 32 bytes. Both an empty input and one a byte short fail, and the message names
  // u256 with the expected and given counts.
  const Case cases[] = {
      {0, "data too short for u256: Expected 32, given 0"},
      {31, "data too short for u256: Expected 32, given 31"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.length, 0xab);
    auto decoded = from_bytes<Identity>(bytes);
    ASSERT_FALSE(decoded.has_value()) << c.length;
    EXPECT_EQ(fmt::to_string(decoded.error()), c.display);
  }
  // Pins the first field name tavr reports for Identity.
  EXPECT_EQ(tavr::field_names<Identity>()[0], "__identity__");
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ConnectionId, ExamplesHaveTheirTextWireBytesAndAbbreviation) {
  struct Case {
    const char* what;
    ConnectionId id;
    std::string hex;
    std::string wire;
    std::string abbreviated;
  };
  // Same rule as Identity with 16 bytes: big-endian hex, little-endian wire, first 8 bytes
  // abbreviated. to_ipv6 gives the same bytes as as_be_byte_array. A shift of 120 bits puts 0xff
  // in the most significant byte, so it leads the hex and ends the wire form.
  const Case cases[] = {
      {"0x0102..10", ConnectionId::from_u128(tavr::u128{0x0102030405060708} << 64 | 0x090a0b0c0d0e0f10),
       "0102030405060708090a0b0c0d0e0f10", "10 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01",
       "0102030405060708"},
      {"value 1", ConnectionId::from_u128(1), std::string(31, '0') + "1", "01" + std::string(30, '0'),
       std::string(16, '0')},
      {"top byte", ConnectionId::from_u128(tavr::u128{0xff} << 120), "ff" + std::string(30, '0'),
       std::string(30, '0') + "ff", "ff00000000000000"},
      {"zero", ConnectionId::ZERO, std::string(32, '0'), std::string(32, '0'), std::string(16, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.id.to_hex().view(), c.hex);
    EXPECT_EQ(lib::to_string(c.id), c.hex);
    EXPECT_EQ(c.id.as_be_byte_array(), array_of<16>(c.hex));
    EXPECT_EQ(c.id.to_ipv6(), array_of<16>(c.hex));
    EXPECT_EQ(ConnectionId::from_be_byte_array(array_of<16>(c.hex)), c.id);
    EXPECT_EQ(c.id.to_abbreviated_hex().view(), c.abbreviated);
    EXPECT_EQ(c.id.abbreviate(), array_of<8>(c.abbreviated));
    expect_wire_form(c.id, c.wire);
  }
  // A default-constructed ConnectionId equals the zero value.
  EXPECT_EQ(ConnectionId{}, ConnectionId::ZERO);
}

TEST(ConnectionId, ParseFailuresShareOneTextAndKeepTheirCause) {
  const ConnectionId expected = ConnectionId::from_be_byte_array(array_of<16>(kDigits32));
  const std::string fixed = "ConnectionIds must be 32 hex characters (16 bytes) in length.";
  struct Case {
    std::string text;
    std::optional<HexError> cause;  // none: parses to `expected`
  };
  // Same prefix rules and error kinds as Identity, but with 32 digits, so the 64-digit text is too
  // long. In "0x0G..." the bad character has index 1, counted after the prefix.
  const Case cases[] = {
      {kDigits32, {}},
      {"0x" + kDigits32, {}},
      {upper(kDigits32), {}},
      {"X'" + kDigits32, {}},
      {kDigits32.substr(0, 30), HexError{HexError::Kind::InvalidStringLength}},
      {kDigits32 + "00", HexError{HexError::Kind::InvalidStringLength}},
      {kDigits64, HexError{HexError::Kind::InvalidStringLength}},
      {kDigits32.substr(0, 31), HexError{HexError::Kind::OddLength}},
      {"X'" + kDigits32 + "'", HexError{HexError::Kind::OddLength}},
      {"g" + kDigits32.substr(1), HexError{HexError::Kind::InvalidHexCharacter, U'g', 0}},
      {"0x0" + std::string("G") + kDigits32.substr(2),
       HexError{HexError::Kind::InvalidHexCharacter, U'G', 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ConnectionId::from_hex(c.text);
    if (!c.cause) {
      ASSERT_TRUE(parsed.has_value()) << lib::debug(parsed.error());
      EXPECT_EQ(*parsed, expected);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // Every failure shows the same fixed text; only cause() tells the kinds apart.
      EXPECT_EQ(fmt::to_string(parsed.error()), fixed);
      EXPECT_EQ(parsed.error().cause(), *c.cause);
    }
  }
  // The debug form carries both the fixed message and the cause. "abc" has 3 digits, so its cause
  // is OddLength.
  EXPECT_EQ(lib::debug(ConnectionId::from_hex("abc").error()),
            "ConnectionIdParseError { message: \"" + fixed + "\", cause: OddLength }");
  EXPECT_EQ(lib::debug(ConnectionId::from_hex("x" + kDigits32.substr(1)).error()),
            "ConnectionIdParseError { message: \"" + fixed +
                "\", cause: InvalidHexCharacter { c: 'x', index: 0 } }");
}

TEST(ConnectionId, DisplayHonoursWidthFillAlignmentAndPrecision) {
  const ConnectionId id = ConnectionId::from_be_byte_array(array_of<16>(kDigits32));
  struct Case {
    const char* format;
    std::string expected;
  };
  // For 32 digits, width 34 leaves 2 pad columns and centred width 36 puts 2 on each side. ">6.4"
  // cuts to 4 characters and right-aligns them after 2 spaces.
  const Case cases[] = {
      {"{}", kDigits32},
      {"{:.8}", "01234567"},
      {"{:>34}", "  " + kDigits32},
      {"{:_<34}", kDigits32 + "__"},
      {"{:.^36}", ".." + kDigits32 + ".."},
      {"{:>6.4}", "  0123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format(fmt::runtime(c.format), id), c.expected) << c.format;
  }
  EXPECT_EQ(lib::debug(id), "ConnectionId(" + kDigits32 + ")");
}

TEST(ConnectionId, OrdersAndHashesByNumber) {
  // Shifting all ones right by 8 clears only the top byte. So small has far more one bits than
  // large yet compares below it, since order follows the top byte first.
  const ConnectionId small = ConnectionId::from_u128(~tavr::u128{0} >> 8);   // 00ff..ff
  const ConnectionId large = ConnectionId::from_u128(tavr::u128{1} << 120);  // 0100..00
  EXPECT_LT(ConnectionId::ZERO, small);
  EXPECT_LT(small, large);
  EXPECT_EQ(small.to_hex().view(), "00" + std::string(30, 'f'));

  std::unordered_set<ConnectionId> seen{*ConnectionId::from_hex(kDigits32),
                                        *ConnectionId::from_hex(upper(kDigits32)), small, large};
  // The lower- and upper-case parses are one value, so four inserts leave 3 elements.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.contains(ConnectionId::from_be_byte_array(array_of<16>(kDigits32))));
}

TEST(ConnectionId, ShortInputFailsToDecode) {
  // An empty input and one a byte short of 16 fail, and the message names u128.
  for (std::size_t length : {0u, 15u}) {
    const std::vector<std::uint8_t> bytes(length, 0xab);
    auto decoded = from_bytes<ConnectionId>(bytes);
    ASSERT_FALSE(decoded.has_value()) << length;
    EXPECT_EQ(fmt::to_string(decoded.error()),
              fmt::format("data too short for u128: Expected 16, given {}", length));
  }
  // Pins the first field name tavr reports for ConnectionId.
  EXPECT_EQ(tavr::field_names<ConnectionId>()[0], "__connection_id__");
}

TEST(ConnectionId, Ipv6TextFollowsRfc5952) {
  struct Case {
    const char* address;  // any form the system parser accepts
    const char* canonical;
  };
  // Canonical rules: lower case, no leading zeros in a group, and the longest run of two or more
  // zero groups written "::", taking the first run on a tie. A lone zero group is written as 0.
  // Only the ::ffff: prefix produces a dotted quad; other addresses holding IPv4-like digits come
  // out in plain hex groups.
  const Case cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},  // leading zeros go
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // on a tie, the first run
      {"0:0:1:2:3:4:0:0", "::1:2:3:4:0:0"},
      {"1:0:0:2:0:0:0:0", "1:0:0:2::"},
      {"2001:DB8::AAAA:BbBb", "2001:db8::aaaa:bbbb"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"fe80:0:0:0:0200:5eff:fe00:5301", "fe80::200:5eff:fe00:5301"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // IPv4-mapped addresses end in a dotted quad; no other kind does.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:ffff:c000:280", "::ffff:192.0.2.128"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::192.0.2.1", "::c000:201"},
      {"::1:ffff:c000:201", "::1:ffff:c000:201"},
      {"::ffff:0:c000:201", "::ffff:0:c000:201"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"::ffff", "::ffff"},
      {"::ff:c000:201", "::ff:c000:201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::array<std::uint8_t, 16> bytes{};
    // inet_pton returns 1 on success; the ASSERT stops a mistyped fixture from running with
    // all-zero bytes.
    ASSERT_EQ(inet_pton(AF_INET6, c.address, bytes.data()), 1);
    const ConnectionId id = ConnectionId::from_be_byte_array(bytes);
    const std::string text = id.to_ipv6_string();
    EXPECT_EQ(text, c.canonical);
    // The text must name the same address.
    std::array<std::uint8_t, 16> reparsed{};
    // Reparsing shows the canonical text is a valid address for the same 16 bytes, not merely the
    // expected string.
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), reparsed.data()), 1) << text;
    EXPECT_EQ(reparsed, bytes);
  }
  // Shifting 0x20010db8 by 96 bits fills the top 4 bytes, giving groups 2001 and 0db8. With the
  // low value 1, this is the same address as the first case.
  EXPECT_EQ(ConnectionId::from_u128(tavr::u128{0x20010db8} << 96 | 1).to_ipv6_string(), "2001:db8::1");
}

}  // namespace
