/*
 * parse_loop turns raw server messages into ParsedMessage values off the processing thread. The
 * thread that run_threaded starts calls advance_one_message_blocking in a loop, which takes either
 * a queued PendingMutation or a parsed message from get_message and passes it to apply_mutation or
 * process_message. Both lock the connection state `inner` before `outgoing`, and
 * invoke_disconnected keeps that order. The client cache is locked only inside apply_update and is
 * released before any callback runs. Server errors, failed cache updates and identity mismatches
 * go through invoke_disconnected, which drops the outgoing sender and runs on_disconnect at most
 * once.
 */
#pragma once

// How a connection's processing thread applies queued requests and server messages, and how server
// messages become module values. Included by db_context.hpp.

#include <cstdio>
#include <random>
#include <utility>
#include <variant>

#include <spdlog/common.h>
#include <boost/asio/awaitable.hpp>

#include "client_api_messages/server_message.hpp"
#include "sdk/async_channel.hpp"
#include "sdk/db_context.hpp"
#include "sdk/logging.hpp"
#include "sdk/process_ids.hpp"
#include "support/panic.hpp"

namespace sdk {

namespace detail {
// Merges several lambdas into one visitor for std::visit, each lambda handling one alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// A fair coin per thread, for choosing between two inputs that became ready together.
inline bool coin_flip() {
  // Seeded once per thread from random_device; only the lowest bit of each draw is used.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}
}  // namespace detail

// The server's status of a reducer run, with the update a committed run carries.
template <class M>
std::expected<std::pair<Status, std::optional<typename M::DbUpdate>>, InternalError> parse_status_and_update(
    const client_api_messages::UpdateStatus& status) {
  using Result = std::pair<Status, std::optional<typename M::DbUpdate>>;
  // Only a committed run carries an update; if that update fails to parse, the parse error is
  // returned instead.
  if (const auto* committed = std::get_if<client_api_messages::UpdateStatus::COMMITTED>(&status)) {
    auto update = M::DbUpdate::parse_update(*committed);
    if (!update) return std::unexpected(std::move(update.error()));
    return Result{Status{Status::Committed{}}, std::move(*update)};
  }
  if (const auto* failed = std::get_if<client_api_messages::UpdateStatus::FAILED>(&status)) {
    return Result{Status{Status::Failed{*failed}}, std::nullopt};
  }
  // Any status other than committed or failed counts as out of energy.
  return Result{Status{Status::OutOfEnergy{}}, std::nullopt};
}

// One server message as the module sees it. Messages this client never asks for end the connection.
template <class M>
ParsedMessage<M> parse_server_message(const client_api_messages::ServerMessage& message, bool& stop) {
  namespace cam = client_api_messages;
  using P = ParsedMessage<M>;
  // Wraps a parse failure with the type and the containing message that failed, as a P::Error that
  // the processing thread turns into a disconnect.
  auto failed = [](const char* type, const char* container, InternalError cause) {
    return P{
        typename P::Error{Error(InternalError::failed_parse(type, container).with_cause(std::move(cause)))}};
  };
  // Sets `stop` so that parse_loop forwards this error first and then stops reading.
  auto unsolicited = [&](const char* what) {
    stop = true;
    return P{typename P::Error{Error(InternalError(std::string("this client never asks for ") + what))}};
  };
  return std::visit(
      detail::Overloaded{
          [&](const cam::InitialSubscription& m) -> P {
            // The message's request_id becomes sub_id, the key legacy_subscription_applied looks
            // up.
            auto update = M::DbUpdate::try_from(m.database_update);
            if (!update) return failed("DatabaseUpdate", "InitialSubscription", std::move(update.error()));
            return P{typename P::InitialSubscription{std::move(*update), m.request_id}};
          },
          [&](const cam::TransactionUpdate& m) -> P {
            auto status = parse_status_and_update<M>(m.status);
            if (!status) return failed("Status", "TransactionUpdate", std::move(status.error()));
            // Starts as an unknown transaction and becomes a ReducerEvent only when the reducer
            // call parses.
            Event<typename M::Reducer> event{typename Event<typename M::Reducer>::UnknownTransaction{}};
            // A reducer the module does not know still changes rows; only its reducer callbacks are lost.
            if (auto reducer = M::Reducer::try_from(m.reducer_call)) {
              std::optional<lib::ConnectionId> caller;
              // A zero caller connection id is reported as no caller at all.
              if (m.caller_connection_id != lib::ConnectionId::ZERO) caller = m.caller_connection_id;
              event.kind = ReducerEvent<typename M::Reducer>{
                  m.timestamp, std::move(status->first),    m.caller_identity,
                  caller,      m.energy_quanta_used.quanta, std::move(*reducer)};
            }
            // status->second is empty unless the run committed, which process_message uses to skip
            // the cache.
            return P{typename P::TransactionUpdate{std::move(event), std::move(status->second)}};
          },
          [&](const cam::TransactionUpdateLight& m) -> P {
            auto update = M::DbUpdate::parse_update(m.update);
            if (!update) return failed("DbUpdate", "TransactionUpdateLight", std::move(update.error()));
            // A light update carries no reducer details, so it always appears as an unknown
            // transaction with an update.
            return P{typename P::TransactionUpdate{
                Event<typename M::Reducer>{typename Event<typename M::Reducer>::UnknownTransaction{}},
                std::move(*update)}};
          },
          [&](const cam::IdentityToken& m) -> P {
            return P{typename P::IdentityToken{m.identity, m.token, m.connection_id}};
          },
          [&](const cam::SubscriptionError& m) -> P {
            return P{typename P::SubscriptionError{m.query_id, m.error}};
          },
          [&](const cam::SubscribeMultiApplied& m) -> P {
            auto update = M::DbUpdate::parse_update(m.update);
            if (!update) return failed("DbUpdate", "SubscribeApplied", std::move(update.error()));
            return P{typename P::SubscribeApplied{std::move(*update), m.query_id.id}};
          },
          [&](const cam::UnsubscribeMultiApplied& m) -> P {
            auto update = M::DbUpdate::parse_update(m.update);
            if (!update) return failed("DbUpdate", "UnsubscribeApplied", std::move(update.error()));
            return P{typename P::UnsubscribeApplied{std::move(*update), m.query_id.id}};
          },
          [&](const cam::OneOffQueryResponse&) -> P { return unsolicited("one-off query results"); },
          [&](const cam::SubscribeApplied&) -> P { return unsolicited("single-query subscriptions"); },
          [&](const cam::UnsubscribeApplied&) -> P { return unsolicited("single-query unsubscriptions"); },
      },
      static_cast<const cam::ServerMessage::variant&>(message));
}

// Converts server messages into module values off the processing thread. Ends with the raw stream, which
// then ends the parsed stream.
template <class M>
boost::asio::awaitable<void> parse_loop(Receiver<client_api_messages::ServerMessage> raw,
                                        Sender<ParsedMessage<M>> parsed) {
  // Ends when async_recv yields nothing, which happens once the raw stream ends.
  while (auto message = co_await async_recv(raw)) {
    bool stop = false;
    // A failed send means no one takes parsed messages any more, so parsing stops.
    if (!parsed.send(parse_server_message<M>(*message, stop))) {
      logging::log(logging::PROCESSING, spdlog::level::err, "Failed to send ParsedMessage to main thread");
      co_return;
    }
    // Checked after the send, so the processing thread receives the error before this loop stops.
    if (stop) co_return;
  }
}

template <class M>
ProcessingThread DbContextImpl<M>::run_threaded() const {
  try {
    // The lambda owns a copy of this context and runs until advance_one_message_blocking first
    // returns an error.
    return ProcessingThread(std::thread([ctx = *this]() mutable {
      try {
        for (;;) {
          auto step = ctx.advance_one_message_blocking();
          if (step) continue;
          // A plain disconnect ends the thread quietly; any other error is printed to stderr
          // before the thread exits.
          if (!std::holds_alternative<Error::Disconnected>(step.error().kind)) {
            std::fprintf(stderr, "thread '<unnamed>' panicked: %s\n", debug(step.error()).c_str());
          }
          return;
        }
      } catch (const support::Panic& p) {
        // A panic during processing ends only this thread and is reported in the same form.
        std::fprintf(stderr, "thread '<unnamed>' panicked: %s\n", p.message().c_str());
      }
    }));
  } catch (const std::system_error&) {
    // std::thread throws system_error when no thread can be started; the caller then panics.
    support::panic("failed to spawn thread");
  }
}

template <class M>
typename DbContextImpl<M>::Item DbContextImpl<M>::get_message() const {
  // Both queues stay locked for the whole call, so only one caller at a time can take items.
  auto mutations = pending_mutations->lock();
  auto parsed = parsed_messages->lock();
  // A waiting request goes first, so that callbacks registered before a message see it.
  if (auto mutation = mutations->try_recv()) return std::move(*mutation);
  // Registered with a queue only when it is empty, so the next arrival notifies the wakeup and
  // moves its generation.
  auto wake = [w = wakeup] { w->notify(); };
  for (bool first = true;; first = false) {
    // Read before polling: an item that arrives after a poll but before wait_past has already
    // moved the generation, so the wait returns at once instead of missing it.
    const std::uint64_t seen = wakeup->generation();
    // The first round still tries requests first; later rounds pick the order by coin flip, so a
    // busy queue cannot keep the other from ever being served.
    const bool mutation_first = first || detail::coin_flip();
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == mutation_first) {
        if (auto mutation = mutations->try_recv_or_wake(wake)) return std::move(*mutation);
      } else {
        auto message = parsed->try_recv_or_wake(wake);
        if (message) return std::move(*message);
        // A closed message stream ends the connection, reported to the caller as StreamEnd.
        if (message.error() == TryRecvError::Closed) return StreamEnd{};
      }
    }
    // Blocks until a wake moves the generation past `seen`, then polls both queues again.
    wakeup->wait_past(seen);
  }
}

