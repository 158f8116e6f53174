#include "sdk/callback_id.hpp"

#include <gtest/gtest.h>

// Its own binary: the counter is process-wide, so no other test may draw an id first.
TEST(CallbackId, FirstIdOfTheProcessIsZero) {
  EXPECT_EQ(sdk::CallbackId::get_next().value, 0u);
  EXPECT_EQ(sdk::CallbackId::get_next().value, 1u);
}
