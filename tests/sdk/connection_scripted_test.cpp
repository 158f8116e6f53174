// The connection against the scripted server, which sends exactly the messages a case needs: errors,
// broken updates, and orderings that a real server only produces by chance.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "connection_fixture.hpp"
#include "sdk/process_ids.hpp"
#include "src/module_bindings/send_message_reducer.hpp"
#include "tavr/btavn.hpp"
#include "tests/support/scripted_server.hpp"

namespace connection_test {
namespace {

namespace cam = client_api_messages;
using test_support::ScriptedServer;
using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

template <class T>
testing::AssertionResult ok(const std::expected<T, std::string>& result) {
  if (result) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result.error();
}

std::vector<std::uint8_t> frame_of(const cam::ServerMessage& message) {
  auto body = tavr::btavn::to_vec(message).value();
  std::vector<std::uint8_t> frame(body.size() + 1, 0);
  std::copy(body.begin(), body.end(), frame.begin() + 1);
  return frame;
}

const lib::Identity ME = lib::Identity::from_u256(tavr::u256(0xabc));

cam::ServerMessage identity_token(lib::ConnectionId connection_id = sdk::get_connection_id()) {
  return cam::ServerMessage{std::in_place_index<3>, cam::IdentityToken{ME, "token", connection_id}};
}

template <class Row>
cam::BtavnRowList rows(const std::vector<Row>& list) {
  auto builder = cam::BtavnRowListBuilder::with_offsets();
  for (const Row& row : list)
    builder.push(row);
  return std::move(builder).finish();
}

cam::TableUpdate table(std::string name, cam::BtavnRowList deletes, cam::BtavnRowList inserts) {
  cam::TableUpdate update{name == "user" ? 4096u : 4097u, std::move(name), 0, {}};
  update.updates.emplace_back(std::in_place_index<0>,
                              cam::QueryUpdate{std::move(deletes), std::move(inserts)});
  return update;
}

cam::ServerMessage light(std::vector<cam::TableUpdate> tables) {
  return cam::ServerMessage{std::in_place_index<2>, cam::TransactionUpdateLight{0, {std::move(tables)}}};
}

cam::ServerMessage subscription_error(std::optional<std::uint32_t> query_id, std::string text) {
  return cam::ServerMessage{std::in_place_index<7>,
                            cam::SubscriptionError{0, std::nullopt, query_id, std::nullopt, std::move(text)}};
}

mb::Message message(std::string text) {
  return mb::Message{ME, tavr::Timestamp::from_micros_since_unix_epoch(1), std::move(text)};
}

class Scripted : public testing::Test {
 protected:
  static void SetUpTestSuite() { spdlog::set_level(spdlog::level::off); }

  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(ok(started));
    server_ = std::move(*started);
    client_ = connect({server_->uri()});
    ASSERT_TRUE(client_->connection) << to_string(*client_->build_error);
    ASSERT_TRUE(ok(server_->wait_connected(WAIT)));
  }
  // The client's destructor must not wait for a server that will never answer a close.
  void TearDown() override {
    if (server_) (void)server_->drop_connection();
  }

