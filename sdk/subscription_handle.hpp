#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_api_messages/client_message.hpp"
#include "sdk/channel.hpp"
#include "sdk/error.hpp"
#include "sdk/process_ids.hpp"
#include "support/mutex.hpp"
#include "support/panic.hpp"
#include "support/unique_function.hpp"

namespace sdk {

template <class M>
struct PendingMutation;

// One-shot subscription callbacks; an empty function is an absent callback.
template <class M>
using SubscriptionCallback = support::UniqueFunction<void(const typename M::SubscriptionEventContext&)>;
template <class M>
using SubscriptionErrorCallback =
    support::UniqueFunction<void(const typename M::ErrorContext&, const Error&)>;

// Where a tracked subscription stands with the server.
enum class SubscriptionServerState { Pending, Sent, Applied, Ended, Error };

// The variant name.
std::string_view debug(SubscriptionServerState state) noexcept;

template <class M>
struct SubscriptionState {
  SubscriptionCallback<M> on_applied;
  SubscriptionErrorCallback<M> on_error;
  SubscriptionCallback<M> on_ended;
  std::vector<std::string> queries;
  Sender<PendingMutation<M>> mutation_sender;
  std::uint32_t query_id = 0;
  SubscriptionServerState status = SubscriptionServerState::Pending;
  bool unsubscribe_called = false;
};

// A shared handle on one tracked subscription; the application's copy and the tracker's see the same state.
template <class M>
class SubscriptionHandleImpl {
 public:
  // A new subscription in state Pending, not yet queued.
  static SubscriptionHandleImpl make(std::uint32_t query_id, std::vector<std::string> queries,
                                     SubscriptionCallback<M> on_applied,
                                     SubscriptionErrorCallback<M> on_error,
                                     Sender<PendingMutation<M>> mutation_sender) {
    return SubscriptionHandleImpl(std::make_shared<support::Mutex<SubscriptionState<M>>>(
        SubscriptionState<M>{std::move(on_applied), std::move(on_error), nullptr, std::move(queries),
                             std::move(mutation_sender), query_id, SubscriptionServerState::Pending, false}));
  }

  // The message that sends the subscription, or nothing when it was cancelled before it could be sent.
  std::optional<client_api_messages::SubscribeMulti> start() {
    {
      auto state = state_->lock();
      if (state->unsubscribe_called) return std::nullopt;
      if (state->status == SubscriptionServerState::Pending) {
        state->status = SubscriptionServerState::Sent;
        return client_api_messages::SubscribeMulti{state->queries, next_request_id(),
                                                   client_api_messages::QueryId{state->query_id}};
      }
    }
    // Stops only the caller: the state itself is intact.
    support::panic("internal error: entered unreachable code: Subscription already started");
  }

  // Moves the subscription to Ended and hands out its ended callback, unless it already ended or failed.
  SubscriptionCallback<M> on_ended() {
    auto state = state_->lock();
    if (state->status == SubscriptionServerState::Ended || state->status == SubscriptionServerState::Error) {
      return nullptr;
    }
    state->status = SubscriptionServerState::Ended;
    return std::exchange(state->on_ended, nullptr);
  }

  // The server has applied the subscription and it has not ended.
  bool is_active() const { return status() == SubscriptionServerState::Applied; }
  // The subscription ended or failed; its rows are no longer delivered.
  bool is_ended() const {
    SubscriptionServerState now = status();
    return now == SubscriptionServerState::Ended || now == SubscriptionServerState::Error;
  }

  std::expected<void, Error> unsubscribe() { return unsubscribe_then(nullptr); }

  // Asks the server to end the subscription; `on_ended` runs once it has. Also cancels a subscription not
  // yet sent, which then ends without a word to the server.
  std::expected<void, Error> unsubscribe_then(SubscriptionCallback<M> on_ended) {
    auto state = state_->lock();
    if (state->status == SubscriptionServerState::Ended || state->status == SubscriptionServerState::Error) {
      return std::unexpected(Error::AlreadyEnded{});
    }
    if (state->unsubscribe_called) return std::unexpected(Error::AlreadyUnsubscribed{});
    state->unsubscribe_called = true;
    state->on_ended = std::move(on_ended);
    if (!state->mutation_sender.send(typename PendingMutation<M>::Unsubscribe{state->query_id})) {
      return std::unexpected(Error::Disconnected{});
    }
    return {};
  }

  std::uint32_t query_id() const { return state_->lock()->query_id; }
  SubscriptionServerState status() const { return state_->lock()->status; }

  // The shared state itself, for the tracker (and tests) to lock.
  support::Mutex<SubscriptionState<M>>& state() const noexcept { return *state_; }

 private:
  explicit SubscriptionHandleImpl(std::shared_ptr<support::Mutex<SubscriptionState<M>>> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<support::Mutex<SubscriptionState<M>>> state_;
};

}  // namespace sdk

// The handle queues PendingMutation values, which in turn carry handles.
#include "sdk/pending_mutation.hpp"
