// The connection against the scripted server, which sends exactly the messages a case needs: errors,
// broken updates, and orderings that a real server only produces by chance.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "connection_fixture.hpp"
#include "sdk/process_ids.hpp"
#include "sdk/runtime.hpp"
#include "src/module_bindings/send_message_reducer.hpp"
#include "tavr/btavn.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/server_frames.hpp"

namespace connection_test {
namespace {

namespace cam = client_api_messages;
using test_support::frame_of;
using test_support::light;
using test_support::rows;
using test_support::ScriptedServer;
using test_support::table;
using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

// Turns the std::expected returned by the scripted server's helpers into a gtest result, so a
// failed ASSERT_TRUE or EXPECT_TRUE prints the error string.
template <class T>
testing::AssertionResult ok(const std::expected<T, std::string>& result) {
  if (result) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result.error();
}

// A fixed identity used both in the scripted identity message and as the sender of every scripted
// message row, so all scripted frames agree on who the client is.
const lib::Identity ME = lib::Identity::from_u256(tavr::u256(0xabc));

// Builds the identity message (variant index 3 of ServerMessage). The default connection id is
// this process's own id from sdk::get_connection_id, which the client accepts; passing any other
// id sets up the "another connection id" disconnect case further down.
cam::ServerMessage identity_token(lib::ConnectionId connection_id = sdk::get_connection_id()) {
  return cam::ServerMessage{std::in_place_index<3>, cam::IdentityToken{ME, "token", connection_id}};
}

// Builds a subscription error (variant index 7) with its other fields zero or empty. With a
// query_id the error belongs to one subscription; with std::nullopt it belongs to none, and the
// tests below expect that form to end the whole connection.
cam::ServerMessage subscription_error(std::optional<std::uint32_t> query_id, std::string text) {
  return cam::ServerMessage{std::in_place_index<7>,
                            cam::SubscriptionError{0, std::nullopt, query_id, std::nullopt, std::move(text)}};
}

// A message row sent by ME with a timestamp one microsecond after the epoch; only the text varies,
// so callbacks are matched by text.
mb::Message message(std::string text) {
  return mb::Message{ME, tavr::Timestamp::from_micros_since_unix_epoch(1), std::move(text)};
}

// Starts a fresh scripted server and one connected client for every test. The client is built but
// not processing, so each test chooses when run_threaded starts and can queue calls or frames
// before it.
class Scripted : public testing::Test {
 protected:
  static void SetUpTestSuite() { spdlog::set_level(spdlog::level::off); }

  // Order matters: the server must listen before connect, and wait_connected confirms the
  // handshake reached the server before the test scripts any frame.
  // UpdatesTheClientCannotAcceptEndTheConnectionWithTheirError calls this again per case,
  // reassigning server_ and client_.
  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(ok(started));
    server_ = std::move(*started);
    client_ = connect({server_->uri()});
    // When the build fails the connection is empty and build_error holds the reason, which is
    // printed with the failure.
    ASSERT_TRUE(client_->connection) << to_string(*client_->build_error);
    ASSERT_TRUE(ok(server_->wait_connected(WAIT)));
  }
  // The client's destructor must not wait for a server that will never answer a close.
  void TearDown() override {
    // gtest runs TearDown before the fixture's members are destroyed, so the server drops the
    // connection before ~Client disconnects. The result is cast to void and not checked.
    if (server_) (void)server_->drop_connection();
  }

  // Dereferences the client's optional connection, so it needs SetUp to have passed its build
  // check.
  const mb::DbConnection& conn() { return client_->conn(); }

  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<Client> client_;
};

// The call is made before run_threaded, so it waits in the connection's queue. The server must
// read it first, as a CallReducer (ClientMessage index 0) with request id 0, default flags and the
// text "early", and the connect callback must still fire afterwards.
TEST_F(Scripted, CallsQueuedBeforeProcessingGoFirstAsRequestZero) {
  ASSERT_TRUE(ok(server_->send_binary(frame_of(identity_token()))));
  ASSERT_TRUE(conn().reducers.send_message("early").has_value());
  client_->thread = conn().run_threaded();
  auto frame = server_->wait_binary(WAIT);
  ASSERT_TRUE(ok(frame));
  auto sent = tavr::btavn::from_bytes<cam::ClientMessage>(*frame);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->index(), 0u);
  const auto& call = std::get<0>(*sent);
  EXPECT_EQ(call.reducer, "send_message");
  EXPECT_EQ(call.request_id, 0u);
  EXPECT_EQ(call.flags, cam::CallReducerFlags::Default);
  // The call's args are themselves btavn bytes of SendMessageArgs, so they are decoded a second
  // time to read the text.
  EXPECT_EQ(tavr::btavn::from_bytes<mb::SendMessageArgs>(call.args.span())->text, "early");
  EXPECT_TRUE(client_->log->wait_for("connected "));
}

