/*
 * Implements the hub that sits between client connections and the chat module. connect, disconnect
 * and handle come in from the server; handle dispatches each client message to reducer calls,
 * subscription changes or one-off queries. Every module run becomes a Transaction, and broadcast
 * turns it into per-client frames. Those frames come from each client's legacy set plus its
 * by_query subscriptions. encode_frame serializes every outgoing message, prefixes it with a
 * compression tag, and compresses it when the client asked and the body is big enough.
 */
#include "server/hub.hpp"

#include <chrono>
#include <tuple>

#include <spdlog/spdlog.h>

#include "server/query.hpp"
#include "support/panic.hpp"

namespace chat_server {

namespace {

// Packs already-encoded rows into one BTAVN row list with an offset per row, so a receiver can
// split rows without decoding them.
cam::BtavnRowList row_list(const std::vector<support::Bytes>& rows) {
  auto builder = cam::BtavnRowListBuilder::with_offsets();
  for (const auto& row : rows)
    builder.push_encoded(row);
  return std::move(builder).finish();
}

cam::TableUpdate table_update(Table table, const TableChanges& changes, cam::Compression compression) {
  const auto& info = table_info(table);
  // The row count is deletes plus inserts. For example, 2 deletes and 3 inserts give 5.
  cam::TableUpdate update{info.id, info.name, changes.deletes.size() + changes.inserts.size(), {}};
  update.updates.push_back(cam::into_query_update(
      cam::QueryUpdate{row_list(changes.deletes), row_list(changes.inserts)}, compression));
  return update;
}

// Uses the steady clock, so changes to the wall clock cannot make a duration negative or jump.
std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace

support::Bytes encode_frame(const cam::ServerMessage& message, cam::Compression compression) {
  // The uncompressed tag goes in first and the message is serialized after it, so plain.size() - 1
  // is the message length alone.
  std::vector<std::uint8_t> plain{cam::SERVER_MSG_COMPRESSION_TAG_NONE};
  if (auto r = tavr::btavn::serialize_into_btavn(message, plain); !r) {
    support::panic("server message too large to encode: " + r.error().custom);
  }
  // Small messages skip compression even when the client asked for it, and they still carry the
  // uncompressed tag.
  if (compression == cam::Compression::None || plain.size() - 1 <= cam::COMPRESSION_THRESHOLD) {
    return support::Bytes(std::move(plain));
  }
  // Only the message bytes are compressed; the uncompressed tag byte is dropped and replaced by
  // the chosen compression's tag.
  const auto body = std::span<const std::uint8_t>(plain).subspan(1);
  std::vector<std::uint8_t> packed;
  if (compression == cam::Compression::Brotli) {
    packed.push_back(cam::SERVER_MSG_COMPRESSION_TAG_BROTLI);
    cam::brotli_compress(body, packed);
  } else {
    packed.push_back(cam::SERVER_MSG_COMPRESSION_TAG_GZIP);
    cam::gzip_compress(body, packed);
  }
  return support::Bytes(std::move(packed));
}

// Concatenates the legacy set with every query's tables without removing duplicates, so a table
// watched twice is reported twice.
std::vector<Table> Hub::Client::watched() const {
  std::vector<Table> out = legacy;
  for (const auto& [query_id, subscription] : by_query) {
    out.insert(out.end(), subscription.tables.begin(), subscription.tables.end());
  }
  return out;
}

Hub::ClientKey Hub::connect(ClientInfo info, const std::string& token, std::shared_ptr<ClientLink> link) {
  // Keys start at 1 and only grow, so 0, the caller value of lifecycle transactions, never names a
  // connected client.
  const ClientKey key = next_key_++;
  // The client is registered before the lifecycle reducer runs, but its subscription lists are
  // empty. Its own connect transaction therefore shows nothing to it, and the IdentityToken is its
  // first message.
  Client& client = clients_.emplace(key, Client{info, std::move(link), {}, {}}).first->second;
  send(client, cam::ServerMessage{cam::IdentityToken{info.identity, token, info.connection_id}});
  const auto start = std::chrono::steady_clock::now();
  // Only reducer calls are answered to their caller; a client learns of its own arrival through its rows.
  Transaction tx{module_.client_connected(info.identity),
                 tavr::Timestamp::now(),
                 0,
                 info.identity,
                 info.connection_id,
                 {CLIENT_CONNECTED.name, CLIENT_CONNECTED.id, {}, 0},
                 {}};
  tx.duration = tavr::TimeDuration::from_micros(static_cast<std::int64_t>(micros_since(start)));
  broadcast(tx);
  return key;
}

void Hub::disconnect(ClientKey key) {
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  // Copies the info before the erase destroys the Client. The count that follows then sees only
  // the remaining connections. For example, an identity with two connections that closes one still
  // has 1, so identity_disconnected does not run.
  const ClientInfo info = it->second.info;
  clients_.erase(it);
  if (connections_of(info.identity) > 0) return;
  const auto start = std::chrono::steady_clock::now();
  Transaction tx{module_.identity_disconnected(info.identity),
                 tavr::Timestamp::now(),
                 0,
                 info.identity,
                 info.connection_id,
                 {IDENTITY_DISCONNECTED.name, IDENTITY_DISCONNECTED.id, {}, 0},
                 {}};
  tx.duration = tavr::TimeDuration::from_micros(static_cast<std::int64_t>(micros_since(start)));
  broadcast(tx);
}

void Hub::handle(ClientKey key, cam::ClientMessage message) {
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  Client& client = it->second;
  // Each client message alternative goes to its handler. The final branch asserts at compile time
  // that only OneOffQuery is left.
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, cam::CallReducer>) {
          call_reducer(key, client, std::move(m));
        } else if constexpr (std::is_same_v<M, cam::Subscribe>) {
          subscribe_legacy(client, std::move(m));
        } else if constexpr (std::is_same_v<M, cam::SubscribeSingle>) {
          subscribe_single(client, std::move(m));
        } else if constexpr (std::is_same_v<M, cam::SubscribeMulti>) {
          subscribe_multi(client, std::move(m));
        } else if constexpr (std::is_same_v<M, cam::Unsubscribe>) {
          unsubscribe(client, Kind::Single, m.request_id, m.query_id);
        } else if constexpr (std::is_same_v<M, cam::UnsubscribeMulti>) {
          unsubscribe(client, Kind::Multi, m.request_id, m.query_id);
        } else {
          static_assert(std::is_same_v<M, cam::OneOffQuery>);
          one_off_query(client, std::move(m));
        }
      },
      static_cast<std::variant<cam::CallReducer, cam::Subscribe, cam::OneOffQuery, cam::SubscribeSingle,
                               cam::SubscribeMulti, cam::Unsubscribe, cam::UnsubscribeMulti>&>(message));
}

