/*
 * Serves each accepted socket from TCP to the end of its WebSocket. serve counts the connection,
 * runs the TLS handshake when configured and hands the stream to serve_upgrade, which reads one
 * HTTP request, checks it, resolves or issues an identity, then either refuses or builds a
 * Session. A Session accepts the upgrade, registers with the Hub and the session map, reads until
 * the stream fails, and sends through a queue drained one write at a time. Its closing_, ended_
 * and writing_ flags and two timers coordinate closing, dropping and keep-alive.
 */
#include <chrono>
#include <deque>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/server_state.hpp"
#include "server/upgrade.hpp"

namespace chat_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Completion token that returns errors as a tuple instead of throwing, so every failure here is
// handled by value.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

std::string who(const ClientInfo& info) {
  return std::string(info.identity.to_abbreviated_hex().view()) + "/" +
         std::string(info.connection_id.to_abbreviated_hex().view());
}

// Counts an accepted socket until its coroutine ends, and ends a pending shutdown with the last one.
class OpenConnection {
 public:
  explicit OpenConnection(Server::State& state) : state_(state) { ++state_.open_connections; }
  // Runs on the I/O thread like everything in State; cancelling the deadline when the last
  // connection ends lets stop finish before close_timeout.
  ~OpenConnection() {
    if (--state_.open_connections == 0 && state_.stopping && state_.stop_deadline)
      state_.stop_deadline->cancel();
  }

 private:
  Server::State& state_;
};

