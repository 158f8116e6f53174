// Subscriptions of every kind, one-off queries and the query forms the server accepts.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace chat_server_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using SubscriptionTest = ChatServerTest;

// The two standard queries used across these tests.
const std::string USERS = "SELECT * FROM user";
const std::string MESSAGES = "SELECT * FROM message";

// Keeps row order so the results can be matched with ElementsAre.
std::vector<std::string> texts(const std::vector<MessageRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    out.push_back(row.text);
  return out;
}

// a names itself and posts "hello" before b joins; b then subscribes to both tables with request 7
// and query 3 and must get both ids echoed with the current rows, then a's later changes, and
// nothing after unsubscribing.
TEST_F(SubscriptionTest, SubscribeMultiDeliversRowsAndChangesUntilUnsubscribed) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(call_and_wait(*a->client, set_name("alice", 1)));
  ASSERT_TRUE(call_and_wait(*a->client, send_message("hello", 2)));
  auto b = join();
  ASSERT_TRUE(b) << b.error();
  const lib::Identity alice = a->hello.identity, bob = b->hello.identity;

  ASSERT_TRUE(b->client->send(subscribe_multi({USERS, MESSAGES}, 7, 3)));
  auto applied = b->client->next_as<cam::SubscribeMultiApplied>();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->request_id, 7u);
  EXPECT_EQ(applied->query_id.id, 3u);
  auto users = rows_of<UserRow>(applied->update, "user");
  ASSERT_TRUE(users) << users.error();
  // b never called set_name, so its own row has no name.
  EXPECT_THAT(users->inserts, UnorderedElementsAre(UserRow{alice, "alice"}, UserRow{bob, std::nullopt}));
  EXPECT_THAT(users->deletes, IsEmpty());
  auto messages = rows_of<MessageRow>(applied->update, "message");
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_THAT(texts(messages->inserts), ElementsAre("hello"));
  EXPECT_EQ(messages->inserts.at(0).sender, alice);

  ASSERT_TRUE(call_and_wait(*a->client, send_message("second", 3)));
  auto seen = b->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE(committed(*seen)) << describe(*seen);
  auto added = rows_of<MessageRow>(*committed(*seen), "message");
  ASSERT_TRUE(added) << added.error();
  EXPECT_THAT(texts(added->inserts), ElementsAre("second"));

  // Unsubscribing query 3 with request 8 answers with deletes for every row the set had delivered,
  // including "second".
  ASSERT_TRUE(b->client->send(cam::ClientMessage{cam::UnsubscribeMulti{8, {3}}}));
  auto removed = b->client->next_as<cam::UnsubscribeMultiApplied>();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->request_id, 8u);
  EXPECT_EQ(removed->query_id.id, 3u);
  auto gone_users = rows_of<UserRow>(removed->update, "user");
  ASSERT_TRUE(gone_users) << gone_users.error();
  EXPECT_THAT(gone_users->deletes, UnorderedElementsAre(UserRow{alice, "alice"}, UserRow{bob, std::nullopt}));
  EXPECT_THAT(gone_users->inserts, IsEmpty());
  auto gone_messages = rows_of<MessageRow>(removed->update, "message");
  ASSERT_TRUE(gone_messages) << gone_messages.error();
  EXPECT_THAT(texts(gone_messages->deletes), ElementsAre("hello", "second"));
  EXPECT_THAT(gone_messages->inserts, IsEmpty());

  // After unsubscribing, changes to either table must send b nothing.
  ASSERT_TRUE(call_and_wait(*a->client, send_message("third", 4)));
  ASSERT_TRUE(call_and_wait(*a->client, set_name("alicia", 5)));
  expect_nothing_pending(*b->client);
}

