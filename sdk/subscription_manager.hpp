/*
 * Tracks a connection's subscriptions by query id in two maps: whole-set ones with their callbacks
 * and an applied flag, and tracked ones as shared handles. Each server reply looks up the id and
 * changes the state under the handle's lock. It takes the one-shot callback out with exchange and
 * runs it only after the lock is released. Queued Unsubscribe mutations go through
 * handle_pending_unsubscribe, which says whether to send a request, run an ended callback locally,
 * or do nothing. Registering an id twice panics rather than replacing the entry.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <spdlog/common.h>

#include "sdk/logging.hpp"
#include "sdk/process_ids.hpp"
#include "sdk/subscription_handle.hpp"
#include "support/panic.hpp"

namespace sdk {

// A whole-set subscription: recorded only so that its applied callback fires once.
template <class M>
struct SubscribedQuery {
  SubscriptionCallback<M> on_applied;
  SubscriptionErrorCallback<M> on_error;
  bool is_applied = false;
};

// What applying an Unsubscribe mutation has to do.
template <class M>
struct PendingUnsubscribeResult {
  struct SendUnsubscribe {
    std::uint32_t request_id = 0;
    std::uint32_t query_id = 0;
  };
  struct RunEndedCallback {
    SubscriptionCallback<M> callback;
  };
  struct Nothing {};

  // The caller carries out the action: sending the message, or running the callback once no lock
  // is held.
  std::variant<SendUnsubscribe, RunEndedCallback, Nothing> action;
};

// Every subscription of a connection by query id. Used only by the processing thread, under the
// connection's inner lock; each subscription's own lock is released before its callbacks run.
template <class M>
class SubscriptionManager {
 public:
  using SubscriptionEventContext = typename M::SubscriptionEventContext;
  using ErrorContext = typename M::ErrorContext;

  void register_subscription(std::uint32_t query_id, SubscriptionHandleImpl<M> handle) {
    // emplace keeps the existing entry, so a repeated id is caught here instead of silently
    // dropping the first handle.
    if (!subscriptions_.emplace(query_id, std::move(handle)).second) duplicate_id(query_id);
  }

  void register_legacy_subscription(std::uint32_t query_id, SubscriptionCallback<M> on_applied,
                                    SubscriptionErrorCallback<M> on_error) {
    auto [_, fresh] = legacy_subscriptions_.emplace(
        query_id, SubscribedQuery<M>{std::move(on_applied), std::move(on_error), false});
    if (!fresh) duplicate_id(query_id);
  }

  void subscription_applied(const SubscriptionEventContext& context, std::uint32_t query_id) {
    auto found = subscriptions_.find(query_id);
    // An untracked id is ignored without a log entry, unlike the other replies.
    if (found == subscriptions_.end()) return;
    SubscriptionCallback<M> callback;
    {
      auto state = found->second.state().lock();
      // Only Sent moves to Applied. A reply in any other state is logged, and its on_applied
      // callback stays unused.
      if (state->status == SubscriptionServerState::Sent) {
        logging::log(logging::SUBSCRIPTION, spdlog::level::debug, "on_applied called for query {}", query_id);
        state->status = SubscriptionServerState::Applied;
        callback = std::exchange(state->on_applied, nullptr);
      } else {
        logging::log(logging::SUBSCRIPTION, spdlog::level::debug,
                     "on_applied called for query {} with status: {}", query_id, debug(state->status));
      }
    }
    // Runs outside the lock, so the callback can call the handle's methods, which take the same
    // lock.
    if (callback) callback(context);
  }

  // A reply for a whole-set subscription this client never made is the server's fault: logged, not fatal.
  void legacy_subscription_applied(const SubscriptionEventContext& context, std::uint32_t query_id) {
    auto found = legacy_subscriptions_.find(query_id);
    if (found == legacy_subscriptions_.end()) {
      logging::log(logging::SUBSCRIPTION, spdlog::level::warn,
                   "InitialSubscription received for unknown legacy subscription {}", query_id);
      return;
    }
    // The flag is set even when there is no callback; exchange leaves null behind, so a repeated
    // reply cannot fire it twice.
    found->second.is_applied = true;
    if (auto callback = std::exchange(found->second.on_applied, nullptr)) callback(context);
  }

  void unsubscribe_applied(const SubscriptionEventContext& context, std::uint32_t query_id) {
    auto found = subscriptions_.find(query_id);
    if (found == subscriptions_.end()) {
      logging::log(logging::SUBSCRIPTION, spdlog::level::debug,
                   "Unsubscribe applied called for missing query {}", query_id);
      return;
    }
    // The handle is moved out before the erase so the shared state stays reachable for on_ended;
    // the entry is gone before any callback runs.
    SubscriptionHandleImpl<M> handle = std::move(found->second);
    subscriptions_.erase(found);
    // on_ended yields null when the subscription already ended or failed, so nothing runs twice.
    if (auto callback = handle.on_ended()) callback(context);
  }

  // `context.event` holds the error to report.
  void subscription_error(const ErrorContext& context, std::uint32_t query_id) {
    auto found = subscriptions_.find(query_id);
    if (found == subscriptions_.end()) {
      logging::log(logging::SUBSCRIPTION, spdlog::level::warn, "Subscription error for missing query {}",
                   query_id);
      return;
    }
    SubscriptionHandleImpl<M> handle = std::move(found->second);
    subscriptions_.erase(found);
    SubscriptionErrorCallback<M> callback;
    {
      auto state = handle.state().lock();
      // The first terminal state wins: an error after Ended or Error changes nothing and calls no
      // callback.
      if (state->status != SubscriptionServerState::Ended &&
          state->status != SubscriptionServerState::Error) {
        state->status = SubscriptionServerState::Error;
        callback = std::exchange(state->on_error, nullptr);
      }
    }
    if (callback) {
      // The context is checked only when there is a callback to call.
      if (!context.event) support::panic("subscription_error needs a context that carries the error");
      const Error error = *context.event;
      callback(context, error);
    }
  }

  PendingUnsubscribeResult<M> handle_pending_unsubscribe(std::uint32_t query_id) {
    auto found = subscriptions_.find(query_id);
    if (found == subscriptions_.end()) return {typename PendingUnsubscribeResult<M>::Nothing{}};
    SubscriptionServerState status;
    bool never_sent;
    {
      auto state = found->second.state().lock();
      status = state->status;
      // Unsubscribed while still Pending: start() will return nothing for it, so the server never
      // hears of it and it ends locally.
      never_sent = status == SubscriptionServerState::Pending && state->unsubscribe_called;
    }
    if (never_sent) {
      SubscriptionHandleImpl<M> handle = std::move(found->second);
      subscriptions_.erase(found);
      if (auto callback = handle.on_ended()) {
        return {typename PendingUnsubscribeResult<M>::RunEndedCallback{std::move(callback)}};
      }
      return {typename PendingUnsubscribeResult<M>::Nothing{}};
    }
    // Already ended or failed: the entry is dropped and no request is sent.
    if (status == SubscriptionServerState::Ended || status == SubscriptionServerState::Error) {
      subscriptions_.erase(found);
      return {typename PendingUnsubscribeResult<M>::Nothing{}};
    }
    // Tracked until the server confirms.
    return {typename PendingUnsubscribeResult<M>::SendUnsubscribe{next_request_id(), query_id}};
  }

  bool is_tracked(std::uint32_t query_id) const { return subscriptions_.contains(query_id); }
  // Points into the map and stays valid as long as the entry does; whole-set entries are never
  // erased here.
  const SubscribedQuery<M>* legacy_subscription(std::uint32_t query_id) const {
    auto found = legacy_subscriptions_.find(query_id);
    return found == legacy_subscriptions_.end() ? nullptr : &found->second;
  }

 private:
  [[noreturn]] static void duplicate_id(std::uint32_t query_id) {
    support::panic("internal error: entered unreachable code: Duplicate subscription id " +
                   std::to_string(query_id));
  }

  // Whole-set entries stay after being applied, with is_applied set.
  std::unordered_map<std::uint32_t, SubscribedQuery<M>> legacy_subscriptions_;
  std::unordered_map<std::uint32_t, SubscriptionHandleImpl<M>> subscriptions_;
};

}  // namespace sdk
