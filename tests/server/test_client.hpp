#pragma once

// A minimal synchronous WebSocket client for driving chat_server in tests, built from Beast and the wire
// types only, so that it shares no state machine with the library under test. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client_api_messages/client_message.hpp"
#include "client_api_messages/compression.hpp"
#include "client_api_messages/server_message.hpp"
#include "lib/connection_id.hpp"
#include "lib/identity.hpp"
#include "tavr/btavn.hpp"
#include "tavr/timestamp.hpp"

namespace chat_server_test {

namespace cam = client_api_messages;

inline constexpr std::string_view SUBPROTOCOL = "v1.btavn.quillmeredb";
inline constexpr std::string_view SUBSCRIBE_PATH = "/v1/database/quillmere-chat/subscribe";
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5'000};

// A connection id no other client of the process uses.
lib::ConnectionId fresh_connection_id();
// "connection_id=<32 hex>&compression=<name>[&light=true]"
std::string subscribe_query(const lib::ConnectionId& id, cam::Compression compression, bool light = false);

struct ConnectOptions {
  std::uint16_t port = 0;
  std::string target;  // path and query
  std::optional<std::string> subprotocol = std::string(SUBPROTOCOL);
  std::optional<std::string> authorization;  // the whole Authorization header value
  // wss, trusting only this CA and checking that the certificate names "localhost".
  std::optional<std::filesystem::path> ca_file;
  // SO_RCVBUF, set before connecting so the TCP window stays small.
  std::optional<int> receive_buffer_bytes;
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
};

struct ConnectFailure {
  unsigned status = 0;  // HTTP status of a refused upgrade; 0 when no HTTP answer came
  std::string body;
  std::string error;
};

// One server frame, decoded.
struct Frame {
  std::uint8_t tag = 0;  // the compression byte as sent
  std::size_t size = 0;  // bytes on the wire, tag included
  cam::ServerMessage message;
};

struct CloseInfo {
  std::uint16_t code = 0;
  std::string reason;
};

// The variant's name, with the failure text for errors, for test messages.
std::string describe(const cam::ServerMessage& message);

class TestClient {
 public:
  static std::expected<std::unique_ptr<TestClient>, ConnectFailure> connect(const ConnectOptions& options);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Sec-WebSocket-Protocol of the server's 101 answer.
  const std::string& accepted_subprotocol() const;

  // Each send waits until the frame is written.
  std::expected<void, std::string> send(const cam::ClientMessage& message);
  std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> send_text(std::string_view text);
  // Sends a ping and waits for the pong.
  std::expected<void, std::string> ping(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  // A clean close handshake.
  std::expected<void, std::string> close(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  // The next message frame: undecodable bytes, a close or the end of the connection are errors.
  std::expected<Frame, std::string> next(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  template <class T>
  std::expected<T, std::string> next_as(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
    auto frame = next(timeout);
    if (!frame) return std::unexpected(frame.error());
    if (auto* m = std::get_if<T>(&frame->message)) return std::move(*m);
    return std::unexpected("expected " + describe(cam::ServerMessage{T{}}) + ", got " +
                           describe(frame->message));
  }
  // Sends a OneOffQuery as a marker and returns every message that came before its answer: the server handles
  // one client's frames in order, so anything queued for this client before the marker shows up here.
  std::expected<std::vector<Frame>, std::string> until_barrier(
      std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  // Reads, discarding messages, until the server's close frame; an end without one is an error.
  std::expected<CloseInfo, std::string> wait_closed(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  // True once the connection has ended, with a close frame or without.
  bool wait_ended(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  // Keeps reading (and answering pings) for this long; messages wait for next().
  void pump(std::chrono::milliseconds duration);

  std::size_t pings_received() const;

  struct Impl;

 private:
  explicit TestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The chat module's rows as a client decodes them, independent of the server's own types.
struct UserRow {
  lib::Identity identity;
  std::optional<std::string> name;
  friend bool operator==(const UserRow&, const UserRow&) = default;
};
TAVR_PRODUCT(UserRow, identity, name)

struct MessageRow {
  lib::Identity sender;
  tavr::Timestamp sent;
  std::string text;
  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};
TAVR_PRODUCT(MessageRow, sender, sent, text)

struct SetNameArgs {
  std::string name;
};
TAVR_PRODUCT(SetNameArgs, name)

struct SendMessageArgs {
  std::string text;
};
TAVR_PRODUCT(SendMessageArgs, text)

void PrintTo(const UserRow& row, std::ostream* out);
void PrintTo(const MessageRow& row, std::ostream* out);

template <class Row>
struct RowChanges {
  std::vector<Row> deletes;
  std::vector<Row> inserts;
};

std::expected<cam::QueryUpdate, std::string> open_query_update(const cam::CompressableQueryUpdate& update);

// Every row of the list, each of which must be exactly one encoded Row.
template <class Row>
std::expected<std::vector<Row>, std::string> decode_rows(const cam::BtavnRowList& list) {
  std::vector<Row> rows;
  for (const support::Bytes& bytes : list) {
    tavr::ReadCursor cursor(bytes.span());
    auto row = tavr::btavn::from_cursor<Row>(cursor);
    if (!row) return std::unexpected("undecodable row: " + tavr::to_string(row.error()));
    if (cursor.remaining() != 0) return std::unexpected("row followed by stray bytes");
    rows.push_back(std::move(*row));
  }
  return rows;
}

template <class Row>
std::expected<RowChanges<Row>, std::string> rows_of(const cam::TableUpdate& table) {
  RowChanges<Row> out;
  for (const auto& compressable : table.updates) {
    auto update = open_query_update(compressable);
    if (!update) return std::unexpected(update.error());
    auto deletes = decode_rows<Row>(update->deletes);
    if (!deletes) return std::unexpected(deletes.error());
    auto inserts = decode_rows<Row>(update->inserts);
    if (!inserts) return std::unexpected(inserts.error());
    out.deletes.insert(out.deletes.end(), deletes->begin(), deletes->end());
    out.inserts.insert(out.inserts.end(), inserts->begin(), inserts->end());
  }
  return out;
}

// The rows of every table update named `table`, in order.
template <class Row>
std::expected<RowChanges<Row>, std::string> rows_of(const cam::DatabaseUpdate& update,
                                                    std::string_view table) {
  RowChanges<Row> out;
  for (const auto& t : update.tables) {
    if (t.table_name != table) continue;
    auto rows = rows_of<Row>(t);
    if (!rows) return std::unexpected(rows.error());
    out.deletes.insert(out.deletes.end(), rows->deletes.begin(), rows->deletes.end());
    out.inserts.insert(out.inserts.end(), rows->inserts.begin(), rows->inserts.end());
  }
  return out;
}

}  // namespace chat_server_test
