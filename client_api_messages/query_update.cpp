/*
 * Converts query updates between their decoded form and the compressed form they travel in.
 * Opening runs the matching decompressor, then decodes the bytes as a QueryUpdate, returning
 * either failure as an OpenQueryUpdateError instead of stopping. Building measures the encoding
 * first and compresses only when compression is requested and the encoding exceeds the threshold.
 */
#include "client_api_messages/query_update.hpp"

#include "support/panic.hpp"

namespace client_api_messages {

std::string to_string(const OpenQueryUpdateError& e) {
  if (const auto* d = std::get_if<DecompressError>(&e)) return d->message;
  return tavr::to_string(std::get<tavr::DecodeError>(e));
}

std::string debug(const OpenQueryUpdateError& e) {
  if (const auto* d = std::get_if<DecompressError>(&e)) return debug(*d);
  return tavr::debug(std::get<tavr::DecodeError>(e));
}

std::expected<QueryUpdate, OpenQueryUpdateError> CompressableQueryUpdate::maybe_decompress() && {
  // Rvalue-qualified, so the uncompressed update is moved out rather than copied.
  if (index() == UNCOMPRESSED) return std::move(std::get<UNCOMPRESSED>(*this));
  const support::Bytes& compressed = index() == BROTLI ? std::get<BROTLI>(*this) : std::get<GZIP>(*this);
  // Uses the default MAX_DECOMPRESSED_SIZE limit.
  auto bytes = index() == BROTLI ? brotli_decompress(compressed) : gzip_decompress(compressed);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto update = tavr::btavn::from_bytes<QueryUpdate>(*bytes);
  if (!update) return std::unexpected(std::move(update.error()));
  return std::move(*update);
}

CompressableQueryUpdate into_query_update(QueryUpdate update, Compression compression) {
  const auto len = tavr::btavn::to_len(update);
  if (!len) support::panic("query update too large to encode: " + len.error().custom);
  // An encoding of exactly 1024 bytes stays uncompressed; one of 1025 bytes is compressed.
  if (compression == Compression::None || *len <= COMPRESSION_THRESHOLD) {
    return CompressableQueryUpdate(std::in_place_index<CompressableQueryUpdate::UNCOMPRESSED>,
                                   std::move(update));
  }
  std::vector<std::uint8_t> encoded;
  // Reserving the measured length lets serialization fill the buffer without growing it.
  encoded.reserve(*len);
  (void)tavr::btavn::serialize_into_btavn(update, encoded);  // measured above, so it fits
  std::vector<std::uint8_t> compressed;
  if (compression == Compression::Brotli) {
    brotli_compress(encoded, compressed);
    return CompressableQueryUpdate(std::in_place_index<CompressableQueryUpdate::BROTLI>,
                                   support::Bytes(std::move(compressed)));
  }
  // Any setting other than None and Brotli ends up here as gzip.
  gzip_compress(encoded, compressed);
  return CompressableQueryUpdate(std::in_place_index<CompressableQueryUpdate::GZIP>,
                                 support::Bytes(std::move(compressed)));
}

}  // namespace client_api_messages
