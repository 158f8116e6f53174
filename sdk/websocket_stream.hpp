#pragma once

// The socket types behind WsConnection; only the transport's own sources include this.

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "lib/connection_id.hpp"
#include "sdk/websocket.hpp"

namespace sdk::websocket {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

struct WsConnectionState {
  std::string db_name;
  lib::ConnectionId connection_id;
  std::shared_ptr<boost::asio::ssl::context> tls;  // outlives the stream that uses it
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
};

}  // namespace sdk::websocket
