// The library against chat_server in-process, over ws and wss: the whole road from connect to disconnect.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection_fixture.hpp"

namespace connection_test {
namespace {

namespace cam = client_api_messages;
using testing::Contains;
using testing::HasSubstr;
using testing::IsSupersetOf;

// INSTANTIATE_TEST_SUITE_P runs each Chat test twice: the bool parameter starts the in-process
// server with plain ws (false) or TLS (true).
class Chat : public ConnectionTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { start_server(GetParam()); }
};

// One client's whole round: subscribe, learn its identity, two successful reducer calls and one
// failing call, then disconnect.
TEST_P(Chat, ConnectSubscribeCallAndDisconnect) {
  auto alice = connect({uri()});
  ASSERT_TRUE(alice->connection) << to_string(*alice->build_error);
  alice->subscribe_and_run();
  // Both waits come first because the test needs try_identity to have a value.
  ASSERT_TRUE(alice->log->wait_for("applied"));
  ASSERT_TRUE(alice->log->wait_for("connected "));
  auto identity = alice->conn().try_identity();
  ASSERT_TRUE(identity.has_value());
  // The server ran client_connected for us before the subscription: our row came with it.
  auto me = alice->conn().db.user().identity().find(*identity);
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->name, std::nullopt);

  ASSERT_TRUE(alice->conn().reducers.send_message("hello").has_value());
  ASSERT_TRUE(alice->log->wait_for("message insert hello"));
  ASSERT_TRUE(alice->conn().reducers.set_name("Alice").has_value());
  ASSERT_TRUE(alice->log->wait_for("user update <none>->Alice"));
  // The server's reducer rejects an empty message; the log line has two spaces because the text
  // between name and status is empty.
  ASSERT_TRUE(alice->conn().reducers.send_message("").has_value());
  ASSERT_TRUE(alice->log->wait_for("send_message  Failed"));

  EXPECT_THAT(alice->log->lines(),
              IsSupersetOf({"user insert <none> SubscribeApplied", "send_message hello Committed",
                            "message insert hello Reducer(send_message)", "set_name Alice Committed",
                            "user update <none>->Alice Reducer(set_name)",
                            "send_message  Failed(Messages must not be empty)"}));
  // Reducer callbacks run before the row callbacks of the same transaction.
  const auto lines = alice->log->lines();
  // Compares positions in the same vector: the reducer line must come before the row line. A
  // missing line makes find return end, and the IsSupersetOf check above has then already failed.
  EXPECT_LT(std::find(lines.begin(), lines.end(), "send_message hello Committed"),
            std::find(lines.begin(), lines.end(), "message insert hello Reducer(send_message)"));
  EXPECT_EQ(alice->conn().db.user().identity().find(*identity)->name, "Alice");
  EXPECT_EQ(alice->conn().db.message().count(), 1u);

  ASSERT_TRUE(alice->conn().disconnect().has_value());
  ASSERT_TRUE(alice->log->wait_for("disconnected"));
  EXPECT_EQ(alice->log->count("disconnected"), 1u);
  EXPECT_EQ(alice->log->count("connected "), 1u);
  // A disconnect after the end returns an error instead of closing again.
  EXPECT_EQ(to_string(alice->conn().disconnect().error()),
            "Connection is already disconnected or has terminated normally");
}

