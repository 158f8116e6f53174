/*
 * Binds the listener and runs it, with every session, on one I/O thread of its own. start opens,
 * binds and listens synchronously so any failure comes back as text, then spawns the accept loop
 * and starts the thread. From then on State belongs to that thread, so client_count and stop reach
 * it by posting work onto io. stop closes the acceptor, asks each live session to close, and joins
 * the thread once io runs out of work or the close deadline stops it.
 */
#include "server/server.hpp"

#include <future>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/server_state.hpp"

namespace chat_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

net::awaitable<void> accept_loop(Server::State& state) {
  for (;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(net::as_tuple(net::use_awaitable));
    // stop closes the acceptor, which completes the pending accept with an error; checking
    // stopping first ends the loop quietly instead of logging and retrying.
    if (state.stopping) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      spdlog::warn("accept failed: {}", ec.message());
      net::steady_timer pause(state.io, std::chrono::milliseconds(100));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    start_session(state, std::move(socket));
  }
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::start(ServerOptions options) {
  auto state = std::make_unique<State>(std::move(options));
  boost::system::error_code ec;
  const auto address = net::ip::make_address(state->options.address, ec);
  if (ec) return std::unexpected("invalid listen address " + state->options.address + ": " + ec.message());
  const tcp::endpoint endpoint(address, state->options.port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected("cannot listen on " + state->options.address + ":" +
                           std::to_string(state->options.port) + ": " + ec.message());
  }
  net::co_spawn(state->io, accept_loop(*state), net::detached);
  // The thread captures the raw pointer because the unique_ptr itself is moved into the Server;
  // the State it points to stays where it is.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  stop();
}

std::uint16_t Server::port() const noexcept {
  return state_->acceptor.local_endpoint().port();
}

std::size_t Server::client_count() const {
  std::promise<std::size_t> count;
  // Capturing by reference holds because get() blocks this caller until the posted lambda has set
  // the value.
  net::post(state_->io, [&] { count.set_value(state_->hub.client_count()); });
  return count.get_future().get();
}

void Server::stop() {
  // Once the thread is joined, later calls, including the destructor's, return at once.
  if (!state_->thread.joinable()) return;
  net::post(state_->io, [state = state_.get()] {
    if (state->stopping) return;
    state->stopping = true;
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    for (auto& [id, session] : state->sessions) {
      if (auto live = session.lock()) live->shut_down();
    }
    // With no connection open and the acceptor closed, io has nothing left to do, so run() returns
    // and the join below ends.
    if (state->open_connections == 0) return;
    // Sessions end once their close handshakes finish; connections stuck before the upgrade, or clients that
    // never answer, are cut off at the deadline.
    state->stop_deadline = std::make_unique<net::steady_timer>(state->io, state->options.close_timeout);
    state->stop_deadline->async_wait([state](boost::system::error_code ec) {
      // A cancel from the last OpenConnection arrives as an error and does nothing; expiring means
      // connections remain, and stopping io ends the thread with them still open.
      if (!ec) state->io.stop();
    });
  });
  state_->thread.join();
}

}  // namespace chat_server
