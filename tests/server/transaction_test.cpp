// Reducer calls, the transaction updates they cause, connect and disconnect, and compression.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace chat_server_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using TransactionTest = ChatServerTest;

// Whole-table query texts, used both for subscriptions and as one-off queries in these tests.
const std::string USERS = "SELECT * FROM user";
const std::string MESSAGES = "SELECT * FROM message";

// Subscribes with SubscribeMulti and consumes the answer.
::testing::AssertionResult subscribe(TestClient& client, std::vector<std::string> queries,
                                     std::uint32_t query_id) {
  // query_id is passed for both id arguments of subscribe_multi. The next frame must be
  // SubscribeMultiApplied; any other frame fails the assertion and is still consumed.
  if (auto sent = client.send(subscribe_multi(std::move(queries), query_id, query_id)); !sent) {
    return ::testing::AssertionFailure() << sent.error();
  }
  auto applied = client.next_as<cam::SubscribeMultiApplied>();
  if (!applied) return ::testing::AssertionFailure() << applied.error();
  return ::testing::AssertionSuccess();
}

// The caller's own TransactionUpdate must echo its identity, connection id, reducer name, request
// id and exact encoded arguments. Its timestamp must fall between two clock readings taken around
// the call, and the inserted message row is checked against the same window.
TEST_F(TransactionTest, SendMessageCommitsAndAnswersTheCaller) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(subscribe(*a->client, {MESSAGES}, 1));

  const auto before = tavr::Timestamp::now();
  auto tx = call_and_wait(*a->client, send_message("hello", 42));
  const auto after = tavr::Timestamp::now();
  ASSERT_TRUE(tx) << tx.error();
  ASSERT_TRUE(committed(*tx)) << describe(*tx);
  EXPECT_EQ(tx->caller_identity, a->hello.identity);
  EXPECT_EQ(tx->caller_connection_id, a->connection_id);
  EXPECT_EQ(tx->reducer_call.reducer_name, "send_message");
  EXPECT_EQ(tx->reducer_call.request_id, 42u);
  // Compared with a fresh encoding of SendMessageArgs, so the update must carry the arguments byte
  // for byte as they were sent.
  EXPECT_EQ(tx->reducer_call.args, support::Bytes(tavr::btavn::to_vec(SendMessageArgs{"hello"}).value()));
  EXPECT_LE(before, tx->timestamp);
  EXPECT_LE(tx->timestamp, after);
  EXPECT_GE(tx->total_host_execution_duration.to_micros(), 0);

  auto rows = rows_of<MessageRow>(*committed(*tx), "message");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->inserts.size(), 1u);
  EXPECT_THAT(rows->deletes, IsEmpty());
  EXPECT_EQ(rows->inserts[0].sender, a->hello.identity);
  EXPECT_EQ(rows->inserts[0].text, "hello");
  EXPECT_LE(before, rows->inserts[0].sent);
  EXPECT_LE(rows->inserts[0].sent, after);
}

// Two renames of the same user. Each committed update must carry one table whose only delete is
// the old row and whose only insert is the new one.
TEST_F(TransactionTest, SetNameReplacesTheRowInOneUpdate) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(subscribe(*a->client, {USERS}, 1));
  const lib::Identity me = a->hello.identity;

  struct Step {
    const char* name;
    UserRow old_row;
  };
  // The first step starts from the nameless row created on connect; the second step expects the
  // name the first step left.
  const Step steps[] = {{"alice", {me, std::nullopt}}, {"bob", {me, "alice"}}};
  // Pre-incremented, so the calls go out with request ids 11 and 12, which the updates must echo.
  std::uint32_t request = 10;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto tx = call_and_wait(*a->client, set_name(step.name, ++request));
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(committed(*tx)) << describe(*tx);
    EXPECT_EQ(tx->reducer_call.reducer_name, "set_name");
    EXPECT_EQ(tx->reducer_call.request_id, request);
    ASSERT_EQ(committed(*tx)->tables.size(), 1u);
    auto rows = rows_of<UserRow>(committed(*tx)->tables[0]);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_THAT(rows->deletes, ElementsAre(step.old_row));
    EXPECT_THAT(rows->inserts, ElementsAre(UserRow{me, step.name}));
  }
}