// The row arrives while no processing thread runs, and the insert callback is registered only
// afterwards; the test expects it to fire anyway, so queued messages are handled when processing
// starts and not when they arrive.
TEST_F(Scripted, ACallbackRegisteredBeforeTheNextStepSeesTheWaitingMessage) {
  // In table(...) the second argument is the deletes and the third the inserts: no deletes, one
  // inserted row.
  ASSERT_TRUE(ok(server_->send_binary(
      frame_of(light({table("message", rows<mb::Message>({}), rows<mb::Message>({message("waiting")}))})))));
  // Give the transport time to have the message queued before the callback is registered.
  std::this_thread::sleep_for(100ms);
  // The lambda copies the shared_ptr, so the log outlives the test body for as long as the
  // connection keeps the callback.
  auto log = client_->log;
  conn().db.message().on_insert(
      [log](const mb::EventContext&, const mb::Message& m) { log->add("insert " + m.text); });
  client_->thread = conn().run_threaded();
  EXPECT_TRUE(log->wait_for("insert waiting"));
}

// subscribe_and_run sends one multi-query subscribe (ClientMessage index 4) for both tables. An
// error carrying that subscribe's query id must reach only its error callback: the connection
// stays active and no disconnect is logged.
TEST_F(Scripted, ASubscriptionErrorReachesOnlyItsSubscription) {
  client_->subscribe_and_run();
  auto frame = server_->wait_binary(WAIT);
  ASSERT_TRUE(ok(frame));
  auto subscribe = tavr::btavn::from_bytes<cam::ClientMessage>(*frame);
  ASSERT_TRUE(subscribe.has_value());
  ASSERT_EQ(subscribe->index(), 4u);
  const auto& multi = std::get<4>(*subscribe);
  EXPECT_THAT(multi.query_strings, testing::ElementsAre("SELECT * FROM user", "SELECT * FROM message"));
  // Echoing the query id the client chose is what ties the error to this subscription.
  ASSERT_TRUE(ok(server_->send_binary(frame_of(subscription_error(multi.query_id.id, "no such table")))));
  EXPECT_TRUE(
      client_->log->wait_for("error Host returned error when processing subscription query: no such table"));
  EXPECT_TRUE(conn().is_active());
  EXPECT_EQ(client_->log->count("disconnected"), 0u);
}

// An error with no query id matches no subscription, and the client treats it as fatal: the
// disconnect callback gets the host's error text.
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

