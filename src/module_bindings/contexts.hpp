/*
 * Declares the typed view of the chat module that the program and its callbacks use: tables,
 * reducers and reducer flags, each a thin wrapper over a DbContextImpl. The connection and every
 * context kind bundle the same three wrappers with their own copy of imp. Contexts also carry the
 * event that triggered the callback. Reducer calls, callback registration and flag setting forward
 * to imp, keyed by the reducer's name. The extern template declarations at the end stop other
 * files from instantiating the library templates for this module themselves.
 */
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "sdk/db_connection_builder.hpp"
#include "sdk/db_context.hpp"
#include "sdk/event.hpp"
#include "src/module_bindings/db_update.hpp"
#include "src/module_bindings/message_table.hpp"
#include "src/module_bindings/reducer.hpp"
#include "src/module_bindings/remote_module.hpp"
#include "src/module_bindings/user_table.hpp"
#include "support/unique_function.hpp"

namespace chat_client::module_bindings {

using DbContextImpl = sdk::DbContextImpl<RemoteModule>;

// The module's tables.
struct RemoteTables {
  // RemoteTables keeps no tables of its own; each accessor builds a fresh handle from this imp on
  // every call.
  DbContextImpl imp;

  UserTableHandle user() const;
  MessageTableHandle message() const;
};

// The module's reducers: calls, and callbacks on their runs.
struct RemoteReducers {
  DbContextImpl imp;

  using SetNameCallback = support::UniqueFunction<void(const ReducerEventContext&, const std::string& name)>;
  using SendMessageCallback =
      support::UniqueFunction<void(const ReducerEventContext&, const std::string& text)>;

  // The server's verdict on the call reaches the on_set_name callbacks later, through the status
  // in the ReducerEventContext's event.
  std::expected<void, sdk::Error> set_name(std::string name) const;
  // The returned id is what remove_on_set_name takes to unregister this callback.
  sdk::CallbackId on_set_name(SetNameCallback callback) const;
  void remove_on_set_name(sdk::CallbackId id) const;

  std::expected<void, sdk::Error> send_message(std::string text) const;
  sdk::CallbackId on_send_message(SendMessageCallback callback) const;
  void remove_on_send_message(sdk::CallbackId id) const;
};

// The flags each reducer is called with from now on.
struct SetReducerFlags {
  DbContextImpl imp;

  void set_name(client_api_messages::CallReducerFlags flags) const;
  void send_message(client_api_messages::CallReducerFlags flags) const;
};

// A connection to the chat module.
struct DbConnection {
  // db, reducers and set_reducer_flags must stay declared before imp. The constructor copies imp
  // into them and only then moves it into imp.
  RemoteTables db;
  RemoteReducers reducers;
  SetReducerFlags set_reducer_flags;
  DbContextImpl imp;

  explicit DbConnection(DbContextImpl imp);
  static sdk::DbConnectionBuilder<RemoteModule> builder() { return {}; }

  // Starts the processing thread on which the row and reducer callbacks run.
  sdk::ProcessingThread run_threaded() const { return imp.run_threaded(); }
  std::expected<void, sdk::Error> advance_one_message_blocking() const {
    return imp.advance_one_message_blocking();
  }
  std::expected<void, sdk::Error> disconnect() const { return imp.disconnect(); }
  bool is_active() const { return imp.is_active(); }
  std::optional<lib::Identity> try_identity() const { return imp.try_identity(); }
  sdk::SubscriptionBuilder<RemoteModule> subscription_builder() const { return imp.subscription_builder(); }
};

// What a row callback is told.
struct EventContext {
  sdk::Event<Reducer> event;
  RemoteTables db;
  RemoteReducers reducers;
  SetReducerFlags set_reducer_flags;
  DbContextImpl imp;

  EventContext(DbContextImpl imp, sdk::Event<Reducer> event);
};

// What a reducer callback is told.
struct ReducerEventContext {
  sdk::ReducerEvent<Reducer> event;
  RemoteTables db;
  RemoteReducers reducers;
  SetReducerFlags set_reducer_flags;
  DbContextImpl imp;

  ReducerEventContext(DbContextImpl imp, sdk::ReducerEvent<Reducer> event);
};

// What an error or disconnect callback is told.
struct ErrorContext {
  RemoteTables db;
  RemoteReducers reducers;
  SetReducerFlags set_reducer_flags;
  DbContextImpl imp;
  std::optional<sdk::Error> event;

  ErrorContext(DbContextImpl imp, std::optional<sdk::Error> event);
};

// What a subscription callback is told.
struct SubscriptionEventContext {
  RemoteTables db;
  RemoteReducers reducers;
  SetReducerFlags set_reducer_flags;
  DbContextImpl imp;

  explicit SubscriptionEventContext(DbContextImpl imp);
};

}  // namespace chat_client::module_bindings

// Compiled once, in db_connection.cpp.
extern template class sdk::DbContextImpl<chat_client::module_bindings::RemoteModule>;
extern template class sdk::DbConnectionBuilder<chat_client::module_bindings::RemoteModule>;
