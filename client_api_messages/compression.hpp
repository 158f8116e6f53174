#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/display.hpp"
#include "tavr/describe.hpp"

namespace client_api_messages {

// What the client asks the server to compress its messages with.
enum class Compression : std::uint8_t { None, Brotli, Gzip };
TAVR_ENUM(Compression, None, Brotli, Gzip)

// "None", "Brotli", "Gzip": the form the connect request carries.
std::string_view compression_name(Compression c) noexcept;

// The first byte of every server frame.
inline constexpr std::uint8_t SERVER_MSG_COMPRESSION_TAG_NONE = 0;
inline constexpr std::uint8_t SERVER_MSG_COMPRESSION_TAG_BROTLI = 1;
inline constexpr std::uint8_t SERVER_MSG_COMPRESSION_TAG_GZIP = 2;

// The client's message limit. Decompression stops with an error once its output passes it, so a small
// payload cannot exhaust memory.
inline constexpr std::size_t MAX_DECOMPRESSED_SIZE = std::size_t{64} << 20;

// A decompressor's failure: a corrupt or truncated stream, or output beyond the limit.
struct DecompressError {
  std::string message;
  friend bool operator==(const DecompressError&, const DecompressError&) = default;
};
inline const std::string& to_string(const DecompressError& e) {
  return e.message;
}
std::string debug(const DecompressError& e);

std::expected<std::vector<std::uint8_t>, DecompressError> brotli_decompress(
    std::span<const std::uint8_t> bytes, std::size_t limit = MAX_DECOMPRESSED_SIZE);
std::expected<std::vector<std::uint8_t>, DecompressError> gzip_decompress(
    std::span<const std::uint8_t> bytes, std::size_t limit = MAX_DECOMPRESSED_SIZE);

// Append the compressed form of `bytes` to `out`. Brotli at quality 1 with a 2^22-byte window; gzip at
// level 1.
void brotli_compress(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
void gzip_compress(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

}  // namespace client_api_messages

template <>
struct fmt::formatter<client_api_messages::DecompressError>
    : support::DisplayFormatter<client_api_messages::DecompressError> {};
