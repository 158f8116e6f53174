#include "tests/support/scripted_server.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "server/dev_tls.hpp"

namespace test_support {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;
using beast::error_code;

using Result = std::expected<void, std::string>;
using Reply = std::shared_ptr<std::promise<Result>>;

// How long the test thread waits for the server thread to act on a request; sends take microseconds, so
// running out means the server thread is stuck.
constexpr std::chrono::seconds ANSWER_TIMEOUT{5};
// A close frame's payload is at most 125 bytes, two of which hold the status.
constexpr std::size_t MAX_CLOSE_REASON = 123;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string millis(std::chrono::milliseconds timeout) {
  return fmt::format("{} ms", timeout.count());
}

// What the test thread sees; the server thread writes it.
struct Observed {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t answered = 0;  // upgrade requests answered so far
  std::uint64_t taken = 0;     // of those, how many wait_connected() has handed out
  UpgradeRequest request;      // the latest
  // The latest connection:
  std::deque<Frame> frames;
  std::size_t pings = 0;
  bool over = false;
  std::string end;  // why it ended, for failure messages

  template <class Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

struct Upgrade {
  std::optional<std::string> subprotocol;
  std::optional<unsigned> refuse_status;
};

// One client connection, served on the server thread. The client's socket is relayed to the WebSocket
// session through a socket pair: Beast answers pings from inside any pending read, so a read already waiting
// would still answer the next ping after a test asked for silence. Dropping inbound bytes at the relay
// silences the session for sure, and the relay still notices the client leave.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket client, local::socket relay, Observed& observed, std::function<void()> on_over)
      : observed_(observed),
        client_(std::move(client)),
        relay_(std::move(relay)),
        on_over_(std::move(on_over)) {}
  virtual ~Connection() = default;

  void start() {
    relay_inbound();
    relay_outbound();
    run_session();
  }
  bool upgraded() const { return upgraded_; }
  void silence() { discard_inbound_ = true; }
  void drop() {
    note_end("the server dropped the connection");
    dropping_ = true;
    error_code ignored;
    if (outbound_done_) client_.close(ignored);
    // Otherwise the outbound relay closes the client socket once it has forwarded what the session wrote.
    close_session();
  }
  void close_all() {
    error_code ignored;
    client_.close(ignored);
    relay_.close(ignored);
    close_session();
  }
  virtual void send(Frame frame, Reply reply) = 0;

 protected:
  virtual void run_session() = 0;
  virtual void close_session() = 0;
  void note_end(std::string why) {
    if (end_.empty()) end_ = std::move(why);
  }
  void record(Frame frame) {
    observed_.update([&] { observed_.frames.push_back(std::move(frame)); });
  }
  // The session has stopped for good. Until then the connection is not over even when both relays are, so
  // that a test told "closed" has already seen every frame, the final close frame included.
  void session_finished() {
    session_done_ = true;
    maybe_over();
  }

  Observed& observed_;
  bool upgraded_ = false;

 private:
  void relay_inbound();
  void relay_outbound();
  void relay_finished();
  void maybe_over();