// One upgraded connection. Reading runs as a coroutine; writes go out one at a time from a queue, because a
// WebSocket stream allows only one write (frame, ping or close) in flight.
template <class Stream>
class Session final : public ClientLink,
                      public SessionHandle,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::State& state, Stream stream)
      : state_(state),
        ws_(std::move(stream)),
        keepalive_(ws_.get_executor()),
        close_deadline_(ws_.get_executor()) {}

  // Runs for the whole life of the upgraded connection; self keeps the Session alive while it
  // waits, since the session map holds only a weak pointer.
  net::awaitable<void> run(http::request<http::string_body> request, ClientInfo info, std::string token) {
    auto self = this->shared_from_this();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();  // our own keep-alive below
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, SUBPROTOCOL);
      response.set(http::field::server, "chat_server");
    }));
    ws_.read_message_max(state_.options.max_message_bytes);
    ws_.binary(true);
    if (auto [ec] = co_await ws_.async_accept(request, nothrow); ec) {
      spdlog::debug("WebSocket handshake failed: {}", ec.message());
      co_return;
    }
    // Any ping, pong or close frame counts as activity; only a pong clears the outstanding ping.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      idle_ = false;
      if (kind == websocket::frame_type::pong) want_pong_ = false;
    });

    const std::uint64_t id = state_.next_session++;
    state_.sessions.emplace(id, self);
    info_ = info;
    key_ = state_.hub.connect(info, token, self);
    spdlog::info("client {} connected ({} open)", who(info_), state_.hub.client_count());
    // A stop posted while this handshake was in flight walked the session map without this entry,
    // so the session closes itself here.
    if (state_.stopping) shut_down();
    net::co_spawn(ws_.get_executor(), keep_alive(self), net::detached);

    // read_loop returns only when a read fails, which is also how a finished close handshake, a
    // drop or an expired deadline ends the session.
    co_await read_loop();

    // ended_ makes send, start_close and write_next do nothing from here on, and cancelling the
    // timers ends keep_alive and the close deadline without a drop.
    ended_ = true;
    keepalive_.cancel();
    close_deadline_.cancel();
    state_.sessions.erase(id);
    state_.hub.disconnect(key_);
    spdlog::info("client {} disconnected ({} open)", who(info_), state_.hub.client_count());
  }

  void send(support::Bytes frame) override {
    if (closing_ || ended_) return;
    // Only frame bytes count, not pings or close frames; with the 16 MiB default, a 1 MiB frame
    // arriving while 15.5 MiB wait closes the client instead of being queued.
    if (queued_bytes_ + frame.size() > state_.options.max_queued_bytes) {
      spdlog::warn("client {} does not read: {} bytes wait for it; closing", who(info_), queued_bytes_);
      start_close(websocket::close_code::policy_error, "outgoing queue full: the client does not read");
      return;
    }
    queued_bytes_ += frame.size();
    enqueue({Outgoing::Frame, std::move(frame), {}});
  }

  void shut_down() override { start_close(websocket::close_code::going_away, "server shutting down"); }

 private:
  struct Outgoing {
    enum Kind { Frame, Ping, Close } kind;
    support::Bytes frame;
    websocket::close_reason reason;
  };

  net::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, nothrow);
      if (ec) {
        if (ec == websocket::error::closed) {
          spdlog::debug("client {} closed the connection", who(info_));
        } else {
          spdlog::debug("reading from client {} failed: {}", who(info_), ec.message());
        }
        co_return;
      }
      idle_ = false;
      // While closing, frames are still read so the client's close answer can arrive, but they are
      // not handled.
      if (!closing_) handle_frame(buffer);
      buffer.consume(n);
    }
  }

  void handle_frame(const beast::flat_buffer& buffer) {
    if (!ws_.got_binary()) {
      spdlog::warn("client {} sent a text frame; closing", who(info_));
      start_close(websocket::close_code::policy_error, "text frames are not part of the protocol");
      return;
    }
    const auto data = buffer.cdata();
    auto message = tavr::btavn::from_bytes<cam::ClientMessage>(
        {static_cast<const std::uint8_t*>(data.data()), data.size()});
    // A message that fails to decode closes the connection with a policy error and never reaches
    // the Hub.
    if (!message) {
      spdlog::warn("client {} sent an undecodable message ({}); closing", who(info_), message.error());
      start_close(websocket::close_code::policy_error, "undecodable message");
      return;
    }
    state_.hub.handle(key_, std::move(*message));
  }

  // `owner` keeps the session alive while the coroutine waits.
  net::awaitable<void> keep_alive([[maybe_unused]] std::shared_ptr<Session> owner) {
    // Each period without any frame from the client either sends a ping or, if the last ping got
    // no pong, drops the connection.
    for (;;) {
      keepalive_.expires_after(state_.options.keepalive);
      auto [ec] = co_await keepalive_.async_wait(nothrow);
      if (ec || ended_) co_return;
      // exchange marks the next period idle and yields whether this one was; any frame read in
      // between sets it back to false.
      if (!std::exchange(idle_, true)) continue;
      // With the 30 s default, a client silent from the start is pinged at 30 s and dropped at 60
      // s unless a pong or other frame came.
      if (want_pong_) {
        spdlog::info("client {} stayed silent; dropping it", who(info_));
        drop();
        co_return;
      }
      want_pong_ = true;
      enqueue({Outgoing::Ping, {}, {}});
    }
  }

  void enqueue(Outgoing item) {
    queue_.push_back(std::move(item));
    write_next();
  }

  void write_next() {
    // Only one write is ever in flight; written calls back here for the next item, and after
    // ended_ queued items stay unsent.
    if (writing_ || queue_.empty() || ended_) return;
    writing_ = true;
    Outgoing& item = queue_.front();  // stays in place while written: the deque only grows at the back
    auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t = 0) {
      self->written(ec);
    };
    switch (item.kind) {
      case Outgoing::Frame:
        ws_.async_write(net::buffer(item.frame.data(), item.frame.size()), done);
        break;
      case Outgoing::Ping:
        ws_.async_ping({}, done);
        break;
      case Outgoing::Close:
        ws_.async_close(item.reason, done);
        break;
    }
  }

  void written(beast::error_code ec) {
    writing_ = false;
    // The finished item is always at the front, since start_close keeps the in-flight item when it
    // trims the queue.
    if (queue_.front().kind == Outgoing::Frame) queued_bytes_ -= queue_.front().frame.size();
    queue_.pop_front();
    // A failed write drops the connection, which fails the pending read and so ends the session.
    if (ec) {
      spdlog::debug("writing to client {} failed: {}", who(info_), ec.message());
      drop();
      return;
    }
    write_next();
  }

  // Nothing more is sent but the close frame; reading goes on until the client answers or the deadline
  // passes.
  void start_close(websocket::close_code code, const char* reason) {
    if (closing_ || ended_) return;
    closing_ = true;
    // Discards every queued item but the one being written, subtracting frame bytes so
    // queued_bytes_ stays the sum of queued frames; a pending ping goes too.
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      if (queue_.back().kind == Outgoing::Frame) queued_bytes_ -= queue_.back().frame.size();
      queue_.pop_back();
    }
    // If the client never answers the close, this deadline drops the connection; it is cancelled
    // when the session ends.
    close_deadline_.expires_after(state_.options.close_timeout);
    close_deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
    enqueue({Outgoing::Close, {}, websocket::close_reason(code, reason)});
  }

  // Ends the connection without a close handshake; the pending read then fails and ends the session.
  void drop() {
    closing_ = true;
    beast::error_code ignored;
    // Shutting down and closing the TCP layer makes the pending async_read fail, which returns
    // read_loop and runs the end of run.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  Server::State& state_;
  websocket::stream<Stream> ws_;
  net::steady_timer keepalive_;
  net::steady_timer close_deadline_;
  ClientInfo info_;
  Hub::ClientKey key_ = 0;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool idle_ = true;
  bool want_pong_ = false;
};

