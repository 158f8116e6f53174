// Clients that misbehave: bad frames, silence, not reading; and shutdown.

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace chat_server_test {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

using RobustnessTest = ChatServerTest;

// WebSocket close codes from RFC 6455: 1008 is policy violation and 1001 is going away.
constexpr std::uint16_t POLICY_VIOLATION = 1008;
constexpr std::uint16_t GOING_AWAY = 1001;

// Each case joins a new offender that sends one malformed frame; the server must close only that
// connection with 1008 and a reason, while reducer calls from the bystander keep committing.
TEST_F(RobustnessTest, BadFrameClosesOnlyItsOwnConnection) {
  auto bystander = join();
  ASSERT_TRUE(bystander) << bystander.error();

  // The truncated case keeps the first half of a valid encoded send_message call, e.g. 10 of 20
  // bytes, so decoding runs out of input partway.
  const auto whole = tavr::btavn::to_vec(send_message("hello", 1)).value();
  const std::vector<std::uint8_t> truncated(whole.begin(), whole.begin() + whole.size() / 2);
  struct Case {
    const char* what;
    bool text;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"text frame", true, {'h', 'i'}},
      {"empty binary frame", false, {}},
      {"unknown message tag", false, {0x2a, 0x00, 0x00, 0x00, 0x00}},
      {"truncated message", false, truncated},
  };
  // Counts up across cases so each bystander call has its own request id.
  std::uint32_t request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto offender = join();
    ASSERT_TRUE(offender) << offender.error();
    auto sent = c.text ? offender->client->send_text(std::string(c.bytes.begin(), c.bytes.end()))
                       : offender->client->send_binary(c.bytes);
    ASSERT_TRUE(sent) << sent.error();
    auto closed = offender->client->wait_closed();
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(closed->code, POLICY_VIOLATION);
    EXPECT_FALSE(closed->reason.empty());

    // The bystander's reply arrives after each offender has been closed, showing the server kept
    // serving other clients.
    auto tx = call_and_wait(*bystander->client, send_message(c.what, ++request));
    ASSERT_TRUE(tx) << tx.error();
    EXPECT_TRUE(committed(*tx)) << describe(*tx);
  }
  // Once every offender is gone only the bystander is counted, and a newcomer can still join.
  EXPECT_TRUE(wait_for_clients(1));
  auto newcomer = join();
  EXPECT_TRUE(newcomer) << newcomer.error();
}

// With a 200 ms keepalive, the client that keeps reading answers the server's pings and stays; the
// one that never reads is dropped.
TEST_F(RobustnessTest, KeepAlivePingsSilentClientsAndDropsUnresponsiveOnes) {
  chat_server::ServerOptions options;
  options.keepalive = 200ms;
  restart_server(options);
  auto lively = join();
  ASSERT_TRUE(lively) << lively.error();
  // Never run again: its pings go unanswered.
  auto silent = join();
  ASSERT_TRUE(silent) << silent.error();

  ASSERT_TRUE(lively->client->ping());
  // Reading answers the server's pings for as long as it takes to drop the other client.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Stops as soon as the count reaches 1 or after 5 seconds, pumping 50 ms at a time.
  while (server_->client_count() != 1 && std::chrono::steady_clock::now() < deadline)
    lively->client->pump(50ms);
  EXPECT_EQ(server_->client_count(), 1u);
  // At least one server ping reached the lively client, so keepalive pings were actually sent.
  EXPECT_GE(lively->client->pings_received(), 1u);
  // The dropped client's own side must see the connection end as well.
  EXPECT_TRUE(silent->client->wait_ended(2s));

  auto tx = call_and_wait(*lively->client, send_message("still here", 1));
  ASSERT_TRUE(tx) << tx.error();
  EXPECT_TRUE(committed(*tx)) << describe(*tx);
}

// The most a kernel may buffer on the server's side of one connection.
std::size_t largest_send_buffer() {
  // The third field of tcp_wmem is the largest send buffer in bytes; if the file cannot be read or
  // parsed, 4 << 20 = 4,194,304 bytes is used instead.
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, normal = 0, high = 0;
  if (in >> low >> normal >> high) return high;
  return std::size_t{4} << 20;
}