  tcp::socket client_;
  local::socket relay_;
  std::array<char, 16 * 1024> inbound_{};
  std::array<char, 16 * 1024> outbound_{};
  bool discard_inbound_ = false;
  bool dropping_ = false;
  bool outbound_done_ = false;
  int relays_running_ = 2;
  bool session_done_ = false;
  bool over_ = false;
  std::string end_;
  std::function<void()> on_over_;
};

void Connection::relay_inbound() {
  client_.async_read_some(net::buffer(inbound_), [self = shared_from_this()](error_code ec, std::size_t n) {
    if (ec) {
      self->note_end(ec == net::error::eof ? std::string("the client closed the connection")
                                           : fmt::format("the client connection failed: {}", ec.message()));
      error_code ignored;
      self->relay_.shutdown(local::socket::shutdown_send, ignored);  // the session sees the end too
      return self->relay_finished();
    }
    if (self->discard_inbound_) return self->relay_inbound();
    net::async_write(self->relay_, net::buffer(self->inbound_.data(), n), [self](error_code ec, std::size_t) {
      // Once the session is gone, keep reading only to notice the client leave.
      if (ec) self->discard_inbound_ = true;
      self->relay_inbound();
    });
  });
}

void Connection::relay_outbound() {
  relay_.async_read_some(net::buffer(outbound_), [self = shared_from_this()](error_code ec, std::size_t n) {
    if (ec) {  // the session closed its end, and everything it wrote has been forwarded
      self->outbound_done_ = true;
      error_code ignored;
      if (self->dropping_)
        self->client_.close(ignored);
      else
        self->client_.shutdown(tcp::socket::shutdown_send, ignored);
      return self->relay_finished();
    }
    net::async_write(self->client_, net::buffer(self->outbound_.data(), n),
                     [self](error_code ec, std::size_t) {
                       if (ec) {
                         self->note_end(fmt::format("writing to the client failed: {}", ec.message()));
                         self->outbound_done_ = true;
                         self->close_session();
                         return self->relay_finished();
                       }
                       self->relay_outbound();
                     });
  });
}

void Connection::relay_finished() {
  if (--relays_running_ == 0) {
    // The session is left to see its socket end and finish by itself: closing that socket here would cut
    // short a closing handshake that is still tearing down.
    error_code ignored;
    client_.close(ignored);
    relay_.close(ignored);
  }
  maybe_over();
}

void Connection::maybe_over() {
  if (relays_running_ > 0 || !session_done_ || over_) return;
  over_ = true;
  observed_.update([&] {
    observed_.over = true;
    observed_.end = end_.empty() ? std::string("the connection ended") : end_;
  });
  on_over_();
}

using PlainWs = ws::stream<local::socket>;
using TlsWs = ws::stream<beast::ssl_stream<local::socket>>;

template <class Ws>
class Session final : public Connection {
 public:
  template <class... WsArgs>
  Session(tcp::socket client, local::socket relay, Observed& observed, std::function<void()> on_over,
          Upgrade upgrade, WsArgs&&... ws_args)
      : Connection(std::move(client), std::move(relay), observed, std::move(on_over)),
        upgrade_(std::move(upgrade)),
        ws_(std::forward<WsArgs>(ws_args)...) {}

  void send(Frame frame, Reply reply) override {
    if (close_queued_)
      return reply->set_value(std::unexpected(std::string("a close frame was already sent")));
    close_queued_ = std::holds_alternative<CloseFrame>(frame);
    outbox_.push_back({std::move(frame), std::move(reply)});
    if (outbox_.size() == 1) write_front();
  }

 private:
  struct Outgoing {
    Frame frame;
    Reply reply;  // null once answered
  };

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void run_session() override {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      ws_.next_layer().async_handshake(net::ssl::stream_base::server, [self = self()](error_code ec) {
        if (ec) return self->fail("the TLS handshake failed", ec);
        self->read_request();
      });
    } else {
      read_request();
    }
  }

  void close_session() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void fail(std::string_view what, error_code ec) {
    note_end(fmt::format("{}: {}", what, ec.message()));
    stop_reading();
  }

  void stop_reading() {
    close_session();
    reading_done_ = true;
    finish_if_idle();
  }

  // A close handshake of ours may still be recording the client's answer after the read loop has ended.
  void finish_if_idle() {
    if (reading_done_ && outbox_.empty()) session_finished();
  }

  void read_request() {
    http::async_read(ws_.next_layer(), buffer_, request_, [self = self()](error_code ec, std::size_t) {
      if (ec) return self->fail("reading the upgrade request failed", ec);
      if (self->upgrade_.refuse_status) return self->refuse(*self->upgrade_.refuse_status);
      if (!ws::is_upgrade(self->request_)) return self->refuse(400);
      self->accept();
    });
  }

  // Publishes the request only once answered, so a test that saw it can act on the connection at once.
  void answered() {
    UpgradeRequest recorded;
    recorded.target = std::string(request_.target());
    const auto mark = recorded.target.find('?');
    recorded.path = recorded.target.substr(0, mark);
    if (mark != std::string::npos) recorded.query = recorded.target.substr(mark + 1);
    for (const auto& field : request_)
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    observed_.update([&] {
      observed_.request = std::move(recorded);
      ++observed_.answered;
    });
  }

