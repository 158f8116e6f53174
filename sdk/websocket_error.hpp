#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "client_api_messages/compression.hpp"
#include "support/display.hpp"
#include "tavr/decode_error.hpp"

namespace sdk::websocket {

// Why the connect request could not be built from the URI.
struct UriError {
  struct UnknownUriScheme {
    std::string scheme;
  };
  struct UnexpectedQuery {
    std::string query;
  };
  // The URI parser's error text.
  struct InvalidUri {
    std::shared_ptr<const std::string> error;
  };
  // The URI assembler's error text.
  struct InvalidUriParts {
    std::shared_ptr<const std::string> error;
  };

  std::variant<UnknownUriScheme, UnexpectedQuery, InvalidUri, InvalidUriParts> kind;
};

std::string to_string(const UriError& e);
std::string debug(const UriError& e);

// The transport's failures: of connecting (UriError, Connection, InvalidToken) and of reading a frame.
struct WsError {
  struct Connection {
    std::string uri;
    // The WebSocket, TLS or network layer's error text.
    std::shared_ptr<const std::string> source;
  };
  struct EmptyMessage {};
  struct DeserializeMessage {
    tavr::DecodeError source;
  };
  struct Decompress {
    const char* scheme;  // "brotli" or "gzip"
    std::shared_ptr<const client_api_messages::DecompressError> source;
  };
  struct UnknownCompressionScheme {
    std::uint8_t scheme;
  };
  // The token holds a character that an HTTP header value cannot carry, so it cannot be sent.
  struct InvalidToken {};

  std::variant<UriError, Connection, EmptyMessage, DeserializeMessage, Decompress, UnknownCompressionScheme,
               InvalidToken>
      kind;
};

std::string to_string(const WsError& e);
std::string debug(const WsError& e);

}  // namespace sdk::websocket

template <>
struct fmt::formatter<sdk::websocket::UriError> : support::DisplayFormatter<sdk::websocket::UriError> {};
template <>
struct fmt::formatter<sdk::websocket::WsError> : support::DisplayFormatter<sdk::websocket::WsError> {};
