// Its own binary: the counters and the connection id are process-wide, so no other test may draw first.
// The cases run in this order when the binary runs whole; CTest runs each in a fresh process.

#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/process_ids.hpp"

namespace {

TEST(ProcessIds, EachCounterStartsAtOneOnItsOwn) {
  EXPECT_EQ(sdk::next_request_id(), 1u);
  EXPECT_EQ(sdk::next_request_id(), 2u);
  EXPECT_EQ(sdk::next_subscription_id(), 1u);
  EXPECT_EQ(sdk::next_request_id(), 3u);
}

TEST(ProcessIds, TheConnectionIdIsFixedOnceForEveryThread) {
  const auto chosen = lib::ConnectionId::from_u128(0x1234);
  ASSERT_TRUE(sdk::set_connection_id(chosen).has_value());
  std::vector<std::future<lib::ConnectionId>> seen;
  for (int i = 0; i < 8; ++i)
    seen.push_back(std::async(std::launch::async, [] { return sdk::get_connection_id(); }));
  for (auto& id : seen)
    EXPECT_EQ(id.get(), chosen);
  EXPECT_TRUE(sdk::set_connection_id(chosen).has_value());
  auto other = sdk::set_connection_id(lib::ConnectionId::from_u128(0x5678));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(to_string(other.error()),
            "Call to set_connection_id after CONNECTION_ID was initialized to a different value ");
  EXPECT_EQ(sdk::get_connection_id(), chosen);
}

TEST(ProcessIds, AnUnsetConnectionIdIsDrawnOnceByConcurrentCallers) {
  std::vector<std::future<lib::ConnectionId>> seen;
  for (int i = 0; i < 8; ++i)
    seen.push_back(std::async(std::launch::async, [] { return sdk::get_connection_id(); }));
  std::set<std::string> distinct;
  for (auto& id : seen)
    distinct.insert(std::string(id.get().to_hex().view()));
  EXPECT_EQ(distinct.size(), 1u);
}

}  // namespace
