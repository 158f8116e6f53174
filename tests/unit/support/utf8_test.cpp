/*
 * Checks the UTF-8 helpers. is_valid_utf8 accepts only well-formed sequences. last_utf8_char_len
 * gives the byte length of a string's final character, append_utf8 encodes a code point, and
 * decode_utf8_char_at reads the character starting at a byte offset.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/utf8.hpp"

namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Several invalid cases put the bad byte after 7, 8 or 16 ASCII bytes, so errors in the tail
  // after any bulk ASCII check are covered as well.
  const Case cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},       // 3 bytes
      {"\xf0\x9f\x98\x80", true},   // 4 bytes
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xed\xa0\x80", false},      // surrogate
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xff\xfe", false},
      {"abcdefgh\xc3", false},  // truncated after the fast path
      {"abcdefg\x80", false},   // lone continuation
      {"abcdefghijklmnop\xe2\x82", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LastCharacterLength) {
  EXPECT_EQ(support::last_utf8_char_len(""), 0u);
  EXPECT_EQ(support::last_utf8_char_len("ab"), 1u);
  EXPECT_EQ(support::last_utf8_char_len("a\xc3\xa9"), 2u);
  EXPECT_EQ(support::last_utf8_char_len("\xf0\x9f\x98\x80"), 4u);
  // The first character takes 4 bytes and é takes 2, so é starts at offset 4. Offset 1 is a
  // continuation byte and decodes as U+FFFD.
  std::string s;
  support::append_utf8(s, U'\U0001F600');
  support::append_utf8(s, U'\u00e9');
  EXPECT_EQ(s, "\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(support::decode_utf8_char_at(s, 0), U'\U0001F600');
  EXPECT_EQ(support::decode_utf8_char_at(s, 4), U'\u00e9');
  EXPECT_EQ(support::decode_utf8_char_at(s, 1), U'\uFFFD');
}

}  // namespace
