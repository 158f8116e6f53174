// Opening the WebSocket: DNS, TCP, TLS and the opening handshake.

#include <openssl/ssl.h>

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "sdk/websocket_stream.hpp"

namespace sdk::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Awaiting with this token yields a tuple whose first element is the error code instead of
// throwing, so each failure below becomes a WsError value.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);
// One deadline of this length bounds the TCP connect plus, for wss, the TLS handshake; a second
// deadline of the same length bounds the WebSocket handshake.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
// 64 << 20 is 67,108,864 bytes; handshake() passes it to read_message_max, so the stream rejects
// any larger incoming message.
constexpr std::size_t MESSAGE_LIMIT = std::size_t{64} << 20;

// Every connection failure carries the URI it was aimed at (its full text buffer) and the message
// in a shared string.
WsError connection_error(const boost::urls::url& uri, std::string text) {
  return WsError{
      WsError::Connection{std::string(uri.buffer()), std::make_shared<const std::string>(std::move(text))}};
}

// Renders a code as "<message> (<category name>:<numeric value>)", so the category disambiguates
// numbers that differ between categories.
std::string describe(const boost::system::error_code& ec) {
  return ec.message() + " (" + ec.category().name() + ":" + std::to_string(ec.value()) + ")";
}

// The opening handshake over an open (and, for wss, secured) stream. The stream is made by the caller and
// passed by reference: g++ 12 mishandles coroutine parameters of such types taken by value.
template <class Ws>
net::awaitable<std::optional<WsError>> handshake(Ws& socket, const Request& request) {
  // Clears the TCP deadline left by connect(), so only the WebSocket handshake timeout set next
  // governs this step.
  beast::get_lowest_layer(socket).expires_never();
  socket.set_option(ws::stream_base::timeout{HANDSHAKE_TIMEOUT, ws::stream_base::none(), false});
  // The decorator copies the extra headers and adds them to the upgrade request when the handshake
  // builds it.
  socket.set_option(ws::stream_base::decorator([headers = request.headers](ws::request_type& req) {
    for (const auto& [name, value] : headers)
      req.set(name, value);
  }));
  socket.read_message_max(MESSAGE_LIMIT);
  // All frames this stream writes are binary.
  socket.binary(true);

  ws::response_type response;
  const auto& uri = request.uri;
  std::string target(uri.encoded_target());
  auto [ec] = co_await socket.async_handshake(response, uri.encoded_host_and_port(), target, nothrow);
  // A declined upgrade still has a parsed HTTP response, so its status is appended, as in "...:
  // HTTP 401 Unauthorized".
  if (ec == ws::error::upgrade_declined) {
    co_return connection_error(uri, describe(ec) + ": HTTP " + std::to_string(response.result_int()) + " " +
                                        std::string(response.reason()));
  }
  if (ec) co_return connection_error(uri, describe(ec));
  auto protocol = response.find(beast::http::field::sec_websocket_protocol);
  // The server must echo the exact subprotocol; a missing Sec-WebSocket-Protocol header fails the
  // same way as a different value.
  if (protocol == response.end() || protocol->value() != SUBPROTOCOL) {
    co_return connection_error(uri, "the server did not accept the subprotocol " + std::string(SUBPROTOCOL));
  }
  co_return std::nullopt;
}

}  // namespace

WsConnection::WsConnection(std::unique_ptr<WsConnectionState> state) noexcept : state_(std::move(state)) {}
// Defined here, where WsConnectionState is complete, because destroying or move-assigning the
// unique_ptr needs the full type.
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

const std::string& WsConnection::db_name() const noexcept {
  return state_->db_name;
}
const lib::ConnectionId& WsConnection::connection_id() const noexcept {
  return state_->connection_id;
}

net::awaitable<std::expected<WsConnection, WsError>> WsConnection::connect(boost::urls::url uri,
                                                                           std::string db_name,
                                                                           std::optional<std::string> token,
                                                                           lib::ConnectionId connection_id,
                                                                           WsParams params) {
  // The host, port and handshake target all come from the built request, not from the caller's
  // uri.
  auto request = make_request(uri, db_name, token, connection_id, params);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const boost::urls::url& target = request->uri;
  // Only the wss scheme gets TLS; the port falls back to 443 for wss and 80 otherwise.
  const bool tls = target.scheme() == "wss";
  const std::string host = target.host_address();
  const std::string port = target.has_port() ? std::string(target.port()) : (tls ? "443" : "80");

  // Everything of this connection runs on one strand, so its loop never handles two events at once.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  // The resolver runs on the strand created above.
  tcp::resolver resolver(strand);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, port, nothrow);
  if (resolve_ec)
    co_return std::unexpected(connection_error(target, "resolving " + host + ": " + describe(resolve_ec)));

  beast::tcp_stream stream(strand);
  // The deadline stays on the stream, so it covers the TLS handshake too until handshake() clears
  // it.
  stream.expires_after(HANDSHAKE_TIMEOUT);
  auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, nothrow);
  if (connect_ec) co_return std::unexpected(connection_error(target, describe(connect_ec)));
  // Small frames must not wait for delayed acknowledgements.
  stream.socket().set_option(tcp::no_delay(true));

  // The state is only moved into a WsConnection once every step has succeeded; any earlier failure
  // discards it along with the stream.
  auto state = std::make_unique<WsConnectionState>();
  state->db_name = std::move(db_name);
  state->connection_id = connection_id;
  if (!tls) {
    auto socket = std::make_unique<PlainWs>(std::move(stream));
    if (auto failed = co_await handshake(*socket, *request)) co_return std::unexpected(std::move(*failed));
    state->ws = std::move(socket);
    co_return WsConnection(std::move(state));
  }

  // The TLS context lives in the state next to the socket built from it, so the two stay together
  // for the connection's lifetime.
  state->tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  boost::system::error_code tls_ec;
  state->tls->set_default_verify_paths(tls_ec);
  if (tls_ec)
    co_return std::unexpected(
        connection_error(target, "loading the trusted certificates: " + describe(tls_ec)));
  // Combined with the host name check installed below, the peer's certificate must chain to the
  // default trusted roots and match `host`.
  state->tls->set_verify_mode(net::ssl::verify_peer);
  auto socket = std::make_unique<TlsWs>(std::move(stream), *state->tls);
  auto& secured = socket->next_layer();
  secured.set_verify_callback(net::ssl::host_name_verification(host));
  boost::system::error_code not_ip;
  // make_address fails exactly when `host` is not an IP literal, so `not_ip` set means a name to
  // send as SNI.
  net::ip::make_address(host, not_ip);
  // Server names are host names only; an address is checked against the certificate but not sent.
  if (not_ip && !SSL_set_tlsext_host_name(secured.native_handle(), host.c_str())) {
    co_return std::unexpected(connection_error(target, "the host name cannot be sent as a TLS server name"));
  }
  // The TLS handshake must finish before handshake() runs the WebSocket upgrade over the secured
  // stream.
  auto [tls_handshake_ec] = co_await secured.async_handshake(net::ssl::stream_base::client, nothrow);
  if (tls_handshake_ec) co_return std::unexpected(connection_error(target, describe(tls_handshake_ec)));
  if (auto failed = co_await handshake(*socket, *request)) co_return std::unexpected(std::move(*failed));
  state->ws = std::move(socket);
  co_return WsConnection(std::move(state));
}

}  // namespace sdk::websocket