template <class M>
std::expected<void, Error> DbContextImpl<M>::advance_one_message_blocking() const {
  // Blocks until a request or a message is ready, or the message stream has ended.
  Item item = get_message();
  if (auto* mutation = std::get_if<PendingMutation<M>>(&item)) return apply_mutation(std::move(*mutation));
  if (auto* message = std::get_if<ParsedMessage<M>>(&item)) return process_message(std::move(*message));
  // The stream ended without a server error, so on_disconnect gets no error in its context.
  invoke_disconnected(typename M::ErrorContext(*this, std::nullopt));
  return std::unexpected(Error::Disconnected{});
}

template <class M>
std::expected<void, Error> DbContextImpl<M>::send_locked(client_api_messages::ClientMessage message) const {
  // The sender stays locked during the send, so messages leave in the order they were applied and
  // never race a reset.
  auto sender = outgoing->lock();
  // A transport that has already ended is a connection that is over, as when `outgoing` is gone.
  if (!sender->has_value() || !(*sender)->send(std::move(message))) {
    return std::unexpected(Error::Disconnected{});
  }
  return {};
}

template <class M>
std::expected<void, Error> DbContextImpl<M>::apply_mutation(PendingMutation<M> mutation) const {
  namespace cam = client_api_messages;
  using PM = PendingMutation<M>;
  // Handled before `inner` is locked: a disconnect only drops the outgoing sender and leaves
  // callbacks registered.
  if (std::holds_alternative<typename PM::Disconnect>(mutation)) {
    outgoing->lock()->reset();
    return {};
  }
  // The state stays locked across send_locked, keeping the inner-before-outgoing lock order.
  auto state = inner->lock();
  return std::visit(
      detail::Overloaded{
          [&](typename PM::SubscribeLegacy& m) -> std::expected<void, Error> {
            state->subscriptions.register_legacy_subscription(m.query_id, std::move(m.on_applied),
                                                              std::move(m.on_error));
            // Index 1 of ClientMessage is the legacy Subscribe message.
            return send_locked(
                cam::ClientMessage{std::in_place_index<1>, cam::Subscribe{std::move(m.queries), m.query_id}});
          },
          [&](typename PM::Unsubscribe& m) -> std::expected<void, Error> {
            // The subscription state decides whether to tell the server, to run the ended callback
            // locally, or to do nothing.
            auto result = state->subscriptions.handle_pending_unsubscribe(m.query_id);
            using R = PendingUnsubscribeResult<M>;
            if (auto* send = std::get_if<typename R::SendUnsubscribe>(&result.action)) {
              return send_locked(
                  cam::ClientMessage{std::in_place_index<6>,
                                     cam::UnsubscribeMulti{send->request_id, cam::QueryId{send->query_id}}});
            }
            if (auto* run = std::get_if<typename R::RunEndedCallback>(&result.action)) {
              // Runs with `inner` still locked, as do all callbacks started here.
              run->callback(typename M::SubscriptionEventContext(*this));
            }
            return {};
          },
          [&](typename PM::Subscribe& m) -> std::expected<void, Error> {
            // Registered before start so that the applied reply finds the handle; when start
            // yields no message, nothing is sent.
            state->subscriptions.register_subscription(m.query_id, m.handle);
            if (auto message = m.handle.start()) {
              return send_locked(cam::ClientMessage{std::in_place_index<4>, std::move(*message)});
            }
            return {};
          },
          [&](typename PM::CallReducer& m) -> std::expected<void, Error> {
            // Flags are looked up at send time, so a SetCallReducerFlags queued earlier applies to
            // this call.
            return send_locked(cam::ClientMessage{
                std::in_place_index<0>, cam::CallReducer{std::string(m.reducer), std::move(m.args), 0,
                                                         state->call_reducer_flags.get_flags(m.reducer)}});
          },
          [&](typename PM::AddInsertCallback& m) -> std::expected<void, Error> {
            // The callback is stored under m.id in the table's set, where the matching Remove
            // request below finds it.
            state->db_callbacks.get_table_callbacks(m.table).on_insert.insert(m.id, std::move(m.callback));
            return {};
          },
          [&](typename PM::AddDeleteCallback& m) -> std::expected<void, Error> {
            state->db_callbacks.get_table_callbacks(m.table).on_delete.insert(m.id, std::move(m.callback));
            return {};
          },
          [&](typename PM::AddUpdateCallback& m) -> std::expected<void, Error> {
            state->db_callbacks.get_table_callbacks(m.table).on_update.insert(m.id, std::move(m.callback));
            return {};
          },
          [&](typename PM::RemoveInsertCallback& m) -> std::expected<void, Error> {
            state->db_callbacks.get_table_callbacks(m.table).remove_on_insert(m.id);
            return {};
          },
          [&](typename PM::RemoveDeleteCallback& m) -> std::expected<void, Error> {
            state->db_callbacks.get_table_callbacks(m.table).remove_on_delete(m.id);
            return {};
          },
          [&](typename PM::RemoveUpdateCallback& m) -> std::expected<void, Error> {
            state->db_callbacks.get_table_callbacks(m.table).remove_on_update(m.id);
            return {};
          },
          [&](typename PM::AddReducerCallback& m) -> std::expected<void, Error> {
            state->reducer_callbacks.register_on_reducer(m.reducer, m.id, std::move(m.callback));
            return {};
          },
          [&](typename PM::RemoveReducerCallback& m) -> std::expected<void, Error> {
            state->reducer_callbacks.remove_on_reducer(m.reducer, m.id);
            return {};
          },
          [&](typename PM::Disconnect&) -> std::expected<void, Error> { return {}; },
          [&](typename PM::SetCallReducerFlags& m) -> std::expected<void, Error> {
            // Takes effect for CallReducer requests applied after this one.
            state->call_reducer_flags.set_flags(m.reducer, m.flags);
            return {};
          },
      },
      static_cast<typename PM::variant&>(mutation));
}