TEST_F(SubscriptionTest, SubscribeSingleAndUnsubscribe) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  auto b = join();
  ASSERT_TRUE(b) << b.error();
  const lib::Identity alice = a->hello.identity, bob = b->hello.identity;

  // Lowercase keywords are accepted; query 11 and request 5 must be echoed.
  ASSERT_TRUE(b->client->send(cam::ClientMessage{cam::SubscribeSingle{"select * from user", 5, {11}}}));
  auto applied = b->client->next_as<cam::SubscribeApplied>();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->request_id, 5u);
  EXPECT_EQ(applied->query_id.id, 11u);
  EXPECT_EQ(applied->rows.table_name, "user");
  EXPECT_EQ(applied->rows.table_rows.table_name, "user");
  // The table name and table id appear both on the answer and on its rows, and must agree.
  EXPECT_EQ(applied->rows.table_id, applied->rows.table_rows.table_id);
  auto rows = rows_of<UserRow>(applied->rows.table_rows);
  ASSERT_TRUE(rows) << rows.error();
  // Neither user has a name yet at this point.
  EXPECT_THAT(rows->inserts, UnorderedElementsAre(UserRow{alice, std::nullopt}, UserRow{bob, std::nullopt}));

  ASSERT_TRUE(call_and_wait(*a->client, set_name("alice", 1)));
  auto seen = b->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE(committed(*seen)) << describe(*seen);
  auto renamed = rows_of<UserRow>(*committed(*seen), "user");
  ASSERT_TRUE(renamed) << renamed.error();
  // A rename arrives as a delete of the old row and an insert of the new one.
  EXPECT_THAT(renamed->deletes, ElementsAre(UserRow{alice, std::nullopt}));
  EXPECT_THAT(renamed->inserts, ElementsAre(UserRow{alice, "alice"}));
  // A message changes no row this query sees.
  ASSERT_TRUE(call_and_wait(*a->client, send_message("not seen", 2)));

  ASSERT_TRUE(b->client->send(cam::ClientMessage{cam::Unsubscribe{6, {11}}}));
  auto removed = b->client->next_as<cam::UnsubscribeApplied>();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->request_id, 6u);
  EXPECT_EQ(removed->query_id.id, 11u);
  EXPECT_EQ(removed->rows.table_name, "user");
  auto gone = rows_of<UserRow>(removed->rows.table_rows);
  ASSERT_TRUE(gone) << gone.error();
  // The unsubscribe answer deletes both rows, with alice under her new name.
  EXPECT_THAT(gone->deletes, UnorderedElementsAre(UserRow{alice, "alice"}, UserRow{bob, std::nullopt}));
  EXPECT_THAT(gone->inserts, IsEmpty());

  // A rename after unsubscribing must reach b as nothing.
  ASSERT_TRUE(call_and_wait(*a->client, set_name("alicia", 3)));
  expect_nothing_pending(*b->client);
}

// The older Subscribe form with request 9 is answered by an InitialSubscription and then by
// TransactionUpdates for later changes.
TEST_F(SubscriptionTest, SubscribeAnswersInitialSubscriptionThenChanges) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(call_and_wait(*a->client, send_message("before", 1)));
  auto b = join();
  ASSERT_TRUE(b) << b.error();

  ASSERT_TRUE(b->client->send(cam::ClientMessage{cam::Subscribe{{MESSAGES}, 9}}));
  auto initial = b->client->next_as<cam::InitialSubscription>();
  ASSERT_TRUE(initial) << initial.error();
  EXPECT_EQ(initial->request_id, 9u);
  auto messages = rows_of<MessageRow>(initial->database_update, "message");
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_THAT(texts(messages->inserts), ElementsAre("before"));
  auto users = rows_of<UserRow>(initial->database_update, "user");
  ASSERT_TRUE(users) << users.error();
  // Only messages were asked for, so no user rows come back.
  EXPECT_THAT(users->inserts, IsEmpty());

  ASSERT_TRUE(call_and_wait(*a->client, send_message("after", 2)));
  auto seen = b->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE(committed(*seen)) << describe(*seen);
  auto added = rows_of<MessageRow>(*committed(*seen), "message");
  ASSERT_TRUE(added) << added.error();
  EXPECT_THAT(texts(added->inserts), ElementsAre("after"));
}

