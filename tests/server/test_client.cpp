/*
 * Implements a blocking WebSocket test client over Beast, on plain TCP or TLS. Each waiting call
 * starts an asynchronous operation and then drives a private io_context until that operation's
 * handler runs or a deadline passes. TestClient forwards to an Impl that owns the io_context and
 * the state the handlers fill in: the queue of received frames, how the connection ended, and the
 * ping and pong counts. Reads are armed lazily by start_read and re-armed from their own handler,
 * so frames pile up in the inbox only while some call is running the io_context. next() pops one
 * queued frame and decodes it, stripping the compression tag and inflating the body; until_barrier
 * and the row helpers build on it.
 */
#include "test_client.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <ostream>
#include <random>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace chat_server_test {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The high 64 bits are chosen once per process from random_device, with the top bit forced on. The
// low 64 bits come from a shared atomic counter whose first value is 1, so every call in the
// process gets a distinct low half.
lib::ConnectionId fresh_connection_id() {
  static const std::uint64_t high = std::random_device{}() | std::uint64_t{1} << 63;
  static std::atomic<std::uint64_t> counter{0};
  return lib::ConnectionId::from_u128(static_cast<tavr::u128>(high) << 64 | ++counter);
}

// Example: Gzip with light set gives connection_id=<hex>&compression=<Gzip's name>&light=true;
// without light the last parameter is left out.
std::string subscribe_query(const lib::ConnectionId& id, cam::Compression compression, bool light) {
  return fmt::format("connection_id={}&compression={}{}", id.to_hex().view(),
                     cam::compression_name(compression), light ? "&light=true" : "");
}

// Starts from the variant's name, looked up by its active index. A SubscriptionError gets its
// quoted error text appended, and a TransactionUpdate gets its reducer name plus any failure text;
// every other variant gives the name alone.
std::string describe(const cam::ServerMessage& message) {
  std::string out = cam::ServerMessage::tavr_variant_names[message.index()];
  if (const auto* error = std::get_if<cam::SubscriptionError>(&message)) {
    out += " \"" + error->error + "\"";
  } else if (const auto* tx = std::get_if<cam::TransactionUpdate>(&message)) {
    out += " of " + tx->reducer_call.reducer_name;
    if (const auto* failed = std::get_if<cam::UpdateStatus::FAILED>(&tx->status))
      out += " failed: " + *failed;
  }
  return out;
}

namespace {

// Splits a server frame into its first byte, the compression tag, and the body after it. A known
// compressed tag inflates the body first; then the body must decode as exactly one ServerMessage
// with no bytes left over. An unknown tag, a decompression failure or trailing bytes each give an
// error string instead of a frame.
std::expected<Frame, std::string> decode_frame(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return std::unexpected(std::string("empty frame"));
  Frame frame;
  frame.tag = bytes[0];
  // The size counts the tag byte too, so a frame with a 10-byte body reports 11.
  frame.size = bytes.size();
  std::span<const std::uint8_t> body(bytes.data() + 1, bytes.size() - 1);
  // When default-constructed, this holds an empty vector rather than an error, so the check after
  // the switch passes for uncompressed frames.
  std::expected<std::vector<std::uint8_t>, cam::DecompressError> inflated;
  switch (frame.tag) {
    case cam::SERVER_MSG_COMPRESSION_TAG_NONE:
      break;
    case cam::SERVER_MSG_COMPRESSION_TAG_BROTLI:
      inflated = cam::brotli_decompress(body);
      break;
    case cam::SERVER_MSG_COMPRESSION_TAG_GZIP:
      inflated = cam::gzip_decompress(body);
      break;
    default:
      return std::unexpected(fmt::format("unknown compression tag {}", frame.tag));
  }
  if (!inflated) return std::unexpected("cannot decompress the frame: " + inflated.error().message);
  // Only compressed frames are read from the inflated buffer; uncompressed ones keep the span over
  // the original bytes.
  if (frame.tag != cam::SERVER_MSG_COMPRESSION_TAG_NONE) body = *inflated;
  tavr::ReadCursor cursor(body);
  auto message = tavr::btavn::from_cursor<cam::ServerMessage>(cursor);
  if (!message) return std::unexpected("undecodable server message: " + tavr::to_string(message.error()));
  // A valid message followed by extra bytes is rejected rather than silently cut off.
  if (cursor.remaining() != 0) {
    return std::unexpected(fmt::format("{} stray bytes after the server message", cursor.remaining()));
  }
  frame.message = std::move(*message);
  return frame;
}

// Formats a duration for error texts: 250 ms gives "250 ms".
std::string millis(std::chrono::milliseconds d) {
  return fmt::format("{} ms", d.count());
}

}  // namespace