void Hub::call_reducer(ClientKey key, Client& client, cam::CallReducer call) {
  const auto start = std::chrono::steady_clock::now();
  // One timestamp is given to the module and stored in the transaction, so the rows the reducer
  // writes and the update clients receive agree on the time.
  const auto now = tavr::Timestamp::now();  // the row's time and the transaction's are one
  Transaction tx{
      module_.call(call.reducer, call.args, client.info.identity, now),
      now,
      key,
      client.info.identity,
      client.info.connection_id,
      {call.reducer, ChatModule::reducer_id(call.reducer).value_or(UINT32_MAX), call.args, call.request_id},
      {}};
  tx.duration = tavr::TimeDuration::from_micros(static_cast<std::int64_t>(micros_since(start)));
  // A failure is only logged at debug level. broadcast still runs so the caller receives the
  // FAILED status.
  if (!tx.outcome) {
    spdlog::debug("reducer {} failed for {}: {}", call.reducer,
                  client.info.identity.to_abbreviated_hex().view(), tx.outcome.error());
  }
  broadcast(tx);
}

void Hub::broadcast(const Transaction& tx) {
  // Clients that watch the same tables under the same settings get the very same frame.
  std::map<std::tuple<std::vector<Table>, cam::Compression, bool>, support::Bytes> frames;
  // Each client's changed tables are its watched tables whose changes in this transaction are not
  // empty, in watched order. A failed outcome gives every client an empty list.
  for (auto& [key, client] : clients_) {
    const bool is_caller = key == tx.caller;
    std::vector<Table> seen;
    if (tx.outcome) {
      for (Table table : client.watched()) {
        if (!tx.outcome->of(table).empty()) seen.push_back(table);
      }
    }
    // The caller always gets a full TransactionUpdate, even with no watched changes or a failed
    // reducer. Its frame is built separately and is not shared through the memo.
    if (is_caller) {
      cam::UpdateStatus status =
          tx.outcome ? cam::UpdateStatus(std::in_place_index<cam::UpdateStatus::COMMITTED>,
                                         changes_for(seen, *tx.outcome, client.info.compression))
                     : cam::UpdateStatus(std::in_place_index<cam::UpdateStatus::FAILED>, tx.outcome.error());
      send(client, cam::ServerMessage{cam::TransactionUpdate{std::move(status),
                                                             tx.timestamp,
                                                             tx.caller_identity,
                                                             tx.caller_connection_id,
                                                             tx.call,
                                                             {},
                                                             tx.duration}});
      continue;
    }
    // Non-callers with nothing relevant get no message, which covers every non-caller when the
    // reducer failed.
    if (seen.empty()) continue;
    // For example, two gzip, non-light clients whose changed tables are both exactly {messages}
    // share one encoded frame. A third client with the light flag, or with a different
    // compression, gets its own frame.
    const auto memo_key = std::make_tuple(seen, client.info.compression, client.info.light);
    auto found = frames.find(memo_key);
    if (found == frames.end()) {
      auto update = changes_for(seen, *tx.outcome, client.info.compression);
      cam::ServerMessage message =
          client.info.light
              ? cam::ServerMessage{cam::TransactionUpdateLight{0, std::move(update)}}
              : cam::ServerMessage{cam::TransactionUpdate{
                    cam::UpdateStatus(std::in_place_index<cam::UpdateStatus::COMMITTED>, std::move(update)),
                    tx.timestamp,
                    tx.caller_identity,
                    tx.caller_connection_id,
                    tx.call,
                    {},
                    tx.duration}};
      found = frames.emplace(memo_key, encode_frame(message, client.info.compression)).first;
    }
    client.link->send(found->second);
  }
}

