/*
 * Checks support::Bytes, a byte buffer whose slices share one underlying buffer while equality and
 * hashing go by content. Building from a vector takes over its storage, and slice(offset, length)
 * returns a view that keeps the buffer alive. copy_from makes an independent buffer, and an
 * out-of-range slice throws support::Panic.
 */
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/panic.hpp"

namespace {

using support::Bytes;

TEST(Bytes, SlicesShareTheBufferAndCompareByContent) {
  std::vector<std::uint8_t> raw{1, 2, 3, 1, 2, 3};
  const std::uint8_t* storage = raw.data();
  Bytes all(std::move(raw));
  EXPECT_EQ(all.data(), storage);  // taken over, not copied

  // The two halves hold equal bytes at different offsets, so they compare and hash equal. That is
  // why a set holding one finds the other.
  Bytes first = all.slice(0, 3);
  Bytes second = all.slice(3, 3);
  EXPECT_EQ(first.data(), storage);
  EXPECT_TRUE(first.shares_buffer_with(second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::hash<Bytes>{}(first), std::hash<Bytes>{}(second));
  EXPECT_NE(first, all.slice(1, 3));
  EXPECT_EQ(first, Bytes::copy_from(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(first.shares_buffer_with(Bytes::copy_from(first)));

  std::unordered_set<Bytes> set{first};
  EXPECT_TRUE(set.contains(second));
  // A zero-length slice is allowed even at offset 6, the end of the buffer, and it equals a
  // default Bytes.
  EXPECT_EQ(all.slice(6, 0).size(), 0u);
  EXPECT_EQ(Bytes(), all.slice(2, 0));
}

TEST(Bytes, SliceKeepsBufferAliveAfterTheOriginalIsGone) {
  Bytes tail;
  {
    Bytes all(std::vector<std::uint8_t>{9, 8, 7});
    // Offset 1 and then offset 1 again lands on the third byte, 7. That byte stays readable after
    // all is destroyed.
    tail = all.slice(1, 2).slice(1, 1);
  }
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0], 7);
}

TEST(Bytes, OutOfRangeSlicePanics) {
  Bytes all(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_THROW((void)all.slice(2, 2), support::Panic);
  EXPECT_THROW((void)all.slice(4, 0), support::Panic);
  // 1 + SIZE_MAX wraps to 0, so the range check must not test the plain sum against the size.
  EXPECT_THROW((void)all.slice(1, SIZE_MAX), support::Panic);  // no wrap-around
}

}  // namespace
