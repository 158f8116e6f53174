#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "client_api_messages/client_message.hpp"
#include "lib/identity.hpp"
#include "sdk/call_reducer_flags.hpp"
#include "sdk/callback_id.hpp"
#include "sdk/callbacks.hpp"
#include "sdk/channel.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/error.hpp"
#include "sdk/parsed_message.hpp"
#include "sdk/pending_mutation.hpp"
#include "sdk/runtime.hpp"
#include "sdk/subscription_manager.hpp"
#include "sdk/table_handle.hpp"
#include "sdk/wakeup.hpp"
#include "support/mutex.hpp"
#include "support/type_name.hpp"
#include "support/unique_function.hpp"
#include "tavr/btavn.hpp"

namespace sdk {

template <class M>
using OnConnectCallback =
    support::UniqueFunction<void(const typename M::DbConnection&, const lib::Identity&, std::string_view)>;
template <class M>
using OnConnectErrorCallback = support::UniqueFunction<void(const typename M::ErrorContext&, const Error&)>;
template <class M>
using OnDisconnectCallback =
    support::UniqueFunction<void(const typename M::ErrorContext&, const std::optional<Error>&)>;

// The connection's state that only the processing thread changes, all behind one lock that is held while
// callbacks run.
template <class M>
struct DbContextImplInner {
  std::unique_ptr<Runtime> runtime;  // present when the connection made its own
  DbCallbacks<M> db_callbacks;
  ReducerCallbacks<M> reducer_callbacks;
  SubscriptionManager<M> subscriptions;
  CallReducerFlagsMap call_reducer_flags;
  OnConnectCallback<M> on_connect;
  OnConnectErrorCallback<M> on_connect_error;
  OnDisconnectCallback<M> on_disconnect;
};

// The thread that runs the connection's callbacks. Dropping the handle lets it run on, detached.
class ProcessingThread {
 public:
  explicit ProcessingThread(std::thread thread) noexcept : thread_(std::move(thread)) {}
  ProcessingThread(ProcessingThread&&) noexcept = default;
  ProcessingThread& operator=(ProcessingThread&& other) noexcept {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~ProcessingThread() {
    if (thread_.joinable()) thread_.detach();
  }
  void join() { thread_.join(); }
  bool joinable() const noexcept { return thread_.joinable(); }

 private:
  std::thread thread_;
};

template <class M>
class SubscriptionBuilder;

// The shared state of one connection. Copies are cheap and all see the same connection; the last copy to go
// shuts down the runtime the connection made.
template <class M>
class DbContextImpl {
 public:
  using ClientMessageSender = Sender<client_api_messages::ClientMessage>;

  RuntimeHandle runtime_handle;
  std::shared_ptr<support::Mutex<DbContextImplInner<M>>> inner;
  // Absent once the connection is closing: the one test for a disconnected connection.
  std::shared_ptr<support::Mutex<std::optional<ClientMessageSender>>> outgoing;
  std::shared_ptr<support::Mutex<ClientCache>> cache;
  std::shared_ptr<support::Mutex<Receiver<ParsedMessage<M>>>> parsed_messages;
  std::shared_ptr<support::Mutex<Receiver<PendingMutation<M>>>> pending_mutations;
  std::shared_ptr<support::Mutex<std::optional<lib::Identity>>> identity;
  Sender<PendingMutation<M>> mutation_sender;
  // Wakes the processing thread for either of its two inputs.
  std::shared_ptr<Wakeup> wakeup;

  // Starts the processing thread: it handles one item after another until the connection is over.
  ProcessingThread run_threaded() const;

  // Asks for the connection to close; Disconnected when it already is closing.
  std::expected<void, Error> disconnect() const {
    if (!outgoing->lock()->has_value()) return std::unexpected(Error::Disconnected{});
    queue(typename PendingMutation<M>::Disconnect{});
    return {};
  }

  bool is_active() const { return outgoing->lock()->has_value(); }

  // The identity the server gave this connection, once its identity message has been processed.
  std::optional<lib::Identity> try_identity() const { return *identity->lock(); }

  template <class R>
  TableHandle<M, R> get_table(std::string_view table_name) const {
    return TableHandle<M, R>(cache, table_name, mutation_sender);
  }

  // Encodes the arguments and queues the call; whether the connection is still open shows when the
  // processing thread reaches it.
  template <class Args>
  std::expected<void, Error> call_reducer(std::string_view reducer_name, const Args& args) const {
    auto bytes = tavr::btavn::to_vec(args);
    if (!bytes) {
      return std::unexpected(InternalError("Failed to serialize " + std::string(support::type_name<Args>()) +
                                           " as arguments for reducer " + std::string(reducer_name))
                                 .with_cause(std::move(bytes.error())));
    }
    queue(typename PendingMutation<M>::CallReducer{reducer_name, support::Bytes(std::move(*bytes))});
    return {};
  }

  CallbackId on_reducer(std::string_view reducer_name, ReducerCallback<M> callback) const {
    CallbackId id = CallbackId::get_next();
    queue(typename PendingMutation<M>::AddReducerCallback{reducer_name, id, std::move(callback)});
    return id;
  }
  void remove_on_reducer(std::string_view reducer_name, CallbackId id) const {
    queue(typename PendingMutation<M>::RemoveReducerCallback{reducer_name, id});
  }
  void set_call_reducer_flags(std::string_view reducer_name,
                              client_api_messages::CallReducerFlags flags) const {
    queue(typename PendingMutation<M>::SetCallReducerFlags{reducer_name, flags});
  }

  SubscriptionBuilder<M> subscription_builder() const;

  // Waits for the next queued request or server message and applies it. Disconnected once the
  // connection is over; another error when the server sent what the client cannot accept.
  std::expected<void, Error> advance_one_message_blocking() const;

  void queue(PendingMutation<M> mutation) const {
    if (!mutation_sender.send(std::move(mutation))) {
      support::panic("the connection's pending-mutation channel is closed");
    }
  }

 private:
  struct StreamEnd {};
  using Item = std::variant<PendingMutation<M>, ParsedMessage<M>, StreamEnd>;

  Item get_message() const;
  std::expected<void, Error> apply_mutation(PendingMutation<M> mutation) const;
  std::expected<void, Error> process_message(ParsedMessage<M> message) const;
  void invoke_disconnected(const typename M::ErrorContext& context) const;
  // Sends on `outgoing` while `inner` is held; Disconnected when the connection is closing.
  std::expected<void, Error> send_locked(client_api_messages::ClientMessage message) const;
  // Applies an update to the cache; an update the cache refuses ends the connection with that error.
  std::expected<typename M::AppliedDiff, Error> apply_update(typename M::DbUpdate& update) const;
};

}  // namespace sdk

#include "sdk/processing.hpp"
#include "sdk/subscription_builder.hpp"
