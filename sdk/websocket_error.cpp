/*
 * Turns the URI and WebSocket error variants into text in two forms: to_string gives a readable
 * sentence for users, while debug gives a struct-like form with string fields quoted. Each
 * function visits the error's `kind` variant with a set of lambdas, one for each alternative. The
 * WsError functions pass their UriError alternative on to the UriError functions, so the URI cases
 * are described in one place only.
 */
#include "sdk/websocket_error.hpp"

#include "support/quoted.hpp"

namespace sdk::websocket {

namespace {
// Merges the given lambdas into one visitor whose overloaded call operators let std::visit pick
// the lambda matching the active alternative; C++20 deduces Fs from the braced lambdas without a
// deduction guide.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
}  // namespace

std::string to_string(const UriError& e) {
  return std::visit(Overloaded{
                        [](const UriError::UnknownUriScheme& x) {
                          // For example, scheme "ftp" yields "Unknown URI scheme ftp, expected
                          // http, https, ws or wss".
                          return fmt::format("Unknown URI scheme {}, expected http, https, ws or wss",
                                             x.scheme);
                        },
                        [](const UriError::UnexpectedQuery& x) {
                          // The query is shown unquoted here; debug quotes it.
                          return fmt::format("Expected a URI without a query part, but found {}", x.query);
                        },
                        [](const UriError::InvalidUri& x) { return *x.error; },
                        [](const UriError::InvalidUriParts& x) { return *x.error; },
                    },
                    e.kind);
}

std::string debug(const UriError& e) {
  return std::visit(
      Overloaded{
          [](const UriError::UnknownUriScheme& x) {
            // Doubled braces are fmt's escape for literal braces, giving e.g. UnknownUriScheme {
            // scheme: "ftp" }.
            return fmt::format("UnknownUriScheme {{ scheme: {} }}", support::quoted(x.scheme));
          },
          [](const UriError::UnexpectedQuery& x) {
            return fmt::format("UnexpectedQuery {{ query: {} }}", support::quoted(x.query));
          },
          [](const UriError::InvalidUri& x) { return "InvalidUri(" + support::quoted(*x.error) + ")"; },
          [](const UriError::InvalidUriParts& x) {
            return "InvalidUriParts(" + support::quoted(*x.error) + ")";
          },
      },
      e.kind);
}

std::string to_string(const WsError& e) {
  return std::visit(Overloaded{
                        [](const UriError& x) { return to_string(x); },
                        [](const WsError::Connection& x) {
                          // x.uri is the URI text stored by connection_error; the source string is
                          // shared, so it is dereferenced.
                          return fmt::format("Error in WebSocket connection with {}: {}", x.uri, *x.source);
                        },
                        [](const WsError::EmptyMessage&) {
                          return std::string(
                              "Received empty raw message, but valid messages always start with a one-byte "
                              "compression flag");
                        },
                        [](const WsError::DeserializeMessage& x) {
                          // The source is passed to fmt as it is, unlike the shared-string sources
                          // of the other alternatives.
                          return fmt::format("Failed to deserialize WebSocket message: {}", x.source);
                        },
                        [](const WsError::Decompress& x) {
                          return fmt::format("Failed to decompress WebSocket message with {}: {}", x.scheme,
                                             *x.source);
                        },
                        [](const WsError::UnknownCompressionScheme& x) {
                          // The "#x" spec prints hexadecimal with a 0x prefix, e.g. a scheme byte
                          // of 7 prints as 0x7, while debug prints the same value in decimal.
                          return fmt::format("Unrecognized compression scheme: {:#x}", x.scheme);
                        },
                        [](const WsError::InvalidToken&) {
                          return std::string(
                              "The token cannot be sent: it holds a character not allowed in an HTTP header");
                        },
                    },
                    e.kind);
}

std::string debug(const WsError& e) {
  return std::visit(
      Overloaded{
          [](const UriError& x) { return "UriError(" + debug(x) + ")"; },
          [](const WsError::Connection& x) {
            // Only the source is quoted; the URI is printed bare.
            return fmt::format("Connection {{ uri: {}, source: {} }}", x.uri, support::quoted(*x.source));
          },
          [](const WsError::EmptyMessage&) { return std::string("EmptyMessage"); },
          [](const WsError::DeserializeMessage& x) {
            return fmt::format("DeserializeMessage {{ source: {} }}", tavr::debug(x.source));
          },
          [](const WsError::Decompress& x) {
            // The scheme is quoted, and the decompression cause uses the message library's debug
            // form rather than its plain text.
            return fmt::format("Decompress {{ scheme: {}, source: {} }}", support::quoted(x.scheme),
                               client_api_messages::debug(*x.source));
          },
          [](const WsError::UnknownCompressionScheme& x) {
            return fmt::format("UnknownCompressionScheme {{ scheme: {} }}", x.scheme);
          },
          [](const WsError::InvalidToken&) { return std::string("InvalidToken"); },
      },
      e.kind);
}

}  // namespace sdk::websocket