template <class M>
std::expected<typename M::AppliedDiff, Error> DbContextImpl<M>::apply_update(
    typename M::DbUpdate& update) const {
  // The cache lock lives only inside this lambda, so it is released before invoke_disconnected or
  // any row callback runs.
  auto diff = [&] {
    auto locked = cache->lock();
    return update.apply_to_client_cache(*locked);
  }();
  if (!diff) {
    // A cache that cannot take the update ends the connection; the same error is returned so the
    // thread stops.
    Error error(std::move(diff.error()));
    invoke_disconnected(typename M::ErrorContext(*this, error));
    return std::unexpected(std::move(error));
  }
  return std::move(*diff);
}

template <class M>
std::expected<void, Error> DbContextImpl<M>::process_message(ParsedMessage<M> message) const {
  using P = ParsedMessage<M>;
  using E = Event<typename M::Reducer>;
  return std::visit(
      detail::Overloaded{
          [&](typename P::InitialSubscription& m) -> std::expected<void, Error> {
            // The cache is updated before `inner` is locked, so the two locks are never held
            // together here.
            auto diff = apply_update(m.db_update);
            if (!diff) return std::unexpected(std::move(diff.error()));
            auto state = inner->lock();
            // Subscription callbacks run before the row callbacks of the same update.
            state->subscriptions.legacy_subscription_applied(typename M::SubscriptionEventContext(*this),
                                                             m.sub_id);
            diff->invoke_row_callbacks(typename M::EventContext(*this, E{typename E::SubscribeApplied{}}),
                                       state->db_callbacks);
            return {};
          },
          [&](typename P::TransactionUpdate& m) -> std::expected<void, Error> {
            auto* reducer_event = std::get_if<ReducerEvent<typename M::Reducer>>(&m.event.kind);
            // No update means the run did not commit: only reducer callbacks run and the cache is
            // left as it is.
            if (!m.db_update) {
              if (reducer_event) {
                // Moving is fine here because nothing uses the event afterwards.
                typename M::ReducerEventContext context(*this, std::move(*reducer_event));
                inner->lock()->reducer_callbacks.invoke_on_reducer(context);
              }
              return {};
            }
            auto diff = apply_update(*m.db_update);
            if (!diff) return std::unexpected(std::move(diff.error()));
            auto state = inner->lock();
            if (reducer_event) {
              state->reducer_callbacks.invoke_on_reducer(
                  typename M::ReducerEventContext(*this, *reducer_event));
            }
            diff->invoke_row_callbacks(typename M::EventContext(*this, std::move(m.event)),
                                       state->db_callbacks);
            return {};
          },
          [&](typename P::IdentityToken& m) -> std::expected<void, Error> {
            std::optional<Error> broken;
            {
              auto stored = identity->lock();
              // The same identity sent again is accepted; a different one is an error, though the
              // new identity is still stored.
              if (*stored && **stored != m.identity) {
                broken = Error(InternalError("The server sent a second identity for this connection"));
              }
              *stored = m.identity;
            }
            // The server must echo the connection id this process announces, as given by
            // get_connection_id.
            if (!broken && m.connection_id != get_connection_id()) {
              broken = Error(InternalError("The server named another connection id than this client's"));
            }
            if (broken) {
              invoke_disconnected(typename M::ErrorContext(*this, *broken));
              return std::unexpected(std::move(*broken));
            }
            auto state = inner->lock();
            // exchange clears on_connect, so it runs only for the first identity token.
            if (auto on_connect = std::exchange(state->on_connect, nullptr)) {
              on_connect(typename M::DbConnection(*this), m.identity, m.token);
            }
            return {};
          },
          [&](typename P::SubscribeApplied& m) -> std::expected<void, Error> {
            auto diff = apply_update(m.db_update);
            if (!diff) return std::unexpected(std::move(diff.error()));
            auto state = inner->lock();
            state->subscriptions.subscription_applied(typename M::SubscriptionEventContext(*this),
                                                      m.query_id);
            diff->invoke_row_callbacks(typename M::EventContext(*this, E{typename E::SubscribeApplied{}}),
                                       state->db_callbacks);
            return {};
          },
          [&](typename P::UnsubscribeApplied& m) -> std::expected<void, Error> {
            auto diff = apply_update(m.db_update);
            if (!diff) return std::unexpected(std::move(diff.error()));
            auto state = inner->lock();
            state->subscriptions.unsubscribe_applied(typename M::SubscriptionEventContext(*this), m.query_id);
            diff->invoke_row_callbacks(typename M::EventContext(*this, E{typename E::UnsubscribeApplied{}}),
                                       state->db_callbacks);
            return {};
          },
          [&](typename P::SubscriptionError& m) -> std::expected<void, Error> {
            typename M::ErrorContext context(*this, Error(Error::SubscriptionError{m.error}));
            // An error tied to a query goes to that subscription; one without a query disconnects,
            // yet success is returned, so the thread keeps taking items.
            if (m.query_id) {
              inner->lock()->subscriptions.subscription_error(context, *m.query_id);
            } else {
              invoke_disconnected(context);
            }
            return {};
          },
          [&](typename P::Error& m) -> std::expected<void, Error> {
            // The error goes both to on_disconnect and to the caller, which ends the processing
            // thread.
            invoke_disconnected(typename M::ErrorContext(*this, m.error));
            return std::unexpected(std::move(m.error));
          },
      },
      message.kind);
}

template <class M>
void DbContextImpl<M>::invoke_disconnected(const typename M::ErrorContext& context) const {
  auto state = inner->lock();
  // The sender is dropped while `inner` is held, in the same lock order as apply_mutation.
  outgoing->lock()->reset();
  // exchange clears the callback, so on_disconnect runs at most once, with the error carried by
  // the context.
  if (auto on_disconnect = std::exchange(state->on_disconnect, nullptr))
    on_disconnect(context, context.event);
}

}  // namespace sdk
