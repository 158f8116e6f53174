#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "client_api_messages/client_message.hpp"
#include "client_api_messages/compression.hpp"
#include "client_api_messages/server_message.hpp"
#include "lib/connection_id.hpp"
#include "sdk/channel.hpp"
#include "sdk/runtime.hpp"
#include "sdk/websocket_error.hpp"
#include "support/bytes.hpp"

namespace sdk::websocket {

inline constexpr std::string_view SUBPROTOCOL = "v1.btavn.quillmeredb";
// Production keeps the connection alive at this period; tests pass a shorter one.
inline constexpr std::chrono::milliseconds KEEP_ALIVE_PERIOD = std::chrono::seconds(30);

// What the client asks of the server's messages.
struct WsParams {
  client_api_messages::Compression compression = client_api_messages::Compression::Brotli;
  bool light = false;
};

// The opening handshake: where it goes and the headers the WebSocket client adds to its own.
struct Request {
  boost::urls::url uri;  // ws or wss, the server's authority, the subscribe path and query
  std::vector<std::pair<std::string, std::string>> headers;
};

std::expected<Request, WsError> make_request(const boost::urls::url_view_base& uri, std::string_view db_name,
                                             const std::optional<std::string>& token,
                                             const lib::ConnectionId& connection_id, WsParams params);

// One received binary frame: its compression byte, then one ServerMessage. Row lists and arguments of the
// result are slices of `frame` (or of its decompressed form), not copies.
std::expected<client_api_messages::ServerMessage, WsError> parse_response(const support::Bytes& frame);

// The binary frame that carries `message`.
std::vector<std::uint8_t> encode_message(const client_api_messages::ClientMessage& message);

// A warning "<context>: <error debug form>" for a failure; nothing for a success.
template <class E>
void maybe_log_error(std::string_view context, const std::expected<void, E>& result) {
  if (!result) log_error(context, debug(result.error()));
}
void log_error(std::string_view context, std::string_view error_debug);

struct WsConnectionState;

// An open WebSocket, handshake done, not yet read from.
class WsConnection {
 public:
  // Resolves, connects (TLS for wss, verified against the platform's trusted roots and the host name),
  // and runs the opening handshake, which must name our subprotocol.
  static boost::asio::awaitable<std::expected<WsConnection, WsError>> connect(
      boost::urls::url uri, std::string db_name, std::optional<std::string> token,
      lib::ConnectionId connection_id, WsParams params);

  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  const std::string& db_name() const noexcept;
  const lib::ConnectionId& connection_id() const noexcept;

 private:
  friend struct MessageLoopStarter;
  explicit WsConnection(std::unique_ptr<WsConnectionState> state) noexcept;
  std::unique_ptr<WsConnectionState> state_;
};

// The running message loop, for those who want to know when it has ended.
struct MessageLoop {
  std::shared_future<void> ended;
  Receiver<client_api_messages::ServerMessage> incoming;
  Sender<client_api_messages::ClientMessage> outgoing;
};

// Moves the connection into a loop task on `runtime` that decodes every frame onto `incoming`, writes what
// arrives on `outgoing` in order, pings after a silent period and gives up after two. Closing `outgoing`
// (every sender gone) sends a close frame; `incoming` ends once the connection is over.
MessageLoop spawn_message_loop(WsConnection connection, const RuntimeHandle& runtime,
                               std::chrono::milliseconds keep_alive_period = KEEP_ALIVE_PERIOD);

}  // namespace sdk::websocket