// The io_context is run only inside the calls below, so nothing happens on the socket between calls: a client
// that is no longer called reads nothing and answers no ping.
struct TestClient::Impl {
  using Handler = std::function<void(beast::error_code)>;

  // Connection below implements these operations for a plain or a TLS stream. Each async_ call
  // only queues work, and its handler runs when run_op or run_until drives the io_context.
  virtual ~Impl() = default;
  virtual std::expected<void, ConnectFailure> open(const ConnectOptions& options,
                                                   Clock::time_point deadline) = 0;
  virtual void async_write(bool binary, std::vector<std::uint8_t> payload, Handler done) = 0;
  virtual void async_ping(Handler done) = 0;
  virtual void async_close(Handler done) = 0;
  virtual void start_read() = 0;

  // Runs handlers until `done` holds or the deadline passes; false on the deadline or when nothing is
  // pending.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    // The predicate is checked before every handler, so a condition that already holds returns
    // true without touching the io_context.
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // run_one_for leaves the context stopped once it runs out of work, and it must be restarted
      // before it can run again after new work is queued.
      if (io.stopped()) io.restart();
      // Zero handlers with the context stopped means nothing is pending, so waiting could never
      // satisfy the predicate. A zero return without stopping is only an expired time slice, and
      // the loop re-checks the deadline.
      if (io.run_one_for(deadline - now) == 0 && io.stopped() && !done()) return false;
    }
    return true;
  }

  // Starts one operation through `start` with a handler that records completion and its error
  // code, then runs the context for at most `timeout`. The result tells a timeout apart from an
  // operation that finished with an error.
  std::expected<void, std::string> run_op(const char* what, const std::function<void(Handler)>& start,
                                          std::chrono::milliseconds timeout) {
    bool finished = false;
    beast::error_code result;
    start([&](beast::error_code ec) {
      finished = true;
      result = ec;
    });
    if (!run_until([&] { return finished; }, Clock::now() + timeout)) {
      return std::unexpected(fmt::format("{} did not finish within {}", what, millis(timeout)));
    }
    if (result) return std::unexpected(fmt::format("{} failed: {}", what, result.message()));
    return {};
  }

  // Prefers the server's close code and reason. Without a close frame, it reports the read error
  // that ended the connection.
  std::string end_text() const {
    if (close_frame)
      return fmt::format("closed by the server: {} {}", close_frame->code, close_frame->reason);
    return "connection ended without a close frame: " + end_error;
  }

  net::io_context io;
  std::string subprotocol;
  std::deque<std::pair<bool, std::vector<std::uint8_t>>> inbox;  // (binary, payload)
  // Set by the read handler on any read error. Once it is true, start_read arms nothing more.
  bool ended = false;
  // Filled only when the read ended with websocket::error::closed.
  std::optional<CloseInfo> close_frame;
  std::string end_error;
  // Counted by the control callback installed in open, so only control frames seen while a read is
  // running are counted.
  std::size_t pings = 0;
  std::size_t pongs = 0;
  // A per-client source of until_barrier markers; it starts at 1 and is incremented on each call.
  std::uint64_t next_marker = 1;
};

namespace {

// Implements Impl over either a bare TCP stream or an SSL stream on top of one. TLS is derived
// from the layer type and selects which constructor and handshake steps exist.
template <class NextLayer>
class Connection final : public TestClient::Impl {
 public:
  static constexpr bool TLS = !std::is_same_v<NextLayer, beast::tcp_stream>;

  Connection() requires(!TLS) : ws_(io) {}
  // tls_ is declared before ws_, so it is initialized first and *tls_ is valid when the stream is
  // built on it.
  explicit Connection(std::shared_ptr<ssl::context> tls) requires(TLS)
      : tls_(std::move(tls)), ws_(io, *tls_) {}