// Six calls that must fail: each answers the caller with a failure text and its own identity,
// connection and request id. The watcher, subscribed to both tables, must receive nothing, and a
// later valid call must still commit on the same connection.
TEST_F(TransactionTest, FailedCallsAnswerOnlyTheCallerAndKeepTheConnection) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  auto watcher = join();
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE(subscribe(*watcher->client, {USERS, MESSAGES}, 1));

  struct Case {
    const char* what;
    cam::ClientMessage message;
    const char* exact;     // the whole failure text, when fixed
    const char* mentions;  // otherwise a part of it
  };
  const auto raw = [](const char* reducer, std::vector<std::uint8_t> args, std::uint32_t request) {
    return cam::ClientMessage{cam::CallReducer{reducer, support::Bytes(std::move(args)), request}};
  };
  // Two cases check the reducers' own error texts exactly. The rest only require the text to
  // mention the reducer named in the call: an unknown reducer, undecodable or missing arguments,
  // or a lifecycle reducer called directly.
  const Case cases[] = {
      {"empty name", set_name("", 1), "Names must not be empty", nullptr},
      {"empty message", send_message("", 2), "Messages must not be empty", nullptr},
      {"unknown reducer", raw("no_such_reducer", {}, 3), nullptr, "no_such_reducer"},
      {"set_name args cut short", raw("set_name", {0x05, 0x00, 0x00, 0x00, 'a'}, 4), nullptr, "set_name"},
      {"send_message without args", raw("send_message", {}, 5), nullptr, "send_message"},
      {"a lifecycle reducer", raw("client_connected", {}, 6), nullptr, "client_connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tx = call_and_wait(*a->client, c.message);
    ASSERT_TRUE(tx) << tx.error();
    const auto text = failure(*tx);
    ASSERT_TRUE(text) << describe(*tx);
    if (c.exact) {
      EXPECT_EQ(*text, c.exact);
    } else {
      EXPECT_THAT(*text, HasSubstr(c.mentions));
    }
    EXPECT_EQ(tx->caller_identity, a->hello.identity);
    EXPECT_EQ(tx->caller_connection_id, a->connection_id);
    EXPECT_EQ(tx->reducer_call.request_id, std::get<cam::CallReducer>(c.message).request_id);
  }
  // Because the watcher is subscribed to both tables, any row change from the failed calls would
  // appear here as a pending frame.
  expect_nothing_pending(*watcher->client);

  // Still connected, and nothing above changed a row.
  auto tx = call_and_wait(*a->client, set_name("alice", 7));
  ASSERT_TRUE(tx) << tx.error();
  EXPECT_TRUE(committed(*tx)) << describe(*tx);
  auto seen = watcher->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE(committed(*seen)) << describe(*seen);
  auto rows = rows_of<UserRow>(*committed(*seen), "user");
  ASSERT_TRUE(rows) << rows.error();
  // The watcher's update must delete a row with no name, which shows that the earlier empty
  // set_name left the row untouched.
  EXPECT_THAT(rows->deletes, ElementsAre(UserRow{a->hello.identity, std::nullopt}));
}