// Each case feeds one message the client must reject into a fresh server and client, then checks
// the disconnect error's prefix, that no user rows were applied and that the connection is no
// longer active.
TEST_F(Scripted, UpdatesTheClientCannotAcceptEndTheConnectionWithTheirError) {
  struct Case {
    const char* name;
    cam::ServerMessage message;
    std::string error_start;
  };
  // A user the client never received, so deleting it finds no cached row.
  const mb::User stranger{lib::Identity::from_u256(tavr::u256(77)), std::nullopt};
  // A row list whose one entry is three bytes that don't form a User, so parsing the update fails.
  auto bad_row = cam::BtavnRowListBuilder::with_offsets();
  bad_row.push_encoded(std::vector<std::uint8_t>{1, 2, 3});
  std::vector<Case> cases;
  cases.push_back({"undecodable row", light({table("user", rows<mb::User>({}), std::move(bad_row).finish())}),
                   "Failed to parse DbUpdate from TransactionUpdateLight."});
  cases.push_back({"delete of an uncached row",
                   light({table("user", rows<mb::User>({stranger}), rows<mb::User>({}))}),
                   "a delete update should correspond to an existing row in the table cache"});
  // An identity message naming a connection id other than the one this client connected with.
  cases.push_back({"another connection id", identity_token(lib::ConnectionId::from_u128(1)),
                   "The server named another connection id"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the server and client keeps one case's disconnect from leaking into the next;
    // gtest still calls TearDown once more after the test body.
    TearDown();
    SetUp();
    client_->subscribe_and_run();
    ASSERT_TRUE(ok(server_->send_binary(frame_of(c.message))));
    ASSERT_TRUE(client_->log->wait_for("disconnected: "));
    EXPECT_THAT(client_->log->lines(), Contains(StartsWith("disconnected: " + c.error_start)));
    // A count of 0 shows a rejected update leaves no partial rows behind.
    EXPECT_EQ(conn().db.user().count(), 0u);
    EXPECT_FALSE(conn().is_active());
  }
}

// The subscribe is read before the close, so the close doesn't race the client's write. A normal
// close (code 1000) must log the bare "disconnected" line, with no error text, exactly once.
TEST_F(Scripted, AServerCloseEndsTheConnectionOnceWithoutError) {
  client_->subscribe_and_run();
  ASSERT_TRUE(ok(server_->wait_binary(WAIT)));  // the subscription, read before the server closes
  ASSERT_TRUE(ok(server_->send_close(1000, "bye")));
  ASSERT_TRUE(client_->log->wait_for("disconnected"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client_->log->count("disconnected"), 1u);
  EXPECT_THAT(client_->log->lines(), Contains("disconnected"));
}

// A repeated identity message must neither call the connect callback a second time nor end the
// connection.
TEST_F(Scripted, ASecondIdentityMessageConnectsNoMoreThanOnce) {
  client_->subscribe_and_run();
  ASSERT_TRUE(ok(server_->send_binary(frame_of(identity_token()))));
  ASSERT_TRUE(ok(server_->send_binary(frame_of(identity_token()))));
  // Messages are processed in order: once this one is seen, both identity messages were handled.
  ASSERT_TRUE(ok(server_->send_binary(
      frame_of(light({table("message", rows<mb::Message>({}), rows<mb::Message>({message("barrier")}))})))));
  ASSERT_TRUE(client_->log->wait_for("message insert barrier"));
  EXPECT_EQ(client_->log->count("connected "), 1u);
  EXPECT_TRUE(conn().is_active());
}

// Builds a full (non-light) transaction update naming a reducer, its encoded args and the caller's
// connection id, with one message row inserted for ME.
cam::ServerMessage full_update(std::string reducer_name, std::vector<std::uint8_t> args,
                               lib::ConnectionId caller_connection_id, std::string text) {
  return test_support::committed_call(
      std::move(reducer_name), std::move(args), ME, caller_connection_id,
      {table("message", rows<mb::Message>({}), rows<mb::Message>({message(std::move(text))}))});
}

TEST_F(Scripted, AFullUpdateTellsRowCallbacksWhichCallCausedIt) {
  auto log = client_->log;
  // For a ReducerEvent the callback logs the caller connection id, or "none" when absent; "-"
  // means the event was not a reducer event at all.
  conn().db.message().on_insert([log](const mb::EventContext& ctx, const mb::Message& m) {
    std::string caller = "-";
    if (const auto* reducer = std::get_if<sdk::ReducerEvent<mb::Reducer>>(&ctx.event.kind)) {
      caller = reducer->caller_connection_id ? std::string(reducer->caller_connection_id->to_hex().view())
                                             : std::string("none");
    }
    log->add("row " + m.text + " " + describe(ctx.event) + " caller=" + caller);
  });
  client_->thread = conn().run_threaded();
  const auto send_args = tavr::btavn::to_vec(mb::SendMessageArgs{"hi"}).value();
  const auto some_connection = lib::ConnectionId::from_u128(0x42);
  const std::string some_hex(some_connection.to_hex().view());
  struct Case {
    cam::ServerMessage message;
    std::string line;
  };
  std::vector<Case> cases;
  // A caller connection id of zero reaches the callback as no caller, so the line ends
  // "caller=none".
  cases.push_back({full_update("send_message", send_args, lib::ConnectionId::from_u128(0), "zero"),
                   "row zero Reducer(send_message) caller=none"});
  cases.push_back({full_update("send_message", send_args, some_connection, "other"),
                   "row other Reducer(send_message) caller=" + some_hex});
  // A reducer name the bindings don't know turns the event into UnknownTransaction, so no caller
  // is read and the line ends "caller=-".
  cases.push_back({full_update("not_in_this_module", {}, some_connection, "unknown"),
                   "row unknown UnknownTransaction caller=-"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(ok(server_->send_binary(frame_of(c.message))));
    EXPECT_TRUE(log->wait_for(c.line));
  }
  EXPECT_TRUE(conn().is_active());
}

// A flag set for a reducer applies to each later call of it until set again: "quiet" goes out with
// NoSuccessNotify, "loud" with Default, and set_name, never changed, with Default. All three are
// queued before processing, so the server reads them in call order.
TEST_F(Scripted, ReducerFlagsHoldUntilSetBackToDefault) {
  conn().set_reducer_flags.send_message(cam::CallReducerFlags::NoSuccessNotify);
  ASSERT_TRUE(conn().reducers.send_message("quiet").has_value());
  conn().set_reducer_flags.send_message(cam::CallReducerFlags::Default);
  ASSERT_TRUE(conn().reducers.send_message("loud").has_value());
  ASSERT_TRUE(conn().reducers.set_name("untouched").has_value());
  client_->thread = conn().run_threaded();
  std::vector<std::pair<std::string, cam::CallReducerFlags>> sent;
  // Each of the first three frames must be a CallReducer (index 0); its name and flags are
  // collected for one ordered comparison.
  for (int i = 0; i < 3; ++i) {
    auto frame = server_->wait_binary(WAIT);
    ASSERT_TRUE(ok(frame));
    auto message = tavr::btavn::from_bytes<cam::ClientMessage>(*frame);
    ASSERT_TRUE(message.has_value());
    ASSERT_EQ(message->index(), 0u);
    sent.emplace_back(std::get<0>(*message).reducer, std::get<0>(*message).flags);
  }
  using F = cam::CallReducerFlags;
  EXPECT_THAT(sent, testing::ElementsAre(std::pair{std::string("send_message"), F::NoSuccessNotify},
                                         std::pair{std::string("send_message"), F::Default},
                                         std::pair{std::string("set_name"), F::Default}));
}

// Both disconnect requests are only queued and both succeed; the processing thread must send a
// single close frame and call the disconnect callback once. A third request, after the end, fails
// with Error::Disconnected.
TEST_F(Scripted, DisconnectingTwiceBeforeProcessingClosesOnce) {
  ASSERT_TRUE(conn().disconnect().has_value());
  // Still open until the processing thread applies the first request.
  ASSERT_TRUE(conn().disconnect().has_value());
  client_->thread = conn().run_threaded();
  auto close = server_->wait_frame(WAIT);
  ASSERT_TRUE(ok(close));
  EXPECT_TRUE(std::holds_alternative<test_support::CloseFrame>(*close)) << test_support::describe(*close);
  ASSERT_TRUE(client_->log->wait_for("disconnected"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client_->log->count("disconnected"), 1u);
  EXPECT_FALSE(conn().is_active());
  auto again = conn().disconnect();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<sdk::Error::Disconnected>(again.error().kind))
      << to_string(again.error());
}

// Builder setters replace earlier values: the first URI is never dialled, and the request path
// names the second module.
TEST(ScriptedBuilder, TheLastUriAndModuleNameWin) {
  auto started = ScriptedServer::start();
  ASSERT_TRUE(ok(started));
  auto& server = **started;
  auto built = mb::DbConnection::builder()
                   .with_uri("ws://127.0.0.1:1")
                   .with_uri(server.uri())
                   .with_module_name("first")
                   .with_module_name("second")
                   .build();
  ASSERT_TRUE(built.has_value()) << to_string(built.error());
  auto request = server.wait_connected(WAIT);
  ASSERT_TRUE(ok(request));
  EXPECT_EQ(request->path, "/v1/database/second/subscribe");
  (void)server.drop_connection();
}

// The names of this process's threads, as the kernel keeps them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each entry under /proc/self/task is one thread of this process; its comm file holds the
  // thread's name on one line.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread whose comm can't be read yields no line and is left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// The runtime's worker thread exists only while some copy of the connection exists: it appears
// after build, survives resetting the first copy, and is gone once the last copy is reset.
TEST(ScriptedBuilder, TheLastCopyOfAConnectionStopsTheRuntimeItCreated) {
  // Linux keeps at most 15 characters of a thread name, so the expected name is cut to match what
  // comm shows.
  const std::string worker = std::string(sdk::BACKGROUND_WORKER_NAME).substr(0, 15);
  auto started = ScriptedServer::start();
  ASSERT_TRUE(ok(started));
  auto& server = **started;
  // Checked before building, so a worker seen later belongs to this connection.
  ASSERT_THAT(thread_names(), testing::Not(Contains(worker)));
  auto built = mb::DbConnection::builder().with_uri(server.uri()).with_module_name("quillmere-chat").build();
  ASSERT_TRUE(built.has_value()) << to_string(built.error());
  std::optional<mb::DbConnection> first(std::move(*built));
  std::optional<mb::DbConnection> copy(*first);
  EXPECT_THAT(thread_names(), Contains(worker));
  first.reset();
  EXPECT_THAT(thread_names(), Contains(worker));
  copy.reset();
  EXPECT_THAT(thread_names(), testing::Not(Contains(worker)));
  (void)server.drop_connection();
}

}  // namespace
}  // namespace connection_test
