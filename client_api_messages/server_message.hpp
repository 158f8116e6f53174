/*
 * Declares the message kinds the server sends. Each is a plain record followed by a TAVR_PRODUCT
 * or TAVR_SUM line that names its fields or alternatives in declaration order for the tavr
 * encoding. ServerMessage is the sum of ten kinds; most carry a request_id, and most subscription
 * answers also a QueryId, matching fields the client messages use. Row changes travel in
 * DatabaseUpdate, which nests TableUpdate and then CompressableQueryUpdate, so each query's rows
 * may arrive compressed and are opened only when read.
 */
#pragma once

// Everything the server sends: one ServerMessage per frame, after the compression byte.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client_api_messages/common.hpp"
#include "client_api_messages/query_update.hpp"
#include "client_api_messages/row_list.hpp"
#include "lib/connection_id.hpp"
#include "lib/identity.hpp"
#include "support/bytes.hpp"
#include "tavr/time_duration.hpp"
#include "tavr/timestamp.hpp"

namespace client_api_messages {

// One table's share of an update: its id and name, plus a list of per-query updates.
struct TableUpdate {
  TableId table_id = 0;
  std::string table_name;
  std::uint64_t num_rows = 0;
  // Each entry may be compressed and is opened only through maybe_decompress.
  std::vector<CompressableQueryUpdate> updates;
};
TAVR_PRODUCT(TableUpdate, table_id, table_name, num_rows, updates)

struct DatabaseUpdate {
  std::vector<TableUpdate> tables;
};
TAVR_PRODUCT(DatabaseUpdate, tables)

struct OutOfEnergy {};
// Has no fields; its presence alone is the status.
TAVR_PRODUCT(OutOfEnergy)

// Committed carries the effects on the client's subscriptions; Failed the failure message.
struct UpdateStatus : std::variant<DatabaseUpdate, std::string, OutOfEnergy> {
  TAVR_SUM(UpdateStatus, "Committed", "Failed", "OutOfEnergy");
  // Indices follow the alternative order above, for index() and std::get.
  static constexpr std::size_t COMMITTED = 0, FAILED = 1, OUT_OF_ENERGY = 2;
};

struct ReducerCallInfo {
  std::string reducer_name;
  std::uint32_t reducer_id = 0;
  // Encoded argument bytes, held as shared Bytes like CallReducer.args.
  support::Bytes args;
  std::uint32_t request_id = 0;
};
TAVR_PRODUCT(ReducerCallInfo, reducer_name, reducer_id, args, request_id)

struct InitialSubscription {
  // The same DatabaseUpdate shape that transaction updates use.
  DatabaseUpdate database_update;
  std::uint32_t request_id = 0;
  tavr::TimeDuration total_host_execution_duration;
};
TAVR_PRODUCT(InitialSubscription, database_update, request_id, total_host_execution_duration)

struct TransactionUpdate {
  UpdateStatus status;
  tavr::Timestamp timestamp;
  lib::Identity caller_identity;
  // All zeros when no client connection made the call.
  lib::ConnectionId caller_connection_id;
  ReducerCallInfo reducer_call;
  EnergyQuanta energy_quanta_used;
  tavr::TimeDuration total_host_execution_duration;
};
TAVR_PRODUCT(TransactionUpdate, status, timestamp, caller_identity, caller_connection_id, reducer_call,
             energy_quanta_used, total_host_execution_duration)

struct TransactionUpdateLight {
  // The light form keeps only the request id and the row changes, with none of the caller, timing
  // or energy details of TransactionUpdate.
  std::uint32_t request_id = 0;
  DatabaseUpdate update;
};
TAVR_PRODUCT(TransactionUpdateLight, request_id, update)

struct IdentityToken {
  lib::Identity identity;
  std::string token;
  lib::ConnectionId connection_id;
};
TAVR_PRODUCT(IdentityToken, identity, token, connection_id)

struct OneOffTable {
  std::string table_name;
  // A one-off table's rows are a plain BtavnRowList, never compressed.
  BtavnRowList rows;
};
TAVR_PRODUCT(OneOffTable, table_name, rows)

struct OneOffQueryResponse {
  support::Bytes message_id;
  std::optional<std::string> error;
  std::vector<OneOffTable> tables;
  tavr::TimeDuration total_host_execution_duration;
};
TAVR_PRODUCT(OneOffQueryResponse, message_id, error, tables, total_host_execution_duration)

struct SubscribeRows {
  TableId table_id = 0;
  std::string table_name;
  // Repeats table_id and table_name beside the TableUpdate, which carries them too.
  TableUpdate table_rows;
};
TAVR_PRODUCT(SubscribeRows, table_id, table_name, table_rows)

struct SubscribeApplied {
  std::uint32_t request_id = 0;
  // A plain microsecond count, unlike the TimeDuration fields of the other messages.
  std::uint64_t total_host_execution_duration_micros = 0;
  QueryId query_id;
  SubscribeRows rows;
};
TAVR_PRODUCT(SubscribeApplied, request_id, total_host_execution_duration_micros, query_id, rows)

struct UnsubscribeApplied {
  std::uint32_t request_id = 0;
  std::uint64_t total_host_execution_duration_micros = 0;
  QueryId query_id;
  SubscribeRows rows;
};
TAVR_PRODUCT(UnsubscribeApplied, request_id, total_host_execution_duration_micros, query_id, rows)

struct SubscriptionError {
  std::uint64_t total_host_execution_duration_micros = 0;
  // Each of these three ids is optional, so an error need not name a request, query or table.
  std::optional<std::uint32_t> request_id;
  std::optional<std::uint32_t> query_id;
  std::optional<TableId> table_id;
  std::string error;
};
TAVR_PRODUCT(SubscriptionError, total_host_execution_duration_micros, request_id, query_id, table_id, error)

struct SubscribeMultiApplied {
  std::uint32_t request_id = 0;
  std::uint64_t total_host_execution_duration_micros = 0;
  QueryId query_id;
  DatabaseUpdate update;
};
TAVR_PRODUCT(SubscribeMultiApplied, request_id, total_host_execution_duration_micros, query_id, update)

struct UnsubscribeMultiApplied {
  std::uint32_t request_id = 0;
  std::uint64_t total_host_execution_duration_micros = 0;
  QueryId query_id;
  DatabaseUpdate update;
};
TAVR_PRODUCT(UnsubscribeMultiApplied, request_id, total_host_execution_duration_micros, query_id, update)

struct ServerMessage : std::variant<InitialSubscription, TransactionUpdate, TransactionUpdateLight,
                                    IdentityToken, OneOffQueryResponse, SubscribeApplied, UnsubscribeApplied,
                                    SubscriptionError, SubscribeMultiApplied, UnsubscribeMultiApplied> {
  // Alternative names in the same order as the variant's types.
  TAVR_SUM(ServerMessage, "InitialSubscription", "TransactionUpdate", "TransactionUpdateLight",
           "IdentityToken", "OneOffQueryResponse", "SubscribeApplied", "UnsubscribeApplied",
           "SubscriptionError", "SubscribeMultiApplied", "UnsubscribeMultiApplied");
};

}  // namespace client_api_messages