// Five clients: the caller and unsubscribed subscribe to nothing, full and light to messages
// (light joined with .light), and users_only to users. A message insert must reach only the two
// message subscribers, in full and light form; a rename must reach only users_only.
TEST_F(TransactionTest, OtherSubscribersGetFullOrLightUpdates) {
  auto caller = join();
  ASSERT_TRUE(caller) << caller.error();
  auto full = join();
  ASSERT_TRUE(full) << full.error();
  auto light = join({.light = true});
  ASSERT_TRUE(light) << light.error();
  auto users_only = join();
  ASSERT_TRUE(users_only) << users_only.error();
  auto unsubscribed = join();
  ASSERT_TRUE(unsubscribed) << unsubscribed.error();
  ASSERT_TRUE(subscribe(*full->client, {MESSAGES}, 1));
  ASSERT_TRUE(subscribe(*light->client, {MESSAGES}, 1));
  ASSERT_TRUE(subscribe(*users_only->client, {USERS}, 1));

  auto own = call_and_wait(*caller->client, send_message("hi all", 5));
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(committed(*own)) << describe(*own);
  EXPECT_THAT(committed(*own)->tables, IsEmpty()) << "the caller subscribed to nothing";

  auto seen = full->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE(committed(*seen)) << describe(*seen);
  EXPECT_EQ(seen->caller_identity, caller->hello.identity);
  EXPECT_EQ(seen->caller_connection_id, caller->connection_id);
  EXPECT_EQ(seen->reducer_call.reducer_name, "send_message");
  EXPECT_EQ(seen->reducer_call.args, own->reducer_call.args);
  // Every recipient sees the same transaction, so the timestamp and arguments must equal those in
  // the caller's copy.
  EXPECT_EQ(seen->timestamp, own->timestamp);
  auto full_rows = rows_of<MessageRow>(*committed(*seen), "message");
  ASSERT_TRUE(full_rows) << full_rows.error();
  ASSERT_EQ(full_rows->inserts.size(), 1u);
  EXPECT_EQ(full_rows->inserts[0].text, "hi all");
  EXPECT_EQ(full_rows->inserts[0].sender, caller->hello.identity);

  // The light subscriber gets TransactionUpdateLight instead, and its inserted rows must equal
  // those in the full update.
  auto light_seen = light->client->next_as<cam::TransactionUpdateLight>();
  ASSERT_TRUE(light_seen) << light_seen.error();
  auto light_rows = rows_of<MessageRow>(light_seen->update, "message");
  ASSERT_TRUE(light_rows) << light_rows.error();
  EXPECT_EQ(light_rows->inserts, full_rows->inserts);

  expect_nothing_pending(*users_only->client);
  expect_nothing_pending(*unsubscribed->client);

  // A name change reaches the user subscriber alone.
  ASSERT_TRUE(call_and_wait(*caller->client, set_name("carol", 6)));
  auto renamed = users_only->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->reducer_call.reducer_name, "set_name");
  expect_nothing_pending(*full->client);
  expect_nothing_pending(*light->client);
  expect_nothing_pending(*unsubscribed->client);
}

