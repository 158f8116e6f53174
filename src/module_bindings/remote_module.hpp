#pragma once

#include "sdk/client_cache.hpp"

namespace chat_client::module_bindings {

struct DbConnection;
struct EventContext;
struct ReducerEventContext;
struct ErrorContext;
struct SubscriptionEventContext;
struct Reducer;
struct DbUpdate;
struct AppliedDiff;

// The chat module as the client library sees it: the types it works with and the tables it caches.
struct RemoteModule {
  using DbConnection = module_bindings::DbConnection;
  using EventContext = module_bindings::EventContext;
  using ReducerEventContext = module_bindings::ReducerEventContext;
  using ErrorContext = module_bindings::ErrorContext;
  using SubscriptionEventContext = module_bindings::SubscriptionEventContext;
  using Reducer = module_bindings::Reducer;
  using DbUpdate = module_bindings::DbUpdate;
  using AppliedDiff = module_bindings::AppliedDiff;

  // Table "message", then table "user" with its unique index; once, before any row arrives.
  static void register_tables(sdk::ClientCache& cache);
};

}  // namespace chat_client::module_bindings
