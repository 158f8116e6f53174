#pragma once

// What the listener and the sessions share. Everything here is touched only on the I/O thread.

#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/hub.hpp"
#include "server/identities.hpp"
#include "server/server.hpp"

namespace chat_server {

// A running connection, as the server sees it for shutdown.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual void shut_down() = 0;  // close frame "going away", then end
};

struct Server::State {
  explicit State(ServerOptions o) : options(std::move(o)), acceptor(io) {}

  ServerOptions options;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  std::thread thread;
  Hub hub;
  IdentityStore identities;
  std::map<std::uint64_t, std::weak_ptr<SessionHandle>> sessions;
  std::uint64_t next_session = 1;
  std::size_t open_connections = 0;  // accepted sockets not yet ended, upgraded or not
  bool stopping = false;
  // Bounds a shutdown: connections still open when it fires are dropped.
  std::unique_ptr<boost::asio::steady_timer> stop_deadline;
};

// Serves one accepted socket: TLS (when configured), the upgrade, then the WebSocket until it ends.
void start_session(Server::State& state, boost::asio::ip::tcp::socket socket);

}  // namespace chat_server
