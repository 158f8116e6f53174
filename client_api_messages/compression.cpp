/*
 * Wraps Brotli and zlib to open and produce compressed payloads. Both decompressors hand the
 * library the whole input at once and grow the output in 64 KiB steps. They return a
 * DecompressError when the stream is corrupt, ends early, or its output passes the given limit.
 * Both compressors append to a caller-owned vector, sizing it from the library's worst-case bound
 * and trimming it to the bytes written, and call support::panic on any failure.
 */
#include "client_api_messages/compression.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <fmt/format.h>

#include "support/panic.hpp"
#include "support/quoted.hpp"

namespace client_api_messages {

namespace {
// Output grows by this much per decoder call.
constexpr std::size_t kChunk = 64 * 1024;

DecompressError too_large(std::string_view what, std::size_t limit) {
  return {fmt::format("{} payload decompresses to more than {} bytes", what, limit)};
}
}  // namespace

std::string_view compression_name(Compression c) noexcept {
  switch (c) {
    case Compression::None:
      return "None";
    case Compression::Brotli:
      return "Brotli";
    case Compression::Gzip:
      return "Gzip";
  }
  // Reached only for a value outside the three enumerators.
  return "None";
}

std::string debug(const DecompressError& e) {
  return "DecompressError(" + support::quoted(e.message) + ")";
}

std::expected<std::vector<std::uint8_t>, DecompressError> brotli_decompress(
    std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(DecompressError{"cannot create a Brotli decoder"});
  std::vector<std::uint8_t> out;
  std::size_t available_in = bytes.size();
  const std::uint8_t* next_in = bytes.data();
  for (;;) {
    const std::size_t used = out.size();
    // Checked before each new chunk, so with the default 64 MiB limit the buffer grows to at most
    // one 64 KiB chunk beyond it.
    if (used > limit) return std::unexpected(too_large("Brotli", limit));
    out.resize(used + kChunk);
    std::size_t available_out = kChunk;
    std::uint8_t* next_out = out.data() + used;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    out.resize(used + (kChunk - available_out));
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The final chunk can still cross the limit, since the loop check only runs before a chunk
        // is added.
        if (out.size() > limit) return std::unexpected(too_large("Brotli", limit));
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input was handed over at once, so asking for more means the stream is truncated.
        return std::unexpected(DecompressError{"Brotli stream ends early"});
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(DecompressError{fmt::format(
            "invalid Brotli stream: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())))});
    }
  }
}

std::expected<std::vector<std::uint8_t>, DecompressError> gzip_decompress(std::span<const std::uint8_t> bytes,
                                                                          std::size_t limit) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than a zlib
  // one.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(DecompressError{"cannot create a gzip decoder"});
  }
  // Made only after init succeeds, so inflateEnd runs on every later return and never on an
  // uninitialized stream.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  // zlib counts in uInt; a frame is far below 4 GiB, but never let the count wrap.
  if (bytes.size() > UINT32_MAX) return std::unexpected(DecompressError{"gzip payload too large"});
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::vector<std::uint8_t> out;
  for (;;) {
    const std::size_t used = out.size();
    if (used > limit) return std::unexpected(too_large("gzip", limit));
    out.resize(used + kChunk);
    stream.next_out = out.data() + used;
    stream.avail_out = static_cast<uInt>(kChunk);
    const int result = inflate(&stream, Z_NO_FLUSH);
    out.resize(used + (kChunk - stream.avail_out));
    if (result == Z_STREAM_END) {
      if (out.size() > limit) return std::unexpected(too_large("gzip", limit));
      return out;
    }
    // No input left but room for output means the stream stopped before its end; a Z_BUF_ERROR
    // with a full chunk just loops for more room.
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && stream.avail_out != 0) {
      return std::unexpected(DecompressError{"gzip stream ends early"});
    }
    if (result != Z_OK && result != Z_BUF_ERROR) {
      return std::unexpected(
          DecompressError{fmt::format("invalid gzip stream: {}", stream.msg ? stream.msg : zError(result))});
    }
  }
}

void brotli_compress(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  // A zero bound is taken as failure before any bytes are appended.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) support::panic("Failed to Brotli compress `SubscriptionUpdateMessage`");
  out.resize(start + size);
  // `size` goes in as the space reserved and comes back as the bytes written, which the resize
  // below keeps.
  if (!BrotliEncoderCompress(1, 22, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size,
                             out.data() + start)) {
    support::panic("Failed to Brotli compress `SubscriptionUpdateMessage`");
  }
  out.resize(start + size);
}

void gzip_compress(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    support::panic("Failed to gzip compress `bytes`");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
  if (bytes.size() > UINT32_MAX) support::panic("Failed to gzip compress `bytes`");
  const std::size_t start = out.size();
  // Reserves deflateBound's worst case, so a single Z_FINISH call must finish the stream; any
  // other result is treated as failure.
  out.resize(start + deflateBound(&stream, static_cast<uLong>(bytes.size())));
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data() + start;
  stream.avail_out = static_cast<uInt>(out.size() - start);
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) support::panic("Failed to gzip compress `bytes`");
  // total_out counts every byte written since init, which here is exactly the bytes after `start`.
  out.resize(start + stream.total_out);
}

}  // namespace client_api_messages