TEST_F(SubscriptionTest, OneOffQueryAnswersOnceWithoutSubscribing) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  // Any byte string serves as the message id and must be echoed unchanged.
  const auto id = support::Bytes::copy_from(std::vector<std::uint8_t>{0xca, 0xfe, 0x01});
  ASSERT_TRUE(a->client->send(cam::ClientMessage{cam::OneOffQuery{id, "SELECT * FROM user;"}}));
  auto answer = a->client->next_as<cam::OneOffQueryResponse>();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->message_id, id);
  // A trailing semicolon is accepted, and only a's row exists at this point.
  EXPECT_FALSE(answer->error) << *answer->error;
  ASSERT_EQ(answer->tables.size(), 1u);
  EXPECT_EQ(answer->tables[0].table_name, "user");
  auto rows = decode_rows<UserRow>(answer->tables[0].rows);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_THAT(*rows, ElementsAre(UserRow{a->hello.identity, std::nullopt}));

  const auto bad_id = support::Bytes::copy_from(std::vector<std::uint8_t>{0x02});
  ASSERT_TRUE(a->client->send(cam::ClientMessage{cam::OneOffQuery{bad_id, "SELECT * FROM nowhere"}}));
  auto refused = a->client->next_as<cam::OneOffQueryResponse>();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->message_id, bad_id);
  // An unknown table yields error text and no tables, still under its own message id.
  ASSERT_TRUE(refused->error);
  EXPECT_FALSE(refused->error->empty());
  EXPECT_THAT(refused->tables, IsEmpty());

  auto b = join();
  ASSERT_TRUE(b) << b.error();
  // A one-off query leaves no subscription, so b's rename must send a nothing.
  ASSERT_TRUE(call_and_wait(*b->client, set_name("bob", 1)));
  expect_nothing_pending(*a->client);
}

// Accepted forms are SELECT * FROM a known table with keywords in any case, extra spaces or tabs,
// and at most one trailing semicolon; column lists, WHERE, a second semicolon, a missing FROM,
// non-SELECT statements, unknown tables and the empty string are refused.
TEST_F(SubscriptionTest, QueryFormsAcceptedAndRefused) {
  struct Case {
    std::string sql;
    const char* table;  // null when refused
  };
  const Case cases[] = {
      {"SELECT * FROM user", "user"},
      {"select * from message", "message"},
      {"SeLeCt * FrOm user", "user"},
      {"  SELECT   *\tFROM  message  ", "message"},
      {"SELECT * FROM user;", "user"},
      {"SELECT * FROM message ; ", "message"},
      {"SELECT * FROM users", nullptr},
      {"SELECT name FROM user", nullptr},
      {"SELECT * FROM user WHERE name = 'x'", nullptr},
      {"SELECT * FROM user;;", nullptr},
      {"SELECT * user", nullptr},
      {"DELETE FROM user", nullptr},
      {"", nullptr},
  };
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  // Incremented before each send, so the first case uses 101 as both request id and query id and
  // the reply must echo it.
  std::uint32_t n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE("query \"" + c.sql + "\"");
    ++n;
    ASSERT_TRUE(a->client->send(cam::ClientMessage{cam::SubscribeSingle{c.sql, n, {n}}}));
    // next() takes whichever frame arrives, so either a SubscribeApplied or a SubscriptionError
    // can be checked.
    auto frame = a->client->next();
    ASSERT_TRUE(frame) << frame.error();
    if (c.table) {
      const auto* applied = std::get_if<cam::SubscribeApplied>(&frame->message);
      ASSERT_TRUE(applied) << describe(frame->message);
      EXPECT_EQ(applied->rows.table_name, c.table);
      EXPECT_EQ(applied->query_id.id, n);
    } else {
      const auto* error = std::get_if<cam::SubscriptionError>(&frame->message);
      ASSERT_TRUE(error) << describe(frame->message);
      EXPECT_EQ(error->request_id, n);
      EXPECT_EQ(error->query_id, n);
      EXPECT_FALSE(error->error.empty());
    }
  }

  // One bad query spoils a whole set, and the older form reports it by request id.
  ASSERT_TRUE(a->client->send(subscribe_multi({USERS, "SELECT * FROM nowhere"}, 200, 201)));
  auto multi = a->client->next_as<cam::SubscriptionError>();
  ASSERT_TRUE(multi) << multi.error();
  EXPECT_EQ(multi->request_id, 200u);
  EXPECT_EQ(multi->query_id, 201u);
  // The older form has no query id, so its error is matched by request id 202 only.
  ASSERT_TRUE(
      a->client->send(cam::ClientMessage{cam::Subscribe{{MESSAGES, "SELECT text FROM message"}, 202}}));
  auto legacy = a->client->next_as<cam::SubscriptionError>();
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->request_id, 202u);
  EXPECT_FALSE(legacy->error.empty());

  // The refused set left no subscription behind under its query id.
  ASSERT_TRUE(a->client->send(cam::ClientMessage{cam::UnsubscribeMulti{203, {201}}}));
  auto not_there = a->client->next_as<cam::SubscriptionError>();
  ASSERT_TRUE(not_there) << not_there.error();
  EXPECT_EQ(not_there->query_id, 201u);
}