// Answers with a plain HTTP response carrying the refusal's status and reason; the socket closes
// when the calling coroutine ends and destroys the stream.
template <class Stream>
net::awaitable<void> refuse(Stream& stream, const http::request<http::string_body>& request,
                            const Refusal& refusal) {
  spdlog::info("refused {}: {} {}", std::string(request.target()), refusal.status, refusal.reason);
  http::response<http::string_body> response{static_cast<http::status>(refusal.status), request.version()};
  response.set(http::field::server, "chat_server");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.body() = refusal.reason + "\n";
  response.prepare_payload();
  // Bounds the write by the handshake timeout, so a client that does not read the refusal cannot
  // hold the connection open.
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  co_await http::async_write(stream, response, nothrow);
}

// The upgrade: read the request, check it, resolve the caller's identity, then hand over to a Session.
template <class Stream>
net::awaitable<void> serve_upgrade(Server::State& state, Stream stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(16 * 1024);
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow); ec) {
    spdlog::debug("reading an upgrade request failed: {}", ec.message());
    co_return;
  }
  beast::get_lowest_layer(stream).expires_never();
  auto request = parser.release();
  const auto checked = check_upgrade({request.target(), request[http::field::sec_websocket_protocol],
                                      request[http::field::authorization], websocket::is_upgrade(request)});
  if (const auto* refusal = std::get_if<Refusal>(&checked)) {
    co_await refuse(stream, request, *refusal);
    co_return;
  }
  const auto& subscribe = std::get<SubscribeRequest>(checked);
  ClientInfo info{{}, subscribe.connection_id, subscribe.compression, subscribe.light};
  std::string token;
  // A presented token must already be known and is refused with 401 otherwise; without one, a new
  // identity and token are issued.
  if (subscribe.token) {
    auto known = state.identities.find(*subscribe.token);
    if (!known) {
      // Named: g++ 12 mishandles a temporary bound to a reference parameter of an awaited coroutine.
      const Refusal unknown{401, "unknown token"};
      co_await refuse(stream, request, unknown);
      co_return;
    }
    info.identity = *known;
    token = *subscribe.token;
  } else {
    auto issued = state.identities.issue();
    info.identity = issued.identity;
    token = std::move(issued.token);
  }
  if (buffer.size() != 0) {
    // Bytes after the request would be the client's first frames, which it may not send before our answer.
    const Refusal early_data{400, "data after the upgrade request"};
    co_await refuse(stream, request, early_data);
    co_return;
  }
  auto session = std::make_shared<Session<Stream>>(state, std::move(stream));
  co_await session->run(std::move(request), info, std::move(token));
}

net::awaitable<void> serve(Server::State& state, tcp::socket socket) {
  // counted lives for the whole coroutine, so the connection is counted through TLS, the upgrade
  // and the WebSocket phase alike, and uncounted on any return.
  OpenConnection counted(state);
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream tcp(std::move(socket));
  if (!state.options.tls) {
    co_await serve_upgrade(state, std::move(tcp));
    co_return;
  }
  net::ssl::stream<beast::tcp_stream> tls(std::move(tcp), *state.options.tls);
  beast::get_lowest_layer(tls).expires_after(kHandshakeTimeout);
  if (auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::server, nothrow); ec) {
    spdlog::debug("TLS handshake failed: {}", ec.message());
    co_return;
  }
  beast::get_lowest_layer(tls).expires_never();
  co_await serve_upgrade(state, std::move(tls));
}

}  // namespace

void start_session(Server::State& state, tcp::socket socket) {
  // An exception escaping serve is rethrown from the completion handler and so propagates out of
  // io.run() on the server thread.
  net::co_spawn(state.io, serve(state, std::move(socket)), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);  // a panic: let it end the I/O thread loudly
  });
}

}  // namespace chat_server
