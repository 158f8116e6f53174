// The message loop: one task per connection that reads frames, writes queued messages and keeps the
// connection alive. One read is always pending; writes (messages, pings, the close frame) go out one at a
// time in queue order, as the WebSocket stream allows one of each in flight.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/logging.hpp"
#include "sdk/metrics.hpp"
#include "sdk/websocket_stream.hpp"
#include "support/quoted.hpp"

namespace sdk::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace cam = client_api_messages;

namespace {

// Completion token that hands back the error code inside a tuple instead of throwing, so every
// await below checks the code itself.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

template <class... Args>
void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
  logging::log(logging::WEBSOCKET, level, format, std::forward<Args>(args)...);
}

// Renders an error code as "Io(<message> (<category>:<value>))" for the warn-level logs.
std::string describe(const boost::system::error_code& ec) {
  return fmt::format("Io({} ({}:{}))", ec.message(), ec.category().name(), ec.value());
}

// Owns the stream, the sender of decoded server messages and the receiver of client messages.
// Coroutines and completion handlers each hold a shared_ptr to it, so it lives until the last of
// them returns. All flags are touched only from the stream's executor, which is why start posts
// rather than calls begin.
template <class Ws>
class Loop final : public std::enable_shared_from_this<Loop<Ws>> {
 public:
  Loop(WsConnectionState state, std::unique_ptr<Ws> ws, Sender<cam::ServerMessage> incoming,
       Receiver<cam::ClientMessage> outgoing, std::chrono::milliseconds period, std::promise<void> ended)
      : state_(std::move(state)),
        ws_(std::move(ws)),
        incoming_(std::move(incoming)),
        outgoing_(std::move(outgoing)),
        period_(period),
        timer_(ws_->get_executor()),
        ended_promise_(std::move(ended)) {}