// Two identical queries in one set plus a separate single subscription: each query delivers its
// rows on its own, with no merging.
TEST_F(SubscriptionTest, OverlappingQueriesDeliverARowOncePerQuery) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  auto b = join();
  ASSERT_TRUE(b) << b.error();
  const lib::Identity alice = a->hello.identity;

  ASSERT_TRUE(b->client->send(subscribe_multi({USERS, "select * from user"}, 1, 1)));
  auto multi = b->client->next_as<cam::SubscribeMultiApplied>();
  ASSERT_TRUE(multi) << multi.error();
  auto initial = rows_of<UserRow>(multi->update, "user");
  ASSERT_TRUE(initial) << initial.error();
  // Two users times two queries in the set gives 4 inserts.
  EXPECT_EQ(initial->inserts.size(), 4u) << "two users, each delivered by both queries";

  ASSERT_TRUE(b->client->send(cam::ClientMessage{cam::SubscribeSingle{USERS, 2, {2}}}));
  ASSERT_TRUE(b->client->next_as<cam::SubscribeApplied>());

  ASSERT_TRUE(call_and_wait(*a->client, set_name("alice", 1)));
  auto seen = b->client->next_as<cam::TransactionUpdate>();
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE(committed(*seen)) << describe(*seen);
  auto renamed = rows_of<UserRow>(*committed(*seen), "user");
  ASSERT_TRUE(renamed) << renamed.error();
  const UserRow before{alice, std::nullopt}, after{alice, "alice"};
  // Three subscribed queries each see the rename, so there are 3 deletes and 3 inserts.
  EXPECT_THAT(renamed->deletes, ElementsAre(before, before, before));
  EXPECT_THAT(renamed->inserts, ElementsAre(after, after, after));
}

// Both the multi and the single unsubscribe forms must answer an unknown query id with a
// SubscriptionError that names that id.
TEST_F(SubscriptionTest, UnsubscribingAnUnknownQueryIdIsAnError) {
  auto a = join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->client->send(cam::ClientMessage{cam::UnsubscribeMulti{1, {99}}}));
  auto multi = a->client->next_as<cam::SubscriptionError>();
  ASSERT_TRUE(multi) << multi.error();
  EXPECT_EQ(multi->query_id, 99u);
  ASSERT_TRUE(a->client->send(cam::ClientMessage{cam::Unsubscribe{2, {98}}}));
  auto single = a->client->next_as<cam::SubscriptionError>();
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->query_id, 98u);
}

}  // namespace
}  // namespace chat_server_test