// CAP is 256 KiB of queued bytes. A client with a small receive buffer subscribes to messages and
// then stops reading, while another client sends 32 KiB messages until the server's queue for the
// stalled client passes the cap, which must close it with 1008.
TEST_F(RobustnessTest, ClientThatDoesNotReadIsCutOffWhileOthersKeepChatting) {
  constexpr std::size_t CAP = 256 * 1024;
  // A long close timeout: the cut-off client gets time to read up to the close frame.
  chat_server::ServerOptions options;
  options.max_queued_bytes = CAP;
  options.close_timeout = 20s;
  restart_server(options);

  // A 4096-byte receive buffer keeps the stalled side's kernel buffer small, so its backlog
  // reaches the server's queue sooner.
  auto stalled = join({.receive_buffer_bytes = 4096});
  ASSERT_TRUE(stalled) << stalled.error();
  ASSERT_TRUE(stalled->client->send(subscribe_multi({"SELECT * FROM message"}, 1, 1)));
  ASSERT_TRUE(stalled->client->next_as<cam::SubscribeMultiApplied>());
  // From here on `stalled` is not run: it reads nothing.

  auto chatty = join();
  ASSERT_TRUE(chatty) << chatty.error();
  ASSERT_TRUE(chatty->client->send(subscribe_multi({"SELECT * FROM user", "SELECT * FROM message"}, 1, 1)));
  ASSERT_TRUE(chatty->client->next_as<cam::SubscribeMultiApplied>());

  // Enough to fill every kernel buffer between the two and then the cap.
  const std::string text(32 * 1024, 'x');
  // With a 4 MiB tcp_wmem maximum this is (4,194,304 + 262,144 + 1,048,576) / 32,768 = 168 rounds:
  // kernel buffer, cap, and 1 MiB of margin.
  const std::size_t rounds = (largest_send_buffer() + CAP + (std::size_t{1} << 20)) / text.size();
  for (std::uint32_t i = 1; i <= rounds; ++i) {
    auto tx = call_and_wait(*chatty->client, send_message(text, i));
    ASSERT_TRUE(tx) << "round " << i << ": " << tx.error();
    ASSERT_TRUE(committed(*tx)) << describe(*tx);
    // Each reply must carry its own round's request id, so replies come back in order.
    ASSERT_EQ(tx->reducer_call.request_id, i);
    auto rows = rows_of<MessageRow>(*committed(*tx), "message");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->inserts.size(), 1u);
    // Each round inserts exactly one message holding the full 32 KiB text.
    ASSERT_EQ(rows->inserts[0].text.size(), text.size());
  }

  auto closed = stalled->client->wait_closed(10s);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->code, POLICY_VIOLATION);
  EXPECT_FALSE(closed->reason.empty());

  // After the server lets go of the stalled client, the chatty client, which is subscribed to both
  // tables, must next receive identity_disconnected called by the stalled identity.
  ASSERT_TRUE(wait_for_clients(1));
  auto left = chatty->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->reducer_call.reducer_name, "identity_disconnected");
  EXPECT_EQ(left->caller_identity, stalled->hello.identity);
  // Request id 0 is used here and must commit like any other.
  auto tx = call_and_wait(*chatty->client, send_message("after the cut", 0));
  ASSERT_TRUE(tx) << tx.error();
  EXPECT_TRUE(committed(*tx)) << describe(*tx);
}

// stop() runs on its own thread while this thread reads both close frames; the thread is joined
// before the results are checked.
TEST_F(RobustnessTest, StopClosesEveryClientWithGoingAway) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  auto b = join();
  ASSERT_TRUE(b) << b.error();
  // stop() returns once the close handshakes end, so the clients must read meanwhile.
  std::thread stopper([&] { server_->stop(); });
  auto a_closed = a->client->wait_closed();
  auto b_closed = b->client->wait_closed();
  stopper.join();
  ASSERT_TRUE(a_closed) << a_closed.error();
  ASSERT_TRUE(b_closed) << b_closed.error();
  EXPECT_EQ(a_closed->code, GOING_AWAY);
  EXPECT_EQ(b_closed->code, GOING_AWAY);
}

}  // namespace
}  // namespace chat_server_test
