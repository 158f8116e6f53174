/*
 * Tests two request-side checks of the chat server. parse_query turns a tiny SQL subset into a
 * Table or an error string. check_upgrade inspects an upgrade request's target, subprotocol list
 * and authorization. It returns either a SubscribeRequest (connection id, compression, light flag,
 * bearer token) or a Refusal with an HTTP status and a reason. Results are compared by prefix so
 * that detail may follow the pinned text.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "server/query.hpp"
#include "server/upgrade.hpp"

namespace {

using chat_server::Table;

// Keywords ignore case and whitespace, but table names must match exactly, so USER is refused. One
// trailing semicolon is allowed; any other column list or clause is unsupported.
TEST(Query, AcceptsTheTwoTablesInTheirUsualSpellings) {
  struct Case {
    const char* sql;
    std::string result;  // "user", "message" or the start of the error
  };
  const Case cases[] = {
      {"SELECT * FROM user", "user"},
      {"select * from message", "message"},
      {"  SeLeCt   *\tFROM   message ;", "message"},
      {"SELECT * FROM user;", "user"},
      {"SELECT * FROM users", "No such table: users"},
      {"SELECT * FROM USER", "No such table: USER"},
      {"SELECT * FROM user;;", "No such table: user;"},  // only one final ";" is dropped
      {"SELECT name FROM user", "Unsupported query"},
      {"SELECT * FROM user WHERE 1", "Unsupported query"},
      {"", "Unsupported query"},
  };
  for (const auto& c : cases) {
    auto table = chat_server::parse_query(c.sql);
    // table_info supplies the name of an accepted table, so success and error both reduce to one
    // string for the prefix check.
    const std::string got = table ? chat_server::table_info(*table).name : table.error();
    EXPECT_TRUE(got.starts_with(c.result)) << c.sql << " -> " << got;
  }
}

// Fields are the request target, the subprotocol header, the authorization header, and whether the
// request is a WebSocket upgrade.
chat_server::UpgradeHeaders headers(std::string_view target,
                                    std::string_view protocols = "v1.btavn.quillmeredb",
                                    std::string_view authorization = "") {
  return {target, protocols, authorization, true};
}

// A valid target: 32 hex digits of connection id and a known compression name, with light left
// out.
constexpr std::string_view kGood =
    "/v1/database/quillmere-chat/subscribe?connection_id=0102030405060708090a0b0c0d0e0f10&compression=Gzip";

// When absent, light defaults to false and the token to none.
TEST(Upgrade, AcceptsWhatTheClientSends) {
  auto checked = chat_server::check_upgrade(headers(kGood));
  ASSERT_TRUE(std::holds_alternative<chat_server::SubscribeRequest>(checked));
  const auto& request = std::get<chat_server::SubscribeRequest>(checked);
  EXPECT_EQ(request.connection_id.to_hex().view(), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(request.compression, client_api_messages::Compression::Gzip);
  EXPECT_FALSE(request.light);
  EXPECT_FALSE(request.token);

  // A path prefix before v1 is accepted, and the required subprotocol may be one item of a
  // comma-separated list. The token is the text after "Bearer ".
  auto light = chat_server::check_upgrade(
      headers("/base/v1/database/quillmere-chat/"
              "subscribe?connection_id=00000000000000000000000000000000&compression=None"
              "&light=true",
              "other, v1.btavn.quillmeredb", "Bearer abc"));
  ASSERT_TRUE(std::holds_alternative<chat_server::SubscribeRequest>(light));
  EXPECT_TRUE(std::get<chat_server::SubscribeRequest>(light).light);
  EXPECT_EQ(std::get<chat_server::SubscribeRequest>(light).token, "abc");
}

// A wrong database or endpoint gives 404. Bad or missing query parameters and a missing
// subprotocol give 400. Non-Bearer credentials give 401.
TEST(Upgrade, RefusesWithAStatusAndAReason) {
  const std::string base = "/v1/database/quillmere-chat/subscribe?";
  struct Case {
    std::string target;
    std::string protocols;
    std::string authorization;
    unsigned status;
    std::string reason;
  };
  // The 0x case is 32 characters long but holds only 30 digits, so the prefix is not read as part
  // of the id. Compression must be exactly one of the three names.
  const Case cases[] = {
      {"/v1/database/other/subscribe?connection_id=00000000000000000000000000000000&compression=None",
       "v1.btavn.quillmeredb", "", 404, "no such database: other"},
      {"/v1/database/quillmere-chat/publish", "v1.btavn.quillmeredb", "", 404, "no such endpoint"},
      {"/", "v1.btavn.quillmeredb", "", 404, "no such endpoint"},
      {base + "compression=None", "v1.btavn.quillmeredb", "", 400, "missing query parameter connection_id"},
      {base + "connection_id=00000000000000000000000000000000", "v1.btavn.quillmeredb", "", 400,
       "missing query parameter compression"},
      {base + "connection_id=0x000000000000000000000000000000&compression=None", "v1.btavn.quillmeredb", "",
       400, "connection_id must be 32 hexadecimal digits"},
      {base + "connection_id=1&compression=None", "v1.btavn.quillmeredb", "", 400,
       "connection_id must be 32 hexadecimal digits"},
      {base + "connection_id=00000000000000000000000000000000&compression=Zstd", "v1.btavn.quillmeredb", "",
       400, "compression must be None, Brotli or Gzip"},
      {base + "connection_id=00000000000000000000000000000000&compression=None&light=yes",
       "v1.btavn.quillmeredb", "", 400, "light must be true or false"},
      {base + "connection_id=00000000000000000000000000000000&compression=None", "", "", 400,
       "the subprotocol v1.btavn.quillmeredb is required"},
      {base + "connection_id=00000000000000000000000000000000&compression=None", "v1.text", "", 400,
       "the subprotocol v1.btavn.quillmeredb is required"},
      {base + "connection_id=00000000000000000000000000000000&compression=None", "v1.btavn.quillmeredb",
       "Basic dXNlcjpwYXNz", 401, "credentials must be a Bearer token"},
  };
  for (const auto& c : cases) {
    auto checked = chat_server::check_upgrade(headers(c.target, c.protocols, c.authorization));
    ASSERT_TRUE(std::holds_alternative<chat_server::Refusal>(checked)) << c.target;
    const auto& refusal = std::get<chat_server::Refusal>(checked);
    EXPECT_EQ(refusal.status, c.status) << c.target;
    EXPECT_TRUE(refusal.reason.starts_with(c.reason)) << c.target << " -> " << refusal.reason;
  }
  // Parameters the server does not know are no reason to refuse.
  EXPECT_TRUE(std::holds_alternative<chat_server::SubscribeRequest>(
      chat_server::check_upgrade(headers(std::string(kGood) + "&future=1"))));
  // A request that passes every other check is still refused with 400 when it is not a WebSocket
  // upgrade.
  auto not_upgrade = headers(kGood);
  not_upgrade.is_websocket_upgrade = false;
  EXPECT_EQ(std::get<chat_server::Refusal>(chat_server::check_upgrade(not_upgrade)).status, 400u);
}

}  // namespace
