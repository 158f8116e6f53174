/*
 * Exercises the chat server module. client_connected and identity_disconnected add and remove a
 * User row. The set_name and send_message reducers validate their input and return the row changes
 * they made. call dispatches to a reducer by name after decoding its arguments. Each of these
 * returns either an update holding per-table inserts and deletes of encoded row bytes, or an error
 * string, while rows(Table) exposes current contents. IdentityStore issues tokens that map back to
 * identities.
 */
#include <string>

#include <gtest/gtest.h>

#include "server/chat_module.hpp"
#include "server/identities.hpp"

namespace {

using chat_server::ChatModule;
using chat_server::Table;

// value() throws if the bytes do not decode as a User, which fails the test.
chat_server::User user_of(const support::Bytes& row) {
  return tavr::btavn::from_bytes<chat_server::User>(row).value();
}

// One identity connecting twice yields a single row. Disconnecting deletes a row byte-for-byte
// equal to the inserted one, and a second disconnect finds nothing to remove.
TEST(ChatModule, ConnectAndDisconnectManageTheUserRow) {
  ChatModule module;
  const auto alice = lib::Identity::from_claims("test", "alice");
  auto first = module.client_connected(alice).value();
  ASSERT_EQ(first.user.inserts.size(), 1u);
  EXPECT_EQ(user_of(first.user.inserts[0]).identity, alice);
  EXPECT_FALSE(user_of(first.user.inserts[0]).name);
  EXPECT_TRUE(module.client_connected(alice).value().empty());  // a second connection adds nothing

  auto gone = module.identity_disconnected(alice).value();
  ASSERT_EQ(gone.user.deletes.size(), 1u);
  EXPECT_EQ(gone.user.deletes[0], first.user.inserts[0]);  // deleted with the bytes it was inserted with
  EXPECT_TRUE(module.rows(Table::User).empty());
  EXPECT_TRUE(module.identity_disconnected(alice).value().empty());
}

// Empty names and messages are refused, and renaming is refused for an identity that never
// connected.
TEST(ChatModule, ReducersValidateTheirInput) {
  ChatModule module;
  const auto bob = lib::Identity::from_claims("test", "bob");
  const auto now = tavr::Timestamp::from_micros_since_unix_epoch(42);
  const auto connected = module.client_connected(bob).value();

  EXPECT_EQ(module.set_name(bob, "").error(), "Names must not be empty");
  EXPECT_EQ(module.send_message(bob, now, "").error(), "Messages must not be empty");
  EXPECT_EQ(module.set_name(lib::Identity::from_claims("test", "nobody"), "x").error(),
            "Cannot set name for unknown user");

  // A rename is reported as a delete of the old row bytes plus an insert of the new row, not as an
  // in-place change.
  auto renamed = module.set_name(bob, "Bob").value();
  ASSERT_EQ(renamed.user.deletes.size(), 1u);
  ASSERT_EQ(renamed.user.inserts.size(), 1u);
  EXPECT_EQ(renamed.user.deletes[0], connected.user.inserts[0]);
  EXPECT_EQ(user_of(renamed.user.inserts[0]).name, "Bob");

  // The message row records the sender, the timestamp that was passed in, and the text.
  auto sent = module.send_message(bob, now, "hi").value();
  ASSERT_EQ(sent.message.inserts.size(), 1u);
  auto message = tavr::btavn::from_bytes<chat_server::Message>(sent.message.inserts[0]).value();
  EXPECT_EQ(message.sender, bob);
  EXPECT_EQ(message.sent, now);
  EXPECT_EQ(message.text, "hi");
  EXPECT_EQ(module.rows(Table::Message).size(), 1u);
}

TEST(ChatModule, CallsByNameDecodeTheirArguments) {
  ChatModule module;
  const auto carol = lib::Identity::from_claims("test", "carol");
  const auto now = tavr::Timestamp::from_micros_since_unix_epoch(1);
  (void)module.client_connected(carol);
  const auto args = tavr::btavn::to_vec(chat_server::SendMessageArgs{"hello"}).value();
  EXPECT_EQ(module.call("send_message", args, carol, now).value().message.inserts.size(), 1u);
  EXPECT_EQ(module.call("launch_rockets", args, carol, now).error(), "No such reducer: launch_rockets");
  // Bytes 01 00 are too short for the u32 length of set_name's string argument. The decode error
  // is appended after the reducer name.
  EXPECT_EQ(module.call("set_name", std::vector<std::uint8_t>{1, 0}, carol, now).error(),
            "Invalid arguments for reducer set_name: data too short for u32: Expected 4, given 2");
  // call refuses to run the connect lifecycle reducer by name.
  EXPECT_TRUE(
      module.call("client_connected", {}, carol, now).error().starts_with("Reducer client_connected runs"));
  // reducer_id maps a known name to the same id as the SET_NAME descriptor and gives an empty
  // result for unknown names.
  EXPECT_EQ(ChatModule::reducer_id("set_name"), chat_server::SET_NAME.id);
  EXPECT_FALSE(ChatModule::reducer_id("nope"));
}

// Each issue gives a new identity and a new 64-character token. find returns an identity only for
// issued tokens, so a made-up string and the empty string both find nothing.
TEST(IdentityStore, TokensGiveTheirIdentityBack) {
  chat_server::IdentityStore store;
  const auto a = store.issue();
  const auto b = store.issue();
  EXPECT_NE(a.identity, b.identity);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(a.token.size(), 64u);
  EXPECT_TRUE(a.identity.to_hex().view().starts_with("c200"));
  EXPECT_EQ(store.find(a.token), a.identity);
  EXPECT_EQ(store.find(b.token), b.identity);
  EXPECT_FALSE(store.find("not a token"));
  EXPECT_FALSE(store.find(""));
}

}  // namespace