  void refuse(unsigned status) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->result(status);
    response->version(request_.version());
    response->set(http::field::content_type, "text/plain");
    response->body() = "upgrade refused by the scripted server\n";
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(ws_.next_layer(), *response,
                      [self = self(), response, status](error_code ec, std::size_t) {
                        self->answered();
                        if (ec) return self->fail("writing the refusal failed", ec);
                        self->note_end(fmt::format("the upgrade was refused with status {}", status));
                        self->stop_reading();
                      });
  }

  void accept() {
    // No pings of the server's own: a client's keep-alive must see only what the test sends.
    ws_.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    ws_.set_option(
        ws::stream_base::decorator([subprotocol = upgrade_.subprotocol](ws::response_type& response) {
          if (subprotocol) response.set(http::field::sec_websocket_protocol, *subprotocol);
        }));
    ws_.read_message_max(64 * 1024 * 1024);
    // Runs only inside this session's own reads, which keep it alive.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::ping) observed_.update([&] { ++observed_.pings; });
      if (kind == ws::frame_type::close) record_close();
    });
    ws_.async_accept(request_, [self = self()](error_code ec) {
      self->upgraded_ = !ec;
      self->answered();
      if (ec) return self->fail("the upgrade failed", ec);
      self->read_frames();
    });
  }

  void read_frames() {
    ws_.async_read(frames_, [self = self()](error_code ec, std::size_t) {
      if (ec) {
        self->note_end(ec == ws::error::closed ? std::string("the closing handshake completed")
                                               : fmt::format("reading a frame failed: {}", ec.message()));
        return self->stop_reading();
      }
      const auto data = self->frames_.cdata();
      const auto* begin = static_cast<const char*>(data.data());
      if (self->ws_.got_binary())
        self->record(BinaryFrame{{begin, begin + data.size()}});
      else
        self->record(TextFrame{{begin, data.size()}});
      self->frames_.clear();
      self->read_frames();
    });
  }

  // Our read reports the client's close frame through the control callback, our own close through its
  // completion; either way Beast leaves it in reason().
  void record_close() {
    const ws::close_reason& reason = ws_.reason();
    CloseFrame frame;
    if (reason.code != ws::close_code::none) frame.code = reason.code;
    frame.reason.assign(reason.reason.data(), reason.reason.size());
    record(std::move(frame));
  }

  // Beast takes one write at a time, so frames wait their turn here.
  void write_front() {
    Outgoing& next = outbox_.front();
    auto done = [self = self()](error_code ec, auto&&...) { self->written(ec); };
    std::visit(Overloaded{
                   [&](const BinaryFrame& frame) {
                     ws_.binary(true);
                     ws_.async_write(net::buffer(frame.payload), done);
                   },
                   [&](const TextFrame& frame) {
                     ws_.text(true);
                     ws_.async_write(net::buffer(frame.text), done);
                   },
                   [&](const CloseFrame& frame) {
                     ws::close_reason reason;
                     if (frame.code)
                       reason = ws::close_reason(static_cast<ws::close_code>(*frame.code), frame.reason);
                     ws_.async_close(reason, [self = self()](error_code ec) {
                       if (!ec) self->record_close();
                       self->written(ec);
                     });
                     // The handshake ends when the client answers, which is the test's to observe.
                     std::exchange(next.reply, nullptr)->set_value({});
                   },
               },
               next.frame);
  }

  void written(error_code ec) {
    Outgoing done = std::move(outbox_.front());
    outbox_.pop_front();
    if (done.reply) {
      if (ec)
        done.reply->set_value(
            std::unexpected(fmt::format("sending a {} failed: {}", describe(done.frame), ec.message())));
      else
        done.reply->set_value({});
    }
    if (!outbox_.empty())
      write_front();
    else
      finish_if_idle();
  }

  Upgrade upgrade_;
  Ws ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  beast::flat_buffer frames_;
  std::deque<Outgoing> outbox_;
  bool close_queued_ = false;
  bool reading_done_ = false;
};

}  // namespace

std::optional<std::string> UpgradeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string describe(const Frame& frame) {
  return std::visit(
      Overloaded{
          [](const BinaryFrame& f) { return fmt::format("binary frame of {} bytes", f.payload.size()); },
          [](const TextFrame& f) { return fmt::format("text frame \"{}\"", f.text); },
          [](const CloseFrame& f) {
            return f.code ? fmt::format("close frame {} \"{}\"", *f.code, f.reason)
                          : std::string("close frame without status");
          },
      },
      frame);
}

