/*
 * Tests the row list that keeps a table's encoded rows in one buffer, split either into rows of
 * one fixed size or by a list of start offsets. Decoding is checked for both forms, for empty
 * lists, and for boundaries that don't fit, each with its exact error text. The builder is checked
 * to make lists that decode back equal.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../hex_bytes.hpp"
#include "client_api_messages/row_list.hpp"
#include "support/hex.hpp"

namespace {

namespace cam = client_api_messages;

// Each row's bytes as hex, in list order, so whole lists compare in one EXPECT.
std::vector<std::string> rows_of(const cam::BtavnRowList& list) {
  std::vector<std::string> out;
  for (const support::Bytes& row : list)
    out.push_back(support::to_hex(row));
  return out;
}

cam::BtavnRowList decode(std::string_view hex) {
  auto list = tavr::btavn::from_bytes<cam::BtavnRowList>(hex_bytes(hex));
  EXPECT_TRUE(list.has_value()) << hex << ": " << (list ? "" : fmt::to_string(list.error()));
  // A failed decode records the failure and returns an empty list, so the test can carry on.
  return list ? std::move(*list) : cam::BtavnRowList();
}

TEST(BtavnRowList, FixedSizeRows) {
  // A fixed size of 4 with 12 bytes of data gives 12 / 4 = 3 rows.
  const auto list = decode("00 04 00  0c 00 00 00  000102030405060708090a0b");
  ASSERT_EQ(list.size_hint().index(), 0u);
  EXPECT_EQ(std::get<0>(list.size_hint()), 4);
  EXPECT_EQ(list.len(), 3u);
  EXPECT_EQ(rows_of(list), (std::vector<std::string>{"00010203", "04050607", "08090a0b"}));
  // An index equal to len() gives no row.
  EXPECT_FALSE(list.get(3).has_value());
  // Rows are slices of the one shared buffer.
  EXPECT_TRUE(list.get(1)->shares_buffer_with(list.rows_data()));
  // Row 1 starts 1 × 4 bytes into the shared data.
  EXPECT_EQ(list.get(1)->data(), list.rows_data().data() + 4);
}

TEST(BtavnRowList, OffsetRows) {
  // Offsets 0 and 5 over 9 bytes: row 0 covers bytes 0 to 5, and row 1 runs from 5 to the end, 4
  // bytes.
  const auto list = decode(
      "01  02 00 00 00  00 00 00 00 00 00 00 00  05 00 00 00 00 00 00 00  09 00 00 00  616263646566676869");
  EXPECT_EQ(list.len(), 2u);
  EXPECT_EQ(rows_of(list), (std::vector<std::string>{"6162636465", "66676869"}));
  EXPECT_FALSE(list.get(2).has_value());

  // With no offsets there are no rows, even though data is present.
  const auto none = decode("01  00 00 00 00  03 00 00 00  616263");
  EXPECT_EQ(none.len(), 0u);
  EXPECT_TRUE(rows_of(none).empty());
  // Empty rows are allowed: equal offsets, or the last offset at the end of the data.
  EXPECT_EQ(rows_of(decode("01  02 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00")),
            (std::vector<std::string>{"", ""}));
}

TEST(BtavnRowList, DefaultHasNoRowsAndEncodesAsEmptyOffsets) {
  const cam::BtavnRowList list;
  EXPECT_EQ(list.len(), 0u);
  EXPECT_TRUE(rows_of(list).empty());
  // A default list encodes in offset form, with no offsets and no data bytes.
  EXPECT_EQ(support::to_hex(tavr::btavn::to_vec(list).value()), "010000000000000000");
  EXPECT_EQ(decode("00 00 00  00 00 00 00").len(), 0u);  // fixed size 0 without data has no rows
}

TEST(BtavnRowList, BoundariesThatDoNotFitAreRejectedWhenDecoded) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // The rules checked here: a fixed size of 0 allows no data, and fixed data must be a whole
  // multiple of the size (6 bytes is not one of 4). Offsets must not decrease or pass the data's
  // end, and the largest u64 offset is reported as that number. Any length longer than the
  // remaining input fails as short data.
  const Case cases[] = {
      {"00 00 00  03 00 00 00  616263", "row list of fixed row size 0 has 3 bytes of row data"},
      {"00 04 00  06 00 00 00  616263646566",
       "row list of fixed row size 4 has 6 bytes of row data, which is no whole number of rows"},
      {"01  02 00 00 00  05 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00  09 00 00 00  616263646566676869",
       "row list offset 2 at index 1 is below the offset before it (5)"},
      {"01  01 00 00 00  0a 00 00 00 00 00 00 00  09 00 00 00  616263646566676869",
       "row list offset 10 at index 0 points past the end of 9 bytes of row data"},
      {"01  01 00 00 00  ff ff ff ff ff ff ff ff  00 00 00 00",
       "row list offset 18446744073709551615 at index 0 points past the end of 0 bytes of row data"},
      {"02", "unknown tag 0x2 for sum type RowSizeHint"},
      {"00 04 00  08 00 00 00  6162", "data too short for [u8]: Expected 8, given 2"},
      {"01  ff ff ff ff  00", "data too short for u64: Expected 8, given 1"},
  };
  for (const auto& c : cases) {
    auto list = tavr::btavn::from_bytes<cam::BtavnRowList>(hex_bytes(c.hex));
    ASSERT_FALSE(list.has_value()) << c.hex;
    EXPECT_EQ(fmt::to_string(list.error()), c.error) << c.hex;
  }
}

TEST(BtavnRowList, BuilderMakesWhatTheDecoderReads) {
  auto offsets = cam::BtavnRowListBuilder::with_offsets();
  offsets.push(std::string("ab"));
  offsets.push(std::string(""));
  const std::uint8_t raw[] = {0xff};
  offsets.push_encoded(raw);
  const auto list = std::move(offsets).finish();
  // push stores a value's encoding, so a string carries its 4-byte length in front, while
  // push_encoded stores its bytes as given.
  EXPECT_EQ(rows_of(list), (std::vector<std::string>{"020000006162", "00000000", "ff"}));
  // Encoding and decoding again must yield an equal list.
  EXPECT_EQ(decode(support::to_hex(tavr::btavn::to_vec(list).value())), list);

  auto fixed = cam::BtavnRowListBuilder::fixed_size(4);
  fixed.push(std::uint32_t{1});
  fixed.push(std::uint32_t{2});
  const auto fixed_list = std::move(fixed).finish();
  EXPECT_EQ(rows_of(fixed_list), (std::vector<std::string>{"01000000", "02000000"}));
  EXPECT_EQ(decode(support::to_hex(tavr::btavn::to_vec(fixed_list).value())), fixed_list);

  auto wrong = cam::BtavnRowListBuilder::fixed_size(4);
  // Pushing a 2-byte value into a builder of 4-byte rows throws support::Panic.
  EXPECT_THROW(wrong.push(std::uint16_t{1}), support::Panic);
}

}  // namespace
