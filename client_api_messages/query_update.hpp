#pragma once

#include <expected>
#include <variant>

#include "client_api_messages/compression.hpp"
#include "client_api_messages/row_list.hpp"
#include "support/bytes.hpp"
#include "support/display.hpp"
#include "tavr/decode_error.hpp"

namespace client_api_messages {

// The rows one query lost and gained.
struct QueryUpdate {
  BtavnRowList deletes;
  BtavnRowList inserts;
  friend bool operator==(const QueryUpdate&, const QueryUpdate&) = default;
};
TAVR_PRODUCT(QueryUpdate, deletes, inserts)

// Why a compressed query update could not be opened: its stream, or the bytes inside it.
struct OpenQueryUpdateError : std::variant<DecompressError, tavr::DecodeError> {
  using variant::variant;
};
std::string to_string(const OpenQueryUpdateError& e);
std::string debug(const OpenQueryUpdateError& e);

// A query update as it travels: as is, or a Brotli or gzip stream of its encoding, opened only on demand.
struct CompressableQueryUpdate : std::variant<QueryUpdate, support::Bytes, support::Bytes> {
  TAVR_SUM(CompressableQueryUpdate, "Uncompressed", "Brotli", "Gzip");
  static constexpr std::size_t UNCOMPRESSED = 0, BROTLI = 1, GZIP = 2;

  // The query update, decompressed and decoded when needed. Never stops the program on bad input.
  std::expected<QueryUpdate, OpenQueryUpdateError> maybe_decompress() &&;
};

// Updates whose encoding is at most this many bytes are never compressed.
inline constexpr std::size_t COMPRESSION_THRESHOLD = 1024;

// The encoding side: compresses the update under `compression` once it is larger than the threshold.
CompressableQueryUpdate into_query_update(QueryUpdate update, Compression compression);

}  // namespace client_api_messages

template <>
struct fmt::formatter<client_api_messages::OpenQueryUpdateError>
    : support::DisplayFormatter<client_api_messages::OpenQueryUpdateError> {};
