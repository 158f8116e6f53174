// The parts of the transport that need no socket: the connect request and the frame formats.

#include <spdlog/common.h>
#include <boost/url/parse.hpp>

#include "sdk/logging.hpp"
#include "sdk/websocket.hpp"
#include "support/panic.hpp"
#include "tavr/btavn.hpp"

namespace sdk::websocket {

namespace cam = client_api_messages;

namespace {

// An HTTP header value may hold horizontal tabs but no other control character.
bool is_header_value(std::string_view text) {
  // Bytes are read as unsigned, so UTF-8 bytes of 0x80 and above pass; "\x01" and DEL are
  // rejected, a tab is accepted.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

WsError uri_error(UriError e) {
  return WsError{std::move(e)};
}

}  // namespace

std::expected<Request, WsError> make_request(const boost::urls::url_view_base& uri, std::string_view db_name,
                                             const std::optional<std::string>& token,
                                             const lib::ConnectionId& connection_id, WsParams params) {
  // A missing scheme, "http" or "ws" gives "ws"; "https" or "wss" gives "wss"; any other scheme is
  // refused.
  const std::string_view scheme = uri.has_scheme() ? std::string_view(uri.scheme()) : std::string_view();
  std::string_view ws_scheme;
  if (scheme.empty() || scheme == "http" || scheme == "ws") {
    ws_scheme = "ws";
  } else if (scheme == "https" || scheme == "wss") {
    ws_scheme = "wss";
  } else {
    return std::unexpected(uri_error({UriError::UnknownUriScheme{std::string(scheme)}}));
  }
  if (uri.has_query()) {
    return std::unexpected(uri_error({UriError::UnexpectedQuery{std::string(uri.encoded_query())}}));
  }

  // The base path always ends in a slash before the route is appended: "" becomes
  // "/v1/database/<db>/subscribe?...", and "/base" becomes "/base/v1/...".
  std::string target(uri.encoded_path());
  if (target.empty()) target = "/";
  if (target.back() != '/') target += '/';
  target += "v1/database/";
  // db_name goes in unescaped, so a name with characters the path cannot hold fails the
  // origin-form check below as InvalidUri.
  target += db_name;
  target += "/subscribe?connection_id=";
  target += connection_id.to_hex().view();
  target += "&compression=";
  target += cam::compression_name(params.compression);
  if (params.light) target += "&light=true";

  if (auto parsed = boost::urls::parse_origin_form(target); !parsed) {
    return std::unexpected(
        uri_error({UriError::InvalidUri{std::make_shared<const std::string>(parsed.error().message())}}));
  }
  // The caller's authority is reused as encoded; only the scheme and the target are replaced.
  std::string assembled = std::string(ws_scheme) + "://" + std::string(uri.encoded_authority()) + target;
  auto rebuilt = boost::urls::parse_uri(assembled);
  if (!rebuilt) {
    return std::unexpected(uri_error(
        {UriError::InvalidUriParts{std::make_shared<const std::string>(rebuilt.error().message())}}));
  }

  Request request{boost::urls::url(*rebuilt), {{"Sec-WebSocket-Protocol", std::string(SUBPROTOCOL)}}};
  if (token) {
    // A token that cannot be a header value rejects the whole request rather than being sent
    // without authorization.
    if (!is_header_value(*token)) return std::unexpected(WsError{WsError::InvalidToken{}});
    request.headers.emplace_back("authorization", "Bearer " + *token);
  }
  return request;
}

// The first byte tags the compression of the rest: none, brotli or gzip. An empty frame has no
// tag, so it is its own error. A frame of just the "none" tag hands an empty body to the decoder.
std::expected<cam::ServerMessage, WsError> parse_response(const support::Bytes& frame) {
  if (frame.empty()) return std::unexpected(WsError{WsError::EmptyMessage{}});
  support::Bytes body = frame.slice(1, frame.size() - 1);
  switch (frame[0]) {
    case cam::SERVER_MSG_COMPRESSION_TAG_NONE:
      break;
    case cam::SERVER_MSG_COMPRESSION_TAG_BROTLI:
    case cam::SERVER_MSG_COMPRESSION_TAG_GZIP: {
      const bool brotli = frame[0] == cam::SERVER_MSG_COMPRESSION_TAG_BROTLI;
      auto inflated = brotli ? cam::brotli_decompress(body.span()) : cam::gzip_decompress(body.span());
      if (!inflated) {
        return std::unexpected(WsError{
            WsError::Decompress{brotli ? "brotli" : "gzip",
                                std::make_shared<const cam::DecompressError>(std::move(inflated.error()))}});
      }
      body = support::Bytes(std::move(*inflated));
      break;
    }
    default:
      // Keeps the unknown tag byte so the error can report it.
      return std::unexpected(WsError{WsError::UnknownCompressionScheme{frame[0]}});
  }
  auto message = tavr::btavn::from_shared_bytes<cam::ServerMessage>(body);
  if (!message) return std::unexpected(WsError{WsError::DeserializeMessage{std::move(message.error())}});
  return std::move(*message);
}

// Encoding a client message is not expected to fail, so a failure panics instead of being
// returned.
std::vector<std::uint8_t> encode_message(const cam::ClientMessage& message) {
  auto bytes = tavr::btavn::to_vec(message);
  if (!bytes) support::panic("a client message cannot be encoded: " + to_string(bytes.error()));
  return std::move(*bytes);
}

void log_error(std::string_view context, std::string_view error_debug) {
  logging::log(logging::WEBSOCKET, spdlog::level::warn, "{}: {}", context, error_debug);
}

}  // namespace sdk::websocket