struct ScriptedServer::Impl {
  // Declared first so it goes last: sessions left in io's queue still hold SSL streams made from it.
  std::shared_ptr<net::ssl::context> tls;
  // Before everything that registers with it; destroying it destroys the connections its queue still owns.
  net::io_context io;
  ScriptedServerOptions options;
  std::filesystem::path temp_dir;
  chat_server::TlsFiles tls_files;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  Observed observed;
  std::shared_ptr<Connection> current;  // server thread only
  std::thread thread;

  ~Impl() {
    std::error_code ignored;
    if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir, ignored);
  }

  void run() {
    try {
      io.run();
    } catch (const std::exception& e) {  // a bug here: tell the waiting test rather than leave it guessing
      observed.update([&] {
        observed.over = true;
        observed.end = fmt::format("the scripted server thread failed: {}", e.what());
      });
    }
  }

  void accept_next() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec != net::error::operation_aborted)
          observed.update(
              [&] { observed.end = fmt::format("accepting a connection failed: {}", ec.message()); });
        return;
      }
      serve(std::move(socket));
    });
  }

  void serve(tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);  // small frames must not wait for delayed acknowledgements
    local::socket relay(io);
    local::socket session_end(io);
    if (!ec) net::local::connect_pair(relay, session_end, ec);
    if (ec) {
      observed.update(
          [&] { observed.end = fmt::format("setting up a connection failed: {}", ec.message()); });
      return accept_next();
    }
    observed.update([&] {
      observed.frames.clear();
      observed.pings = 0;
      observed.over = false;
      observed.end.clear();
    });
    // Runs inside one of the connection's handlers, which keeps it alive past the reset.
    auto on_over = [this] {
      current.reset();
      accept_next();
    };
    Upgrade upgrade{options.subprotocol, options.refuse_status};
    if (tls)
      current = std::make_shared<Session<TlsWs>>(std::move(socket), std::move(relay), observed, on_over,
                                                 std::move(upgrade), std::move(session_end), *tls);
    else
      current = std::make_shared<Session<PlainWs>>(std::move(socket), std::move(relay), observed, on_over,
                                                   std::move(upgrade), std::move(session_end));
    current->start();
  }

  void shut_down() {
    error_code ignored;
    acceptor.close(ignored);
    if (current) current->close_all();
    current.reset();
    io.stop();  // handlers still queued are destroyed with io, not run
  }

  // Runs `action(connection, reply)` on the server thread and waits for the reply.
  template <class Action>
  Result on_connection(std::string_view what, Action action) {
    auto reply = std::make_shared<std::promise<Result>>();
    auto answer = reply->get_future();
    net::post(io, [this, reply, action = std::move(action)]() mutable {
      if (!current || !current->upgraded())
        return reply->set_value(std::unexpected(std::string("no open WebSocket connection")));
      action(*current, std::move(reply));
    });
    if (answer.wait_for(ANSWER_TIMEOUT) != std::future_status::ready)
      return std::unexpected(
          fmt::format("{}: the server thread did not answer within {} s", what, ANSWER_TIMEOUT.count()));
    return answer.get();
  }

  Result send(std::string_view what, Frame frame) {
    return on_connection(what, [frame = std::move(frame)](Connection& connection, Reply reply) mutable {
      connection.send(std::move(frame), std::move(reply));
    });
  }
};

std::expected<std::unique_ptr<ScriptedServer>, std::string> ScriptedServer::start(
    ScriptedServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.tls) {
    std::error_code error;
    std::string folder = (std::filesystem::temp_directory_path(error) / "scripted-server-XXXXXX").string();
    if (error || ::mkdtemp(folder.data()) == nullptr)
      return std::unexpected(fmt::format("creating a temporary folder: {}",
                                         error ? error.message() : std::generic_category().message(errno)));
    impl->temp_dir = folder;
    const auto& names = impl->options.certificate_names.empty() ? chat_server::DEV_SERVER_NAMES
                                                                : impl->options.certificate_names;
    auto files = chat_server::ensure_dev_certificates(impl->temp_dir, names);
    if (!files) return std::unexpected(std::move(files.error()));
    auto context = chat_server::make_server_tls_context(*files);
    if (!context) return std::unexpected(std::move(context.error()));
    impl->tls_files = std::move(*files);
    impl->tls = std::move(*context);
  }

  error_code ec;
  const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(fmt::format("listening on 127.0.0.1: {}", ec.message()));

  impl->accept_next();
  Impl* server = impl.get();
  impl->thread = std::thread([server] { server->run(); });
  return std::unique_ptr<ScriptedServer>(new ScriptedServer(std::move(impl)));
}

