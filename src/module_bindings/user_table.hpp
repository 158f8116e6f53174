#pragma once

#include <expected>
#include <string_view>

#include "client_api_messages/server_message.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/error.hpp"
#include "sdk/table_handle.hpp"
#include "sdk/table_update.hpp"
#include "src/module_bindings/remote_module.hpp"
#include "src/module_bindings/user_type.hpp"
#include "support/unique_function.hpp"

namespace chat_client::module_bindings::user_table {

inline constexpr std::string_view TABLE_NAME = "user";
inline constexpr std::string_view IDENTITY_INDEX = "identity";

// Makes table "user" with its unique index on `identity`.
void register_table(sdk::ClientCache& cache);

// The table's rows out of one wire update.
std::expected<sdk::TableUpdate<User>, sdk::InternalError> parse_table_update(
    client_api_messages::TableUpdate raw);

}  // namespace chat_client::module_bindings::user_table

namespace chat_client::module_bindings {

// Looks users up by identity in the cache.
class UserIdentityUnique {
 public:
  explicit UserIdentityUnique(sdk::TableHandle<RemoteModule, User> handle) : handle_(std::move(handle)) {}
  // A copy of the cached user with that identity, or nothing.
  std::optional<User> find(const lib::Identity& identity) const;

 private:
  sdk::TableHandle<RemoteModule, User> handle_;
};

// Table "user": callbacks on its rows and lookups in its cache.
class UserTableHandle {
 public:
  using RowCallback = support::UniqueFunction<void(const EventContext&, const User&)>;
  using UpdateCallback = support::UniqueFunction<void(const EventContext&, const User&, const User&)>;

  explicit UserTableHandle(sdk::TableHandle<RemoteModule, User> handle) : handle_(std::move(handle)) {}

  sdk::CallbackId on_insert(RowCallback callback) { return handle_.on_insert(std::move(callback)); }
  sdk::CallbackId on_delete(RowCallback callback) { return handle_.on_delete(std::move(callback)); }
  sdk::CallbackId on_update(UpdateCallback callback) { return handle_.on_update(std::move(callback)); }
  void remove_on_insert(sdk::CallbackId id) { handle_.remove_on_insert(id); }
  void remove_on_delete(sdk::CallbackId id) { handle_.remove_on_delete(id); }
  void remove_on_update(sdk::CallbackId id) { handle_.remove_on_update(id); }

  // The number of cached users.
  std::size_t count() const;
  UserIdentityUnique identity() const { return UserIdentityUnique(handle_); }

 private:
  sdk::TableHandle<RemoteModule, User> handle_;
};

}  // namespace chat_client::module_bindings