  ~Connection() override {
    // Let every pending handler finish (aborted) while the members they touch still exist.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // A restart is needed because an earlier run may have left the context stopped. run_for bounds
    // the drain to two seconds.
    io.restart();
    io.run_for(std::chrono::seconds(2));
  }

  std::expected<void, ConnectFailure> open(const ConnectOptions& options,
                                           Clock::time_point deadline) override {
    // Failures before any HTTP answer carry status 0 and an empty body.
    auto fail = [](std::string error) { return std::unexpected(ConnectFailure{0, {}, std::move(error)}); };
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    // Each step runs only if the previous one left ec clear, so the first failure is the one
    // reported.
    if (!ec && options.receive_buffer_bytes) {
      socket.set_option(net::socket_base::receive_buffer_size(*options.receive_buffer_bytes), ec);
    }
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    if (ec) return fail("socket: " + ec.message());

    auto wait = [&](const char* what,
                    const std::function<void(Handler)>& start) -> std::expected<void, std::string> {
      // Each step gets what remains of the single connect deadline, clamped at zero. With a zero
      // timeout, run_until gives up at once unless the step has already finished.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      return run_op(what, start, std::max(left, std::chrono::milliseconds(0)));
    };
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
    if (auto r = wait("connect", [&](Handler h) { socket.async_connect(endpoint, std::move(h)); }); !r) {
      return fail(r.error());
    }
    if constexpr (TLS) {
      // SNI and host-name verification both use "localhost", so the server certificate must name
      // localhost and chain to the CA loaded in connect.
      if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost")) return fail("SNI");
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
      auto r = wait("TLS handshake",
                    [&](Handler h) { ws_.next_layer().async_handshake(ssl::stream_base::client, h); });
      if (!r) return fail(r.error());
    }

    // The decorator captures options by value, so the headers it sets do not depend on the
    // caller's options object.
    ws_.set_option(websocket::stream_base::decorator([options](websocket::request_type& request) {
      if (options.subprotocol) request.set(http::field::sec_websocket_protocol, *options.subprotocol);
      if (options.authorization) request.set(http::field::authorization, *options.authorization);
    }));
    websocket::response_type response;
    bool finished = false;
    beast::error_code result;
    // The Host field carries localhost:port, and options.target is sent as the request path and
    // query.
    ws_.async_handshake(response, fmt::format("localhost:{}", options.port), options.target,
                        [&](beast::error_code e) {
                          finished = true;
                          result = e;
                        });
    if (!run_until([&] { return finished; }, deadline)) return fail("the WebSocket handshake timed out");
    // A declined upgrade is the one failure that keeps the HTTP status and body, which lets tests
    // check how the server refused the connection.
    if (result == websocket::error::upgrade_declined) {
      return std::unexpected(ConnectFailure{response.result_int(), response.body(), result.message()});
    }
    if (result) return fail("WebSocket handshake: " + result.message());
    // Empty when the server's answer had no Sec-WebSocket-Protocol header.
    subprotocol = std::string(response[http::field::sec_websocket_protocol]);
    ws_.binary(true);
    // Counts control frames seen by reads. Beast answers pings itself, but only while a read is in
    // progress, which is why pump keeps a read armed.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    return {};
  }

