#pragma once

// The chat module: its two tables and four reducers, without any networking.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client_api_messages/common.hpp"
#include "lib/identity.hpp"
#include "support/bytes.hpp"
#include "tavr/btavn.hpp"
#include "tavr/timestamp.hpp"

namespace chat_server {

struct User {
  lib::Identity identity;
  std::optional<std::string> name;
};
TAVR_PRODUCT(User, identity, name)

struct Message {
  lib::Identity sender;
  tavr::Timestamp sent;
  std::string text;
};
TAVR_PRODUCT(Message, sender, sent, text)

struct SetNameArgs {
  std::string name;
};
TAVR_PRODUCT(SetNameArgs, name)

struct SendMessageArgs {
  std::string text;
};
TAVR_PRODUCT(SendMessageArgs, text)

enum class Table : std::uint8_t { User, Message };

struct TableInfo {
  Table table;
  client_api_messages::TableId id;
  const char* name;
};
inline constexpr TableInfo TABLES[] = {{Table::User, 4096, "user"}, {Table::Message, 4097, "message"}};
const TableInfo& table_info(Table table) noexcept;

// Rows of one table that a transaction removed and added, in their encoded form: a row is deleted with
// exactly the bytes it was inserted with.
struct TableChanges {
  std::vector<support::Bytes> deletes;
  std::vector<support::Bytes> inserts;
  bool empty() const noexcept { return deletes.empty() && inserts.empty(); }
};

struct Changes {
  TableChanges user;
  TableChanges message;
  bool empty() const noexcept { return user.empty() && message.empty(); }
  const TableChanges& of(Table table) const noexcept { return table == Table::User ? user : message; }
};

struct ReducerInfo {
  const char* name;
  std::uint32_t id;
};
inline constexpr ReducerInfo CLIENT_CONNECTED{"client_connected", 0};
inline constexpr ReducerInfo IDENTITY_DISCONNECTED{"identity_disconnected", 1};
inline constexpr ReducerInfo SEND_MESSAGE{"send_message", 2};
inline constexpr ReducerInfo SET_NAME{"set_name", 3};

// The module's state. Not thread-safe: the server runs it on one thread.
class ChatModule {
 public:
  using Outcome = std::expected<Changes, std::string>;

  Outcome client_connected(const lib::Identity& caller);
  Outcome identity_disconnected(const lib::Identity& caller);
  Outcome set_name(const lib::Identity& caller, std::string_view name);
  Outcome send_message(const lib::Identity& caller, tavr::Timestamp now, std::string_view text);

  // A reducer call as a client makes it: by name, with its encoded argument record.
  Outcome call(std::string_view reducer, std::span<const std::uint8_t> args, const lib::Identity& caller,
               tavr::Timestamp now);
  // The id of a reducer clients may call, or nothing.
  static std::optional<std::uint32_t> reducer_id(std::string_view reducer) noexcept;

  // Every current row of a table, encoded.
  std::vector<support::Bytes> rows(Table table) const;

 private:
  struct UserRow {
    User user;
    support::Bytes encoded;
  };
  static support::Bytes encode(const User& user);

  std::unordered_map<lib::Identity, UserRow> users_;
  std::vector<support::Bytes> messages_;
};

}  // namespace chat_server