  const mb::DbConnection& conn() { return client_->conn(); }

  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(Scripted, CallsQueuedBeforeProcessingGoFirstAsRequestZero) {
  ASSERT_TRUE(ok(server_->send_binary(frame_of(identity_token()))));
  ASSERT_TRUE(conn().reducers.send_message("early").has_value());
  conn().run_threaded();
  auto frame = server_->wait_binary(WAIT);
  ASSERT_TRUE(ok(frame));
  auto sent = tavr::btavn::from_bytes<cam::ClientMessage>(*frame);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->index(), 0u);
  const auto& call = std::get<0>(*sent);
  EXPECT_EQ(call.reducer, "send_message");
  EXPECT_EQ(call.request_id, 0u);
  EXPECT_EQ(call.flags, cam::CallReducerFlags::Default);
  EXPECT_EQ(tavr::btavn::from_bytes<mb::SendMessageArgs>(call.args.span())->text, "early");
  EXPECT_TRUE(client_->log->wait_for("connected "));
}

TEST_F(Scripted, ACallbackRegisteredBeforeTheNextStepSeesTheWaitingMessage) {
  ASSERT_TRUE(ok(server_->send_binary(
      frame_of(light({table("message", rows<mb::Message>({}), rows<mb::Message>({message("waiting")}))})))));
  // Give the transport time to have the message queued before the callback is registered.
  std::this_thread::sleep_for(100ms);
  auto log = client_->log;
  conn().db.message().on_insert(
      [log](const mb::EventContext&, const mb::Message& m) { log->add("insert " + m.text); });
  conn().run_threaded();
  EXPECT_TRUE(log->wait_for("insert waiting"));
}

TEST_F(Scripted, ASubscriptionErrorReachesOnlyItsSubscription) {
  client_->subscribe_and_run();
  auto frame = server_->wait_binary(WAIT);
  ASSERT_TRUE(ok(frame));
  auto subscribe = tavr::btavn::from_bytes<cam::ClientMessage>(*frame);
  ASSERT_TRUE(subscribe.has_value());
  ASSERT_EQ(subscribe->index(), 4u);
  const auto& multi = std::get<4>(*subscribe);
  EXPECT_THAT(multi.query_strings, testing::ElementsAre("SELECT * FROM user", "SELECT * FROM message"));
  ASSERT_TRUE(ok(server_->send_binary(frame_of(subscription_error(multi.query_id.id, "no such table")))));
  EXPECT_TRUE(
      client_->log->wait_for("error Host returned error when processing subscription query: no such table"));
  EXPECT_TRUE(conn().is_active());
  EXPECT_EQ(client_->log->count("disconnected"), 0u);
}

TEST_F(Scripted, ASubscriptionErrorWithoutQueryEndsTheConnectionOnce) {
  client_->subscribe_and_run();
  ASSERT_TRUE(ok(server_->send_binary(frame_of(subscription_error(std::nullopt, "server is unwell")))));
  ASSERT_TRUE(client_->log->wait_for("disconnected: "));
  EXPECT_THAT(
      client_->log->lines(),
      Contains("disconnected: Host returned error when processing subscription query: server is unwell"));
  // The client closes its side; the end of the stream fires nothing more.
  auto close = server_->wait_frame(WAIT);
  ASSERT_TRUE(ok(close));
  ASSERT_TRUE(ok(server_->wait_closed(WAIT)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client_->log->count("disconnected"), 1u);
}

TEST_F(Scripted, UpdatesTheClientCannotAcceptEndTheConnectionWithTheirError) {
  struct Case {
    const char* name;
    cam::ServerMessage message;
    std::string error_start;
  };
  const mb::User stranger{lib::Identity::from_u256(tavr::u256(77)), std::nullopt};
  auto bad_row = cam::BtavnRowListBuilder::with_offsets();
  bad_row.push_encoded(std::vector<std::uint8_t>{1, 2, 3});
  std::vector<Case> cases;
  cases.push_back({"undecodable row", light({table("user", rows<mb::User>({}), std::move(bad_row).finish())}),
                   "Failed to parse DbUpdate from TransactionUpdateLight."});
  cases.push_back({"delete of an uncached row",
                   light({table("user", rows<mb::User>({stranger}), rows<mb::User>({}))}),
                   "a delete update should correspond to an existing row in the table cache"});
  cases.push_back({"another connection id", identity_token(lib::ConnectionId::from_u128(1)),
                   "The server named another connection id"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    client_->subscribe_and_run();
    ASSERT_TRUE(ok(server_->send_binary(frame_of(c.message))));
    ASSERT_TRUE(client_->log->wait_for("disconnected: "));
    EXPECT_THAT(client_->log->lines(), Contains(StartsWith("disconnected: " + c.error_start)));
    EXPECT_EQ(conn().db.user().count(), 0u);
    EXPECT_FALSE(conn().is_active());
  }
}

TEST_F(Scripted, AServerCloseEndsTheConnectionOnceWithoutError) {
  client_->subscribe_and_run();
  ASSERT_TRUE(ok(server_->wait_binary(WAIT)));  // the subscription, read before the server closes
  ASSERT_TRUE(ok(server_->send_close(1000, "bye")));
  ASSERT_TRUE(client_->log->wait_for("disconnected"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client_->log->count("disconnected"), 1u);
  EXPECT_THAT(client_->log->lines(), Contains("disconnected"));
}

}  // namespace
}  // namespace connection_test
