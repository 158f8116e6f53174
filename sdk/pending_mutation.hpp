/*
 * Each struct is one request a caller queues, and PendingMutation is a variant of all of them that
 * the processing thread takes from its queue and passes to apply_mutation. Alternatives that carry
 * callbacks depend on the module M; the others do not. The nested aliases let code write
 * PendingMutation<M>::Subscribe instead of reaching into the mutation namespace.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client_api_messages/client_message.hpp"
#include "sdk/callback_id.hpp"
#include "sdk/callbacks.hpp"
#include "sdk/subscription_handle.hpp"
#include "support/bytes.hpp"

namespace sdk {

// The kinds of request that any thread queues for the processing thread instead of touching the
// connection's state. Table and reducer names have static storage, as the bindings pass them.
namespace mutation {

// The queries go as text; on_applied and on_error are registered under query_id before the request
// is sent, so the reply always finds them.
template <class M>
struct SubscribeLegacy {
  std::uint32_t query_id = 0;
  std::vector<std::string> queries;
  SubscriptionCallback<M> on_applied;
  SubscriptionErrorCallback<M> on_error;
};
// Carries only the id; what the unsubscribe does depends on the state of that subscription when it
// is applied.
struct Unsubscribe {
  std::uint32_t query_id = 0;
};
// The handle is registered under query_id and also yields the message to send, if any.
template <class M>
struct Subscribe {
  std::uint32_t query_id = 0;
  SubscriptionHandleImpl<M> handle;
};
// args are already serialized; the flags for this reducer are added only when the call is sent.
struct CallReducer {
  std::string_view reducer;
  support::Bytes args;
};
// id is the key the matching Remove request uses to find this callback again.
template <class M>
struct AddInsertCallback {
  std::string_view table;
  CallbackId id;
  RowCallback<M> callback;
};
template <class M>
struct AddDeleteCallback {
  std::string_view table;
  CallbackId id;
  RowCallback<M> callback;
};
template <class M>
struct AddUpdateCallback {
  std::string_view table;
  CallbackId id;
  UpdateCallback<M> callback;
};
struct RemoveInsertCallback {
  std::string_view table;
  CallbackId id;
};
struct RemoveDeleteCallback {
  std::string_view table;
  CallbackId id;
};
struct RemoveUpdateCallback {
  std::string_view table;
  CallbackId id;
};
template <class M>
struct AddReducerCallback {
  std::string_view reducer;
  CallbackId id;
  ReducerCallback<M> callback;
};
struct RemoveReducerCallback {
  std::string_view reducer;
  CallbackId id;
};
// Only drops the outgoing side; registered callbacks stay in place.
struct Disconnect {};
// Stays Default unless set, and applies to calls of this reducer sent afterwards.
struct SetCallReducerFlags {
  std::string_view reducer;
  client_api_messages::CallReducerFlags flags = client_api_messages::CallReducerFlags::Default;
};

}  // namespace mutation

// Inherits the variant's constructors, so any alternative converts directly into a
// PendingMutation.
template <class M>
struct PendingMutation
    : std::variant<mutation::SubscribeLegacy<M>, mutation::Unsubscribe, mutation::Subscribe<M>,
                   mutation::CallReducer, mutation::AddInsertCallback<M>, mutation::AddDeleteCallback<M>,
                   mutation::AddUpdateCallback<M>, mutation::RemoveInsertCallback,
                   mutation::RemoveDeleteCallback, mutation::RemoveUpdateCallback,
                   mutation::AddReducerCallback<M>, mutation::RemoveReducerCallback, mutation::Disconnect,
                   mutation::SetCallReducerFlags> {
  using PendingMutation::variant::variant;

  using SubscribeLegacy = mutation::SubscribeLegacy<M>;
  using Unsubscribe = mutation::Unsubscribe;
  using Subscribe = mutation::Subscribe<M>;
  using CallReducer = mutation::CallReducer;
  using AddInsertCallback = mutation::AddInsertCallback<M>;
  using AddDeleteCallback = mutation::AddDeleteCallback<M>;
  using AddUpdateCallback = mutation::AddUpdateCallback<M>;
  using RemoveInsertCallback = mutation::RemoveInsertCallback;
  using RemoveDeleteCallback = mutation::RemoveDeleteCallback;
  using RemoveUpdateCallback = mutation::RemoveUpdateCallback;
  using AddReducerCallback = mutation::AddReducerCallback<M>;
  using RemoveReducerCallback = mutation::RemoveReducerCallback;
  using Disconnect = mutation::Disconnect;
  using SetCallReducerFlags = mutation::SetCallReducerFlags;
};

}  // namespace sdk