ScriptedServer::ScriptedServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScriptedServer::~ScriptedServer() {
  net::post(impl_->io, [impl = impl_.get()] { impl->shut_down(); });
  impl_->thread.join();
}

std::uint16_t ScriptedServer::port() const {
  return impl_->port;
}

std::string ScriptedServer::uri() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "wss" : "ws", impl_->port);
}

const std::filesystem::path& ScriptedServer::ca_file() const {
  return impl_->tls_files.ca_cert;
}

std::expected<UpgradeRequest, std::string> ScriptedServer::wait_connected(Timeout timeout) {
  Observed& o = impl_->observed;
  std::unique_lock lock(o.mutex);
  if (!o.changed.wait_for(lock, timeout, [&] { return o.answered > o.taken; })) {
    std::string failure = fmt::format("no upgrade request within {}", millis(timeout));
    if (!o.end.empty()) failure += fmt::format(" (last connection: {})", o.end);
    return std::unexpected(std::move(failure));
  }
  o.taken = o.answered;
  return o.request;
}

std::expected<Frame, std::string> ScriptedServer::wait_frame(Timeout timeout) {
  Observed& o = impl_->observed;
  std::unique_lock lock(o.mutex);
  if (!o.changed.wait_for(lock, timeout, [&] { return !o.frames.empty() || o.over; }))
    return std::unexpected(fmt::format("no frame within {}", millis(timeout)));
  if (o.frames.empty()) return std::unexpected(fmt::format("no further frame: {}", o.end));
  Frame frame = std::move(o.frames.front());
  o.frames.pop_front();
  return frame;
}

std::expected<std::vector<std::uint8_t>, std::string> ScriptedServer::wait_binary(Timeout timeout) {
  auto frame = wait_frame(timeout);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (auto* binary = std::get_if<BinaryFrame>(&*frame)) return std::move(binary->payload);
  return std::unexpected(fmt::format("expected a binary frame, got a {}", describe(*frame)));
}

std::expected<void, std::string> ScriptedServer::wait_pings(std::size_t at_least, Timeout timeout) {
  Observed& o = impl_->observed;
  std::unique_lock lock(o.mutex);
  if (!o.changed.wait_for(lock, timeout, [&] { return o.pings >= at_least; }))
    return std::unexpected(
        fmt::format("{} ping(s) after {}, expected at least {}", o.pings, millis(timeout), at_least));
  return {};
}

std::size_t ScriptedServer::pings_received() const {
  std::lock_guard lock(impl_->observed.mutex);
  return impl_->observed.pings;
}

std::expected<void, std::string> ScriptedServer::wait_closed(Timeout timeout) {
  Observed& o = impl_->observed;
  std::unique_lock lock(o.mutex);
  if (!o.changed.wait_for(lock, timeout, [&] { return o.over; }))
    return std::unexpected(fmt::format("the connection was still open after {}", millis(timeout)));
  return {};
}

std::expected<void, std::string> ScriptedServer::send_binary(std::vector<std::uint8_t> payload) {
  return impl_->send("sending a binary frame", BinaryFrame{std::move(payload)});
}

std::expected<void, std::string> ScriptedServer::send_text(std::string text) {
  return impl_->send("sending a text frame", TextFrame{std::move(text)});
}

std::expected<void, std::string> ScriptedServer::send_close(std::optional<std::uint16_t> code,
                                                            std::string reason) {
  if (!code && !reason.empty()) return std::unexpected("a close reason needs a status code");
  if (reason.size() > MAX_CLOSE_REASON)
    return std::unexpected(fmt::format("a close reason holds at most {} bytes", MAX_CLOSE_REASON));
  return impl_->send("sending a close frame", CloseFrame{code, std::move(reason)});
}

std::expected<void, std::string> ScriptedServer::go_silent() {
  return impl_->on_connection("going silent", [](Connection& connection, Reply reply) {
    connection.silence();
    reply->set_value({});
  });
}

std::expected<void, std::string> ScriptedServer::drop_connection() {
  return impl_->on_connection("dropping the connection", [](Connection& connection, Reply reply) {
    connection.drop();
    reply->set_value({});
  });
}

}  // namespace test_support