// Follows one identity's user row through its life. The first connection inserts it through
// client_connected, and a second connection with the same token reuses it. Closing one of the two
// connections leaves it in place, and closing the last deletes it through identity_disconnected. A
// reconnect creates it again, without the name.
TEST_F(TransactionTest, UserRowLivesFromFirstConnectToLastDisconnect) {
  auto watcher = join();
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE(subscribe(*watcher->client, {USERS}, 1));

  auto first = join();
  ASSERT_TRUE(first) << first.error();
  const lib::Identity who = first->hello.identity;
  // The token lets later joins come back as the same identity.
  const std::string token = first->hello.token;
  auto connected = watcher->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(committed(*connected)) << describe(*connected);
  EXPECT_EQ(connected->reducer_call.reducer_name, "client_connected");
  EXPECT_EQ(connected->caller_identity, who);
  EXPECT_EQ(connected->caller_connection_id, first->connection_id);
  auto inserted = rows_of<UserRow>(*committed(*connected), "user");
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_THAT(inserted->inserts, ElementsAre(UserRow{who, std::nullopt}));

  ASSERT_TRUE(call_and_wait(*first->client, set_name("alice", 1)));
  ASSERT_TRUE(watcher->client->next_as<cam::TransactionUpdate>());

  // A second connection of the same identity keeps the row and its name.
  auto second = join({.token = token});
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->hello.identity, who);
  // Joining again as a known identity must not insert a row, so the watcher sees no update.
  expect_nothing_pending(*watcher->client);
  // An empty message id is enough here, because this is the only query in flight on this client.
  ASSERT_TRUE(second->client->send(cam::ClientMessage{cam::OneOffQuery{support::Bytes(), USERS}}));
  auto users = second->client->next_as<cam::OneOffQueryResponse>();
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->tables.size(), 1u);
  auto rows = decode_rows<UserRow>(users->tables[0].rows);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(std::count(rows->begin(), rows->end(), UserRow{who, "alice"}), 1);
  // Two rows in all, the watcher's and this identity's, and the count shows the latter appears
  // only once.
  EXPECT_EQ(rows->size(), 2u);

  // Closing one of the two connections removes nothing.
  ASSERT_TRUE(first->client->close());
  // Dropping the client after its close handshake destroys the connection. The wait then counts
  // the two connections still open, the watcher and the second.
  first->client.reset();
  ASSERT_TRUE(wait_for_clients(2));
  expect_nothing_pending(*watcher->client);

  // Closing the last one runs identity_disconnected.
  second->client.reset();
  ASSERT_TRUE(wait_for_clients(1));
  auto disconnected = watcher->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(disconnected) << disconnected.error();
  ASSERT_TRUE(committed(*disconnected)) << describe(*disconnected);
  EXPECT_EQ(disconnected->reducer_call.reducer_name, "identity_disconnected");
  EXPECT_EQ(disconnected->caller_identity, who);
  auto deleted = rows_of<UserRow>(*committed(*disconnected), "user");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_THAT(deleted->deletes, ElementsAre(UserRow{who, "alice"}));
  EXPECT_THAT(deleted->inserts, IsEmpty());

  // Coming back later starts a nameless row again.
  auto back = join({.token = token});
  ASSERT_TRUE(back) << back.error();
  auto reinserted = watcher->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(reinserted) << reinserted.error();
  ASSERT_TRUE(committed(*reinserted)) << describe(*reinserted);
  auto again = rows_of<UserRow>(*committed(*reinserted), "user");
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(again->inserts, ElementsAre(UserRow{who, std::nullopt}));
}

// Maps a compression setting to the tag byte a frame carries when that compression is applied.
// None falls through the switch to the uncompressed tag.
std::uint8_t tag_of(cam::Compression c) {
  switch (c) {
    case cam::Compression::Brotli:
      return cam::SERVER_MSG_COMPRESSION_TAG_BROTLI;
    case cam::Compression::Gzip:
      return cam::SERVER_MSG_COMPRESSION_TAG_GZIP;
    case cam::Compression::None:
      break;
  }
  return cam::SERVER_MSG_COMPRESSION_TAG_NONE;
}

// The same mapping, but to the CompressableQueryUpdate variant index that update->index() is
// compared with below.
std::size_t query_update_kind(cam::Compression c) {
  switch (c) {
    case cam::Compression::Brotli:
      return cam::CompressableQueryUpdate::BROTLI;
    case cam::Compression::Gzip:
      return cam::CompressableQueryUpdate::GZIP;
    case cam::Compression::None:
      break;
  }
  return cam::CompressableQueryUpdate::UNCOMPRESSED;
}

// The one query update of the message table in a transaction update.
const cam::CompressableQueryUpdate* message_update(const cam::ServerMessage& message) {
  // Looks in either a committed TransactionUpdate or a SubscribeMultiApplied. Any other message,
  // or an update without exactly one table and one query update, gives null.
  const cam::DatabaseUpdate* update = nullptr;
  if (const auto* tx = std::get_if<cam::TransactionUpdate>(&message)) update = committed(*tx);
  if (const auto* applied = std::get_if<cam::SubscribeMultiApplied>(&message)) update = &applied->update;
  if (!update || update->tables.size() != 1 || update->tables[0].updates.size() != 1) return nullptr;
  return &update->tables[0].updates[0];
}