  void async_write(bool binary, std::vector<std::uint8_t> payload, Handler done) override {
    // The payload moves into outgoing_ so the buffer outlives the asynchronous write. run_op waits
    // for the write to finish before another send can replace the buffer.
    outgoing_ = std::move(payload);
    // The binary flag is set for each message, so text and binary sends can alternate.
    ws_.binary(binary);
    ws_.async_write(net::buffer(outgoing_),
                    [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
  }

  void async_ping(Handler done) override { ws_.async_ping({}, std::move(done)); }

  void async_close(Handler done) override { ws_.async_close(websocket::close_code::normal, std::move(done)); }

  // At most one read is outstanding: reading_ blocks a second async_read, and the handler re-arms
  // itself after each message until the connection ends.
  void start_read() override {
    if (reading_ || ended) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        ended = true;
        // error::closed means the server sent a close frame, whose code and reason Beast keeps in
        // reason(). Any other error is recorded as text only.
        if (ec == websocket::error::closed) {
          close_frame = CloseInfo{static_cast<std::uint16_t>(ws_.reason().code),
                                  std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
        } else {
          end_error = ec.message();
        }
        return;
      }
      const auto data = buffer_.cdata();
      const auto* begin = static_cast<const std::uint8_t*>(data.data());
      // The buffer holds one complete message. It is copied out with its binary or text kind, then
      // consumed so that the next read starts empty.
      inbox.emplace_back(ws_.got_binary(), std::vector<std::uint8_t>(begin, begin + data.size()));
      buffer_.consume(buffer_.size());
      start_read();
    });
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  std::vector<std::uint8_t> outgoing_;
  bool reading_ = false;
};

}  // namespace

// One deadline covers socket setup, TCP connect, the TLS handshake and the WebSocket handshake. A
// CA file selects the TLS connection, with a context trusting that file; otherwise plain TCP is
// used. The TestClient is built only after open succeeds, so a failed connect destroys the Impl
// and its socket.
std::expected<std::unique_ptr<TestClient>, ConnectFailure> TestClient::connect(
    const ConnectOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  std::unique_ptr<Impl> impl;
  if (options.ca_file) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    tls->load_verify_file(options.ca_file->string(), ec);
    if (ec) return std::unexpected(ConnectFailure{0, {}, "cannot load the CA file: " + ec.message()});
    impl = std::make_unique<Connection<ssl::stream<beast::tcp_stream>>>(std::move(tls));
  } else {
    impl = std::make_unique<Connection<beast::tcp_stream>>();
  }
  if (auto opened = impl->open(options, deadline); !opened) return std::unexpected(std::move(opened.error()));
  return std::unique_ptr<TestClient>(new TestClient(std::move(impl)));
}

TestClient::TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestClient::~TestClient() = default;

const std::string& TestClient::accepted_subprotocol() const {
  return impl_->subprotocol;
}

std::expected<void, std::string> TestClient::send(const cam::ClientMessage& message) {
  // An encoding failure reports the encoder's custom text and sends nothing.
  auto bytes = tavr::btavn::to_vec(message);
  if (!bytes) return std::unexpected("cannot encode: " + bytes.error().custom);
  return send_binary(*bytes);
}

std::expected<void, std::string> TestClient::send_binary(std::span<const std::uint8_t> bytes) {
  // Copied into an owned vector, because async_write takes ownership of its payload for the length
  // of the write.
  std::vector<std::uint8_t> payload(bytes.begin(), bytes.end());
  return impl_->run_op(
      "write", [&](Impl::Handler h) { impl_->async_write(true, std::move(payload), std::move(h)); },
      DEFAULT_TIMEOUT);
}

std::expected<void, std::string> TestClient::send_text(std::string_view text) {
  // Same path as send_binary, but async_write gets false, so the message goes out as a text frame.
  std::vector<std::uint8_t> payload(text.begin(), text.end());
  return impl_->run_op(
      "write", [&](Impl::Handler h) { impl_->async_write(false, std::move(payload), std::move(h)); },
      DEFAULT_TIMEOUT);
}

std::expected<void, std::string> TestClient::ping(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The pong count before the ping is the baseline: any increase after sending means a pong
  // arrived.
  const std::size_t before = impl_->pongs;
  impl_->start_read();  // pongs arrive through the read
  if (auto sent = impl_->run_op(
          "ping", [&](Impl::Handler h) { impl_->async_ping(std::move(h)); }, timeout);
      !sent) {
    return sent;
  }
  // run_until can also return true because the connection ended. The second check treats an end
  // without a new pong as a failure too.
  if (!impl_->run_until([&] { return impl_->pongs > before || impl_->ended; }, deadline) ||
      impl_->pongs == before) {
    return std::unexpected("no pong: " + (impl_->ended ? impl_->end_text() : "timed out"));
  }
  return {};
}

std::expected<void, std::string> TestClient::close(std::chrono::milliseconds timeout) {
  // A read is armed first, as in ping, so frames arriving during the close handshake still land in
  // the inbox or mark the end.
  impl_->start_read();
  return impl_->run_op(
      "close", [&](Impl::Handler h) { impl_->async_close(std::move(h)); }, timeout);
}