void Hub::subscribe_legacy(Client& client, cam::Subscribe request) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Table> tables;
  // Every query must parse before anything changes. On the first error the request is answered
  // with a SubscriptionError and the previous legacy set stays in place.
  for (const auto& sql : request.query_strings) {
    auto table = parse_query(sql);
    if (!table) return subscription_error(client, request.request_id, std::nullopt, std::move(table.error()));
    tables.push_back(*table);
  }
  // The legacy set is replaced as a whole, not merged.
  client.legacy = tables;
  cam::DatabaseUpdate update;
  for (Table table : tables)
    update.tables.push_back(current_rows(table, client.info.compression, false));
  send(client, cam::ServerMessage{cam::InitialSubscription{
                   std::move(update), request.request_id,
                   tavr::TimeDuration::from_micros(static_cast<std::int64_t>(micros_since(start)))}});
}

void Hub::subscribe_single(Client& client, cam::SubscribeSingle request) {
  const auto start = std::chrono::steady_clock::now();
  auto table = parse_query(request.query);
  // A parse error is reported before the duplicate-id check, so a bad query with a reused id gets
  // the parse error.
  if (!table)
    return subscription_error(client, request.request_id, request.query_id.id, std::move(table.error()));
  if (client.by_query.contains(request.query_id.id)) {
    return subscription_error(client, request.request_id, request.query_id.id,
                              fmt::format("Query id {} is already in use", request.query_id.id));
  }
  // A Single subscription always holds exactly one table, which unsubscribe relies on when it
  // reads front().
  client.by_query.emplace(request.query_id.id, Subscription{Kind::Single, {*table}});
  const auto& info = table_info(*table);
  send(client, cam::ServerMessage{cam::SubscribeApplied{
                   request.request_id,
                   micros_since(start),
                   request.query_id,
                   {info.id, info.name, current_rows(*table, client.info.compression, false)}}});
}

