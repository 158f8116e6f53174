// A server frame as the client receives it: the compression byte, then a ServerMessage. Every compressed
// query update is opened and every row walked. A decoded message must re-encode to the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "client_api_messages/server_message.hpp"

namespace cam = client_api_messages;

namespace {

// Small limit: the fuzzer should spend its time on structure, not on inflating zeros.
constexpr std::size_t kLimit = 1 << 20;

// Adds up the sizes of the rows the list yields and aborts if that total is larger than rows_data:
// rows of 4, 4 and 8 bytes over a 12-byte buffer add up to 16 and abort.
std::size_t walk(const cam::BtavnRowList& list) {
  std::size_t bytes = 0;
  for (const support::Bytes& row : list)
    bytes += row.size();
  if (bytes > list.rows_data().size()) std::abort();
  return bytes;
}

void walk(const cam::DatabaseUpdate& update) {
  for (const auto& table : update.tables) {
    // Each update is copied, because maybe_decompress consumes its object. The message must stay
    // whole, since it is re-encoded and compared after the walk.
    for (auto update_copy : table.updates) {
      auto opened = std::move(update_copy).maybe_decompress();
      // An update that does not decompress is skipped, not treated as a failure.
      if (!opened) continue;
      walk(opened->deletes);
      walk(opened->inserts);
    }
  }
}

// Only the alternatives listed here carry rows; any other alternative is visited and does nothing.
void walk(const cam::ServerMessage& message) {
  std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, cam::InitialSubscription>) walk(m.database_update);
        if constexpr (std::is_same_v<M, cam::TransactionUpdateLight> ||
                      std::is_same_v<M, cam::SubscribeMultiApplied> ||
                      std::is_same_v<M, cam::UnsubscribeMultiApplied>) {
          walk(m.update);
        }
        if constexpr (std::is_same_v<M, cam::TransactionUpdate>) {
          // A transaction's rows are walked only when its status is COMMITTED.
          if (const auto* committed = std::get_if<cam::UpdateStatus::COMMITTED>(&m.status)) walk(*committed);
        }
        if constexpr (std::is_same_v<M, cam::SubscribeApplied> ||
                      std::is_same_v<M, cam::UnsubscribeApplied>) {
          // Rows of a single-query subscription are wrapped in a temporary DatabaseUpdate so the
          // same table walk applies.
          walk(cam::DatabaseUpdate{{m.rows.table_rows}});
        }
        if constexpr (std::is_same_v<M, cam::OneOffQueryResponse>) {
          for (const auto& table : m.tables)
            walk(table.rows);
        }
      },
      message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty input has no tag byte to read.
  if (size == 0) return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  std::vector<std::uint8_t> inflated;
  switch (data[0]) {
    case cam::SERVER_MSG_COMPRESSION_TAG_NONE:
      break;
    case cam::SERVER_MSG_COMPRESSION_TAG_BROTLI:
    // Inflation is capped at kLimit; a failure or an overrun just ends this input.
    case cam::SERVER_MSG_COMPRESSION_TAG_GZIP: {
      auto r = data[0] == cam::SERVER_MSG_COMPRESSION_TAG_BROTLI ? cam::brotli_decompress(body, kLimit)
                                                                 : cam::gzip_decompress(body, kLimit);
      if (!r) return 0;
      inflated = std::move(*r);
      // body now points into inflated, which is declared outside the switch so that it lives until
      // the compare at the end.
      body = inflated;
      break;
    }
    default:
      return 0;
  }
  tavr::ReadCursor cursor(body);
  auto message = tavr::btavn::from_cursor<cam::ServerMessage>(cursor);
  if (!message) return 0;
  walk(*message);
  // Bytes after the decoded message are not compared: a 10-byte body with 3 bytes left gives
  // consumed 7.
  const std::size_t consumed = body.size() - cursor.remaining();
  auto again = tavr::btavn::to_vec(*message);
  // The comparison uses the decompressed body, not the raw input, so the compression byte is never
  // part of the round trip.
  if (!again || again->size() != consumed || std::memcmp(again->data(), body.data(), consumed) != 0)
    std::abort();
  return 0;
}