std::expected<Frame, std::string> TestClient::next(std::chrono::milliseconds timeout) {
  impl_->start_read();
  // Queued frames come first: a frame already in the inbox is returned even if the connection has
  // since ended.
  if (!impl_->run_until([&] { return !impl_->inbox.empty() || impl_->ended; }, Clock::now() + timeout)) {
    return std::unexpected("no frame within " + millis(timeout));
  }
  // Reaching here with an empty inbox means the connection ended, so the error reports the close
  // frame or the read error.
  if (impl_->inbox.empty()) return std::unexpected(impl_->end_text());
  auto [binary, bytes] = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  // A text frame is taken off the queue and reported as an error instead of being decoded.
  if (!binary) return std::unexpected(std::string("text frame from the server"));
  return decode_frame(bytes);
}

std::expected<std::vector<Frame>, std::string> TestClient::until_barrier(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Each call uses a new marker, so the answer to an earlier barrier cannot end this one. The
  // marker's eight bytes, in native byte order, become the query's message id.
  const std::uint64_t marker = impl_->next_marker++;
  const support::Bytes id =
      support::Bytes::copy_from({reinterpret_cast<const std::uint8_t*>(&marker), sizeof marker});
  if (auto sent = send(cam::ClientMessage{cam::OneOffQuery{id, "SELECT * FROM user"}}); !sent) {
    return std::unexpected(sent.error());
  }
  std::vector<Frame> before;
  for (;;) {
    // All frames share one deadline. The remaining time shrinks with each frame and is clamped at
    // zero, which gives next a zero timeout once the deadline has passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto frame = next(std::max(left, std::chrono::milliseconds(0)));
    if (!frame) return std::unexpected("waiting for the barrier: " + frame.error());
    // Only the response carrying this marker's id ends the wait. Other OneOffQueryResponses are
    // collected like any other frame.
    if (const auto* answer = std::get_if<cam::OneOffQueryResponse>(&frame->message);
        answer && answer->message_id == id) {
      return before;
    }
    before.push_back(std::move(*frame));
  }
}

std::expected<CloseInfo, std::string> TestClient::wait_closed(std::chrono::milliseconds timeout) {
  impl_->start_read();
  const bool ended = impl_->run_until([&] { return impl_->ended; }, Clock::now() + timeout);
  // Frames received while waiting are discarded, along with any that were queued before the call.
  impl_->inbox.clear();
  if (!ended) return std::unexpected("still open after " + millis(timeout));
  if (!impl_->close_frame) return std::unexpected(impl_->end_text());
  return *impl_->close_frame;
}

bool TestClient::wait_ended(std::chrono::milliseconds timeout) {
  impl_->start_read();
  const bool ended = impl_->run_until([&] { return impl_->ended; }, Clock::now() + timeout);
  impl_->inbox.clear();
  return ended;
}

void TestClient::pump(std::chrono::milliseconds duration) {
  impl_->start_read();
  // The predicate never holds, so this returns after the duration, or earlier once the io_context
  // has nothing pending, as after the connection has ended.
  impl_->run_until([] { return false; }, Clock::now() + duration);
}

std::size_t TestClient::pings_received() const {
  return impl_->pings;
}

// gtest calls PrintTo to show rows in failure messages. A row without a name prints "no name"
// instead of a quoted string.
void PrintTo(const UserRow& row, std::ostream* out) {
  *out << "UserRow{" << row.identity.to_abbreviated_hex().view() << ", "
       << (row.name ? "\"" + *row.name + "\"" : std::string("no name")) << "}";
}

void PrintTo(const MessageRow& row, std::ostream* out) {
  *out << "MessageRow{" << row.sender.to_abbreviated_hex().view() << ", "
       << row.sent.to_micros_since_unix_epoch() << ", \"" << row.text << "\"}";
}

// Decompresses a copy, so the caller's update is left as it is; the opened QueryUpdate is returned
// by value.
std::expected<cam::QueryUpdate, std::string> open_query_update(const cam::CompressableQueryUpdate& update) {
  auto opened = cam::CompressableQueryUpdate(update).maybe_decompress();
  if (!opened) return std::unexpected("cannot open a query update: " + to_string(opened.error()));
  return std::move(*opened);
}

}  // namespace chat_server_test