void Hub::subscribe_multi(Client& client, cam::SubscribeMulti request) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Table> tables;
  for (const auto& sql : request.query_strings) {
    auto table = parse_query(sql);
    if (!table)
      return subscription_error(client, request.request_id, request.query_id.id, std::move(table.error()));
    tables.push_back(*table);
  }
  if (client.by_query.contains(request.query_id.id)) {
    return subscription_error(client, request.request_id, request.query_id.id,
                              fmt::format("Query id {} is already in use", request.query_id.id));
  }
  // The initial rows are built before the tables are moved into the subscription.
  cam::DatabaseUpdate update;
  for (Table table : tables)
    update.tables.push_back(current_rows(table, client.info.compression, false));
  client.by_query.emplace(request.query_id.id, Subscription{Kind::Multi, std::move(tables)});
  send(client, cam::ServerMessage{cam::SubscribeMultiApplied{request.request_id, micros_since(start),
                                                             request.query_id, std::move(update)}});
}

void Hub::unsubscribe(Client& client, Kind kind, std::uint32_t request_id, cam::QueryId query_id) {
  const auto start = std::chrono::steady_clock::now();
  auto it = client.by_query.find(query_id.id);
  // The id must exist and have been made by the matching subscribe kind, so UnsubscribeMulti
  // cannot remove a SubscribeSingle query.
  if (it == client.by_query.end() || it->second.kind != kind) {
    return subscription_error(client, request_id, query_id.id,
                              fmt::format("No subscription with query id {} to unsubscribe", query_id.id));
  }
  // The tables are moved out before the erase so the reply below can still list them.
  const std::vector<Table> tables = std::move(it->second.tables);
  client.by_query.erase(it);
  if (kind == Kind::Single) {
    const auto& info = table_info(tables.front());
    send(client, cam::ServerMessage{cam::UnsubscribeApplied{
                     request_id,
                     micros_since(start),
                     query_id,
                     {info.id, info.name, current_rows(tables.front(), client.info.compression, true)}}});
    return;
  }
  cam::DatabaseUpdate update;
  for (Table table : tables)
    update.tables.push_back(current_rows(table, client.info.compression, true));
  send(client, cam::ServerMessage{cam::UnsubscribeMultiApplied{request_id, micros_since(start), query_id,
                                                               std::move(update)}});
}

void Hub::one_off_query(Client& client, cam::OneOffQuery request) {
  const auto start = std::chrono::steady_clock::now();
  cam::OneOffQueryResponse response{request.message_id, std::nullopt, {}, {}};
  // A parse error goes into the response's error field with no tables, not into a
  // SubscriptionError.
  if (auto table = parse_query(request.query_string)) {
    response.tables.push_back({table_info(*table).name, row_list(module_.rows(*table))});
  } else {
    response.error = std::move(table.error());
  }
  response.total_host_execution_duration =
      tavr::TimeDuration::from_micros(static_cast<std::int64_t>(micros_since(start)));
  send(client, cam::ServerMessage{std::move(response)});
}

void Hub::send(Client& client, const cam::ServerMessage& message) {
  client.link->send(encode_frame(message, client.info.compression));
}

void Hub::subscription_error(Client& client, std::optional<std::uint32_t> request_id,
                             std::optional<std::uint32_t> query_id, std::string error) {
  send(client,
       cam::ServerMessage{cam::SubscriptionError{0, request_id, query_id, std::nullopt, std::move(error)}});
}

cam::TableUpdate Hub::current_rows(Table table, cam::Compression compression, bool as_deletes) const {
  TableChanges rows;
  (as_deletes ? rows.deletes : rows.inserts) = module_.rows(table);
  return table_update(table, rows, compression);
}

cam::DatabaseUpdate Hub::changes_for(const std::vector<Table>& tables, const Changes& changes,
                                     cam::Compression compression) const {
  cam::DatabaseUpdate update;
  // Produces one TableUpdate per entry in order, duplicates included.
  for (Table table : tables)
    update.tables.push_back(table_update(table, changes.of(table), compression));
  return update;
}

std::size_t Hub::connections_of(const lib::Identity& identity) const {
  std::size_t n = 0;
  // A linear scan over every connected client. The bool adds 1 for each connection of the
  // identity.
  for (const auto& [key, client] : clients_)
    n += client.info.identity == identity;
  return n;
}

}  // namespace chat_server