TEST_P(Chat, SecondClientSeesMessagesAndLightModeSeesNoReducers) {
  auto alice = connect({uri()});
  ASSERT_TRUE(alice->connection);
  alice->subscribe_and_run();
  ASSERT_TRUE(alice->log->wait_for("applied"));
  // Bob differs in two ways: gzip compression and light mode, the third ClientOptions field.
  auto bob = connect({uri(), cam::Compression::Gzip, true});
  ASSERT_TRUE(bob->connection);
  bob->subscribe_and_run();
  ASSERT_TRUE(bob->log->wait_for("applied"));
  // Bob's joining reaches Alice as a user row of someone else's transaction.
  ASSERT_TRUE(alice->log->wait_for("user insert <none> Reducer(client_connected)"));

  ASSERT_TRUE(alice->conn().reducers.send_message("hi bob").has_value());
  // In light mode Bob gets Alice's row without the reducer that caused it, so his event is
  // UnknownTransaction.
  ASSERT_TRUE(bob->log->wait_for("message insert hi bob UnknownTransaction"));
  ASSERT_TRUE(alice->log->wait_for("message insert hi bob Reducer(send_message)"));
  // Light mode leaves out other clients' calls, but a client always hears how its own call went.
  ASSERT_TRUE(bob->conn().reducers.send_message("hi alice").has_value());
  ASSERT_TRUE(bob->log->wait_for("message insert hi alice Reducer(send_message)"));
  ASSERT_TRUE(alice->log->wait_for("message insert hi alice Reducer(send_message)"));
  // Bob never gets a reducer callback for Alice's call, but gets his own call's result exactly
  // once.
  EXPECT_EQ(bob->log->count("send_message hi bob"), 0u);
  EXPECT_EQ(bob->log->count("send_message hi alice Committed"), 1u);
}

// A seed client writes one long message first; each later client must receive that row in its
// initial subscription, once per compression scheme.
TEST_P(Chat, EveryCompressionCarriesTheRows) {
  auto seed = connect({uri()});
  ASSERT_TRUE(seed->connection);
  seed->subscribe_and_run();
  ASSERT_TRUE(seed->log->wait_for("applied"));
  // Enough text that the server compresses the initial rows.
  const std::string long_text(3000, 'x');
  ASSERT_TRUE(seed->conn().reducers.send_message(long_text).has_value());
  ASSERT_TRUE(seed->log->wait_for("message insert x"));
  for (auto compression : {cam::Compression::None, cam::Compression::Brotli, cam::Compression::Gzip}) {
    SCOPED_TRACE(cam::compression_name(compression));
    auto client = connect({uri(), compression});
    ASSERT_TRUE(client->connection);
    client->subscribe_and_run();
    ASSERT_TRUE(client->log->wait_for("applied"));
    EXPECT_TRUE(client->log->wait_for("message insert " + long_text + " SubscribeApplied"));
  }
}

// Stopping the server under a live connection must produce exactly one disconnect callback, with
// no error text.
TEST_P(Chat, ServerGoingAwayEndsTheConnectionOnce) {
  auto alice = connect({uri()});
  ASSERT_TRUE(alice->connection);
  alice->subscribe_and_run();
  ASSERT_TRUE(alice->log->wait_for("applied"));
  server_->stop();
  ASSERT_TRUE(alice->log->wait_for("disconnected"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(alice->log->count("disconnected"), 1u);
  EXPECT_THAT(alice->log->lines(), Contains("disconnected"));
  // Calls after the end are refused once the processing thread reaches them; the call itself only queues.
  EXPECT_TRUE(alice->conn().reducers.send_message("late").has_value());
  EXPECT_FALSE(alice->conn().is_active());
}

INSTANTIATE_TEST_SUITE_P(Transport, Chat, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

TEST_F(ConnectionTest, AnotherHostsCertificateFailsToConnect) {
  start_server(true);
  // The certificate names localhost and 127.0.0.1, not this address.
  auto client = connect({fmt::format("https://127.0.0.2:{}", server_->port())});
  ASSERT_FALSE(client->connection);
  ASSERT_TRUE(client->build_error);
  EXPECT_TRUE(std::holds_alternative<sdk::Error::FailedToConnect>(client->build_error->kind));
  EXPECT_THAT(
      to_string(*client->build_error),
      testing::StartsWith("Failed to connect: Failed to initiate WebSocket connection: Error in WebSocket "
                          "connection with wss://127.0.0.2:"));
}

// Nothing listens on port 1 here, so the build fails and the error carries the system's refusal
// text.
TEST_F(ConnectionTest, NobodyListeningFailsToConnect) {
  auto client = connect({"http://127.0.0.1:1"});
  ASSERT_FALSE(client->connection);
  EXPECT_THAT(to_string(*client->build_error), HasSubstr("Connection refused"));
}

}  // namespace
}  // namespace connection_test