  // Needs the loop to be owned by a shared_ptr already, as shared_from_this does; the posted copy
  // keeps it alive until begin runs.
  void start() {
    net::post(ws_->get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

 private:
  // The control callback captures a raw this; the stream is a member, so the callback goes away
  // with the loop. The two coroutines are spawned before the first pump, so a read is pending from
  // the start.
  void begin() {
    ws_->control_callback(
        [this](ws::frame_type kind, beast::string_view payload) { on_control(kind, payload); });
    net::co_spawn(ws_->get_executor(), read_loop(this->shared_from_this()), net::detached);
    net::co_spawn(ws_->get_executor(), keep_alive(this->shared_from_this()), net::detached);
    pump();
  }

  void record(std::size_t size) { metrics::record_received(state_.db_name, state_.connection_id, size); }

  // Any control frame counts as activity, so the next keep-alive tick skips its ping. Only a pong
  // clears want_pong_. A close frame is only logged here; the pending read then ends with
  // ws::error::closed.
  void on_control(ws::frame_type kind, beast::string_view payload) {
    idle_ = false;
    switch (kind) {
      case ws::frame_type::ping:
        log(spdlog::level::trace, "received ping");
        break;
      case ws::frame_type::pong:
        log(spdlog::level::trace, "received pong");
        want_pong_ = false;
        break;
      case ws::frame_type::close: {
        const ws::close_reason& reason = ws_->reason();
        const std::string frame =
            reason.code == ws::close_code::none
                ? std::string("Close(None)")
                : fmt::format("Close(Some(CloseFrame {{ code: {}, reason: {} }}))",
                              static_cast<unsigned>(reason.code),
                              support::quoted(std::string(reason.reason.data(), reason.reason.size())));
        log(spdlog::level::warn, "Unexpected WebSocket message {}", frame);
        break;
      }
    }
    record(payload.size());
  }

  // `owner` keeps the loop alive while the coroutine waits.
  net::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<Loop> owner) {
    for (;;) {
      std::vector<std::uint8_t> data;
      auto buffer = net::dynamic_buffer(data);
      auto [ec, size] = co_await ws_->async_read(buffer, nothrow);
      // Checked before the error code: once finish has run, the aborted read's error is expected
      // and is not logged a second time.
      if (ended_) co_return;
      if (ec) {
        // A close by either side or a plain end of stream is a normal end, logged at info rather
        // than as an error.
        if (ec == ws::error::closed || ec == net::error::eof) {
          log(spdlog::level::info, "Connection closed");
        } else {
          log_error("Error reading message from read WebSocket stream", describe(ec));
        }
        finish();
        co_return;
      }
      idle_ = false;
      data.resize(size);
      record(size);
      // Text frames are logged and dropped; only binary frames carry server messages.
      if (ws_->got_text()) {
        log(spdlog::level::warn, "Unexpected WebSocket message Text({})",
            support::quoted(std::string(data.begin(), data.end())));
        continue;
      }
      auto message = parse_response(support::Bytes(std::move(data)));
      // A frame that fails to decode is logged and skipped, so one bad frame does not end the
      // connection.
      if (!message) {
        log_error("Error decoding WebSocketMessage::Binary payload", debug(message.error()));
        continue;
      }
      // Fails once the receiving side is gone; reading still goes on until the stream ends.
      if (!incoming_->send(std::move(*message))) {
        log_error("Error sending decoded message to incoming_messages queue", "SendError { .. }");
      }
    }
  }

  // The deadline advances from the previous expiry, not from now, so ticks stay on a fixed grid.
  // Each tick: if something arrived since the last one, mark idle and wait; if nothing arrived and
  // the last ping's pong is still owed, time out; otherwise queue a ping. So a silent peer is
  // dropped at the first silent tick after its ping was sent.
  net::awaitable<void> keep_alive([[maybe_unused]] std::shared_ptr<Loop> owner) {
    timer_.expires_after(period_);
    for (;;) {
      // finish cancels the timer, which wakes this await with an error that the ended_ check below
      // turns into a return.
      co_await timer_.async_wait(nothrow);
      if (ended_) co_return;
      timer_.expires_at(timer_.expiry() + period_);
      // Returns whether the period was idle and starts the next period as idle; frames and control
      // frames reset it to false.
      if (!std::exchange(idle_, true)) continue;
      if (want_pong_) {
        log(spdlog::level::warn, "Connection timed out");
        finish();
        co_return;
      }
      log(spdlog::level::trace, "sending client ping");
      ping_pending_ = true;
      pump();
    }
  }

  // Starts the next write if none is in flight: a due ping first, then the next queued message, then,
  // once every sender is gone, the close frame.
  void pump() {
    // The stream allows one write in flight, so every write completion calls pump again to start
    // the next.
    if (ended_ || writing_) return;
    auto self = this->shared_from_this();
    if (ping_pending_) {
      ping_pending_ = false;
      writing_ = true;
      ws_->async_ping({}, [self](beast::error_code ec) {
        self->writing_ = false;
        if (self->ended_) return;
        if (ec) {
          log(spdlog::level::warn, "Error sending ping: {}", describe(ec));
          self->finish();
          return;
        }
        // Set only after the ping has actually gone out, so a ping that failed to send never
        // counts as unanswered.
        self->want_pong_ = true;
        self->pump();
      });
      return;
    }
    if (!outgoing_) return;
    // The wake-up holds a weak pointer, so a parked wake-up does not keep the loop alive, and it
    // posts pump back onto the stream's executor where all state lives.
    auto next =
        outgoing_->try_recv_or_wake([weak = std::weak_ptr<Loop>(self), executor = ws_->get_executor()] {
          net::post(executor, [weak] {
            if (auto loop = weak.lock()) loop->pump();
          });
        });
    if (next) {
      // The frame is shared with the handler so its bytes stay alive until the write completes.
      auto frame = std::make_shared<std::vector<std::uint8_t>>(encode_message(*next));
      writing_ = true;
      ws_->async_write(net::buffer(*frame), [self, frame](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (self->ended_) return;
        if (ec) {
          log(spdlog::level::warn, "Error sending outgoing message: {}", describe(ec));
          self->finish();
          return;
        }
        self->pump();
      });
      return;
    }
    if (next.error() == TryRecvError::Closed) {
      // The close operation reads on until the server answers; a pending read gives way to it.
      outgoing_.reset();
      writing_ = true;
      closing_ = true;
      ws_->async_close(ws::close_reason(), [self](beast::error_code ec) {
        self->writing_ = false;
        if (self->ended_) return;
        // ws::error::closed here means the close handshake already finished, which counts as a
        // normal close.
        if (ec && ec != ws::error::closed) {
          log_error("Error sending close frame", describe(ec));
        } else {
          log(spdlog::level::info, "Connection closed");
        }
        self->finish();
      });
    }
  }

  // Runs at most once: it drops both channel ends so the other sides see the channel closed,
  // cancels the timer, closes the socket to abort any pending read or write, and fulfils the
  // promise, which would throw if set twice.
  void finish() {
    if (ended_) return;
    ended_ = true;
    outgoing_.reset();
    timer_.cancel();
    incoming_.reset();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    ended_promise_.set_value();
  }

  WsConnectionState state_;
  std::unique_ptr<Ws> ws_;
  std::optional<Sender<cam::ServerMessage>> incoming_;
  std::optional<Receiver<cam::ClientMessage>> outgoing_;
  std::chrono::milliseconds period_;
  net::steady_timer timer_;
  std::promise<void> ended_promise_;
  // True while no frame has arrived since the last keep-alive tick.
  bool idle_ = true;
  // A ping has been sent and no pong has come back yet.
  bool want_pong_ = false;
  // keep_alive asked for a ping that pump has not started yet.
  bool ping_pending_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace

// Gives the loop the sender of server messages and the receiver of client messages, and returns
// the opposite ends together with a future that becomes ready when the loop finishes.
struct MessageLoopStarter {
  static MessageLoop start(WsConnection connection, std::chrono::milliseconds period) {
    auto [incoming_tx, incoming_rx] = make_channel<cam::ServerMessage>();
    auto [outgoing_tx, outgoing_rx] = make_channel<cam::ClientMessage>();
    std::promise<void> ended;
    std::shared_future<void> ended_future = ended.get_future().share();
    WsConnectionState& state = *connection.state_;
    std::visit(
        [&](auto& socket) {
          using Ws = typename std::decay_t<decltype(socket)>::element_type;
          auto ws = std::move(socket);
          // The connection's state is moved from; the TLS context travels with the loop so it
          // outlives the stream that uses it.
          WsConnectionState rest{std::move(state.db_name), state.connection_id, std::move(state.tls), {}};
          std::make_shared<Loop<Ws>>(std::move(rest), std::move(ws), std::move(incoming_tx),
                                     std::move(outgoing_rx), period, std::move(ended))
              ->start();
        },
        state.ws);
    return MessageLoop{std::move(ended_future), std::move(incoming_rx), std::move(outgoing_tx)};
  }
};

MessageLoop spawn_message_loop(WsConnection connection, const RuntimeHandle& runtime,
                               std::chrono::milliseconds keep_alive_period) {
  (void)runtime;  // the socket is bound to a strand of the runtime it was opened on
  return MessageLoopStarter::start(std::move(connection), keep_alive_period);
}

}  // namespace sdk::websocket
