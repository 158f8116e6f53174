/*
 * Holds the chat tables in memory and applies reducers to them, returning each transaction's row
 * changes as encoded bytes. Each user is kept with the bytes it was last encoded as, so a delete
 * carries exactly what was inserted; messages are only ever appended. call decodes a client's
 * arguments by reducer name and dispatches; the connect and disconnect reducers run only through
 * their own methods.
 */
#include "server/chat_module.hpp"

#include "support/panic.hpp"

namespace chat_server {

namespace {
template <class T>
support::Bytes encode_row(const T& row) {
  auto bytes = tavr::btavn::to_vec(row);
  if (!bytes) support::panic("row too large to encode: " + bytes.error().custom);
  return support::Bytes(std::move(*bytes));
}

// The error names the reducer and the decoder's reason, and it becomes the reducer call's error
// text.
template <class Args>
std::expected<Args, std::string> decode_args(std::string_view reducer, std::span<const std::uint8_t> args) {
  auto decoded = tavr::btavn::from_bytes<Args>(args);
  if (!decoded)
    return std::unexpected(fmt::format("Invalid arguments for reducer {}: {}", reducer, decoded.error()));
  return std::move(*decoded);
}
}  // namespace

// Indexes TABLES by the enum's value, so TABLES must list tables in enum order.
const TableInfo& table_info(Table table) noexcept {
  return TABLES[static_cast<std::size_t>(table)];
}

support::Bytes ChatModule::encode(const User& user) {
  return encode_row(user);
}

ChatModule::Outcome ChatModule::client_connected(const lib::Identity& caller) {
  Changes changes;
  // A second connection of a known identity changes nothing; a new user starts with no name.
  if (users_.contains(caller)) return changes;  // another connection of the same identity
  User user{caller, std::nullopt};
  auto encoded = encode(user);
  changes.user.inserts.push_back(encoded);
  users_.emplace(caller, UserRow{std::move(user), std::move(encoded)});
  return changes;
}

// An unknown identity yields empty changes, not an error.
ChatModule::Outcome ChatModule::identity_disconnected(const lib::Identity& caller) {
  Changes changes;
  if (auto it = users_.find(caller); it != users_.end()) {
    changes.user.deletes.push_back(it->second.encoded);
    users_.erase(it);
  }
  return changes;
}

// A rename is a delete of the old bytes plus an insert of the re-encoded row, and the stored bytes
// are replaced so the next delete matches.
ChatModule::Outcome ChatModule::set_name(const lib::Identity& caller, std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("Names must not be empty"));
  auto it = users_.find(caller);
  if (it == users_.end()) return std::unexpected(std::string("Cannot set name for unknown user"));
  Changes changes;
  changes.user.deletes.push_back(it->second.encoded);
  it->second.user.name = std::string(name);
  it->second.encoded = encode(it->second.user);
  changes.user.inserts.push_back(it->second.encoded);
  return changes;
}

// The timestamp comes from the caller; messages are never deleted.
ChatModule::Outcome ChatModule::send_message(const lib::Identity& caller, tavr::Timestamp now,
                                             std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("Messages must not be empty"));
  Changes changes;
  auto encoded = encode_row(Message{caller, now, std::string(text)});
  changes.message.inserts.push_back(encoded);
  messages_.push_back(std::move(encoded));
  return changes;
}

ChatModule::Outcome ChatModule::call(std::string_view reducer, std::span<const std::uint8_t> args,
                                     const lib::Identity& caller, tavr::Timestamp now) {
  if (reducer == SET_NAME.name) {
    auto decoded = decode_args<SetNameArgs>(reducer, args);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return set_name(caller, decoded->name);
  }
  if (reducer == SEND_MESSAGE.name) {
    auto decoded = decode_args<SendMessageArgs>(reducer, args);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return send_message(caller, now, decoded->text);
  }
  if (reducer == CLIENT_CONNECTED.name || reducer == IDENTITY_DISCONNECTED.name) {
    return std::unexpected(fmt::format("Reducer {} runs only when clients connect and disconnect", reducer));
  }
  return std::unexpected(fmt::format("No such reducer: {}", reducer));
}

// Returns an id for any of the four names, the connect and disconnect reducers included.
std::optional<std::uint32_t> ChatModule::reducer_id(std::string_view reducer) noexcept {
  for (const auto& r : {CLIENT_CONNECTED, IDENTITY_DISCONNECTED, SEND_MESSAGE, SET_NAME}) {
    if (reducer == r.name) return r.id;
  }
  return std::nullopt;
}

// Anything but Message means the user table; user rows come in the map's iteration order.
std::vector<support::Bytes> ChatModule::rows(Table table) const {
  if (table == Table::Message) return messages_;
  std::vector<support::Bytes> out;
  out.reserve(users_.size());
  for (const auto& [identity, row] : users_)
    out.push_back(row.encoded);
  return out;
}

}  // namespace chat_server
