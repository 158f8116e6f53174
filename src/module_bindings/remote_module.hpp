#pragma once

#include "sdk/client_cache.hpp"

namespace chat_client::module_bindings {

// The chat module as the client library sees it.
struct RemoteModule {
  // Table "message", then table "user" with its unique index; once, before any row arrives.
  static void register_tables(sdk::ClientCache& cache);
};

}  // namespace chat_client::module_bindings
