/*
 * Builds the byte frames a scripted test server sends: each encoded server message is placed
 * behind a leading zero byte. rows() packs typed rows into an offset row list. table() wraps one
 * table's deletes and inserts into a table update. light() and committed_call() gather table
 * updates into a light transaction update or a full committed one. frame_of() then turns any of
 * these messages into the bytes to send.
 */
#pragma once

// Server messages as the scripted server sends them: a compression byte (none) and the encoded message.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client_api_messages/row_list.hpp"
#include "client_api_messages/server_message.hpp"
#include "tavr/btavn.hpp"

namespace test_support {

inline std::vector<std::uint8_t> frame_of(const client_api_messages::ServerMessage& message) {
  auto body = tavr::btavn::to_vec(message).value();
  // The frame is one byte longer than the body, and that front byte stays zero; the body is copied
  // in after it, so a 10-byte body gives an 11-byte frame.
  std::vector<std::uint8_t> frame(body.size() + 1, 0);
  std::copy(body.begin(), body.end(), frame.begin() + 1);
  return frame;
}

template <class Row>
client_api_messages::BtavnRowList rows(const std::vector<Row>& list) {
  // The offset form lets rows of different encoded sizes share one list, which a fixed-size
  // builder would not allow.
  auto builder = client_api_messages::BtavnRowListBuilder::with_offsets();
  for (const Row& row : list)
    builder.push(row);
  return std::move(builder).finish();
}

// One table's change, as a single uncompressed query update.
inline client_api_messages::TableUpdate table(std::string name, client_api_messages::BtavnRowList deletes,
                                              client_api_messages::BtavnRowList inserts) {
  // The table id is 4096 for "user" and 4097 for any other name. Brace-initialised members are
  // evaluated left to right, so the name is compared before it is moved into the struct.
  client_api_messages::TableUpdate update{name == "user" ? 4096u : 4097u, std::move(name), 0, {}};
  // Variant index 0 is the uncompressed query update.
  update.updates.emplace_back(std::in_place_index<0>,
                              client_api_messages::QueryUpdate{std::move(deletes), std::move(inserts)});
  return update;
}

inline client_api_messages::ServerMessage light(std::vector<client_api_messages::TableUpdate> tables) {
  // Index 2 of ServerMessage holds the light transaction update.
  return client_api_messages::ServerMessage{
      std::in_place_index<2>, client_api_messages::TransactionUpdateLight{0, {std::move(tables)}}};
}

// A committed reducer run that reports its call, with the given changes.
inline client_api_messages::ServerMessage committed_call(
    std::string reducer_name, std::vector<std::uint8_t> args, lib::Identity caller,
    lib::ConnectionId caller_connection_id, std::vector<client_api_messages::TableUpdate> tables) {
  namespace cam = client_api_messages;
  cam::TransactionUpdate update{
      cam::UpdateStatus{std::in_place_index<cam::UpdateStatus::COMMITTED>,
                        cam::DatabaseUpdate{std::move(tables)}},
      tavr::Timestamp::from_micros_since_unix_epoch(5),
      caller,
      caller_connection_id,
      cam::ReducerCallInfo{std::move(reducer_name), 0, support::Bytes(std::move(args)), 0},
      cam::EnergyQuanta{0},
      tavr::TimeDuration::from_micros(1),
  };
  // Index 1 of ServerMessage holds the full TransactionUpdate.
  return cam::ServerMessage{std::in_place_index<1>, std::move(update)};
}

}  // namespace test_support