// Three clients, one per compression setting, each send a long and a short message, and every
// client receives every message. A frame and its inner query update are compressed only when
// large, and then with the receiver's own setting. Late subscribers then check the same rule on a
// subscription answer with all the rows.
TEST_F(TransactionTest, EachClientGetsItsOwnCompressionAboveTheThreshold) {
  const cam::Compression kinds[] = {cam::Compression::None, cam::Compression::Brotli, cam::Compression::Gzip};
  std::vector<Joined> clients;
  for (auto kind : kinds) {
    auto joined = join({.compression = kind});
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_TRUE(joined->client->send(subscribe_multi({MESSAGES}, 1, 1)));
    auto applied = joined->client->next();
    ASSERT_TRUE(applied) << applied.error();
    // The first subscription answer is taken as small, so every client must get it untagged
    // whatever its setting.
    EXPECT_EQ(applied->tag, cam::SERVER_MSG_COMPRESSION_TAG_NONE) << "a small frame is never compressed";
    clients.push_back(std::move(*joined));
  }

  // Varied text, so that even the compressed row stays above the threshold.
  std::string long_text;
  // Each step multiplies x and adds a constant, wrapping mod 2^32, and the bits from 16 upward
  // pick a letter. x = 1 gives 'a', and the next x gives 'q'. The loop stops at 3000 characters.
  for (std::uint32_t x = 1; long_text.size() < 3000; x = x * 1103515245u + 12345u) {
    long_text.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  struct Sent {
    std::string text;
    bool large;
  };
  // The long text goes out first from every sender and then the short one, so the message table
  // ends with two texts times three senders, six rows.
  const Sent texts[] = {{long_text, true}, {"short", false}};
  std::uint32_t request = 0;
  for (const auto& sent : texts) {
    for (std::size_t sender = 0; sender < clients.size(); ++sender) {
      ASSERT_TRUE(clients[sender].client->send(send_message(sent.text, ++request)));
      // Every client, the sender included, is subscribed to messages, so each one receives the
      // transaction in its own compression.
      for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} text from {} to {}", sent.large ? "long" : "short",
                                 cam::compression_name(kinds[sender]), cam::compression_name(kinds[i])));
        auto frame = clients[i].client->next();
        ASSERT_TRUE(frame) << frame.error();
        ASSERT_TRUE(std::holds_alternative<cam::TransactionUpdate>(frame->message))
            << describe(frame->message);
        // Only a large frame is compressed, and then with the receiver's setting rather than the
        // sender's; the inner query update must use the same kind.
        EXPECT_EQ(frame->tag, sent.large ? tag_of(kinds[i]) : cam::SERVER_MSG_COMPRESSION_TAG_NONE);
        const auto* update = message_update(frame->message);
        ASSERT_NE(update, nullptr) << describe(frame->message);
        EXPECT_EQ(update->index(),
                  sent.large ? query_update_kind(kinds[i]) : cam::CompressableQueryUpdate::UNCOMPRESSED);
        auto opened = open_query_update(*update);
        ASSERT_TRUE(opened) << opened.error();
        auto rows = decode_rows<MessageRow>(opened->inserts);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->at(0).text, sent.text);
      }
    }
  }

  // Subscription answers with many rows go through the same rule.
  for (auto kind : kinds) {
    SCOPED_TRACE(cam::compression_name(kind));
    auto late = join({.compression = kind});
    ASSERT_TRUE(late) << late.error();
    // A late subscriber's first answer holds all six rows, three of them long texts, so it must be
    // compressed with that client's setting.
    ASSERT_TRUE(late->client->send(subscribe_multi({MESSAGES}, 2, 2)));
    auto frame = late->client->next();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->tag, tag_of(kind));
    const auto* update = message_update(frame->message);
    ASSERT_NE(update, nullptr) << describe(frame->message);
    EXPECT_EQ(update->index(), query_update_kind(kind));
    auto rows = rows_of<MessageRow>(std::get<cam::SubscribeMultiApplied>(frame->message).update, "message");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->inserts.size(), 6u);
  }
}

}  // namespace
}  // namespace chat_server_test
