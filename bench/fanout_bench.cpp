// Fan-out: one send_message per iteration, broadcast by chat_server to 1, 10 and 100 subscribed clients on
// loopback, against a bare Beast server that forwards a frame of the same size to the same clients in the
// same run. An iteration ends when every client has its frame and the sender has its own answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "client_api_messages/client_message.hpp"
#include "server/server.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace cam = client_api_messages;
using tcp = net::ip::tcp;

constexpr const char* kTarget =
    "/v1/database/quillmere-chat/subscribe?connection_id=00000000000000000000000000000001&compression=None";

std::vector<std::uint8_t> encode(const cam::ClientMessage& m) {
  return tavr::btavn::to_vec(m).value();
}

// Counts frames received by every client of one benchmark, across its reader thread.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
  std::vector<std::uint8_t> last_frame;

  void add(const beast::flat_buffer& frame) {
    std::lock_guard lock(mutex);
    ++count;
    const auto data = frame.cdata();
    last_frame.assign(static_cast<const std::uint8_t*>(data.data()),
                      static_cast<const std::uint8_t*>(data.data()) + data.size());
    changed.notify_all();
  }
  bool wait_for(std::size_t target) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= target; });
  }
};

// Clients that read on one I/O thread of their own and count every frame. The first one also sends.
class Clients {
 public:
  Clients(std::uint16_t port, std::size_t n, bool subscribe, Deliveries& deliveries)
      : deliveries_(deliveries) {
    for (std::size_t i = 0; i < n; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
      ws->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
      ws->next_layer().set_option(tcp::no_delay(true));
      ws->set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
        r.set(beast::http::field::sec_websocket_protocol, "v1.btavn.quillmeredb");
      }));
      ws->handshake("127.0.0.1", kTarget);
      ws->binary(true);
      if (subscribe) {
        beast::flat_buffer buffer;
        ws->read(buffer);  // IdentityToken
        ws->write(net::buffer(encode(cam::SubscribeMulti{{"SELECT * FROM message"}, 1, {1}})));
        buffer.clear();
        ws->read(buffer);  // SubscribeMultiApplied
      }
      sockets_.push_back(std::move(ws));
    }
    for (auto& ws : sockets_)
      read(*ws);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Clients() {
    io_.stop();  // pending reads die with the sockets
    thread_.join();
  }

  void send_from_first(const std::vector<std::uint8_t>& frame) {
    net::post(io_, [this, &frame] {
      sockets_.front()->async_write(net::buffer(frame), [](beast::error_code, std::size_t) {});
    });
  }

 private:
  void read(websocket::stream<tcp::socket>& ws) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    ws.async_read(*buffer, [this, &ws, buffer](beast::error_code ec, std::size_t) {
      if (ec) return;
      deliveries_.add(*buffer);
      read(ws);
    });
  }

  Deliveries& deliveries_;
  net::io_context io_;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets_;
  std::thread thread_;
};

// The floor: a Beast server that forwards each frame of its first client, as a frame of `reply_size` bytes,
// to every client, the first included.
class RawFanout {
 public:
  explicit RawFanout(std::size_t reply_size)
      : reply_(reply_size, 0x2a), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawFanout() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
      ws->set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
        r.set(beast::http::field::sec_websocket_protocol, "v1.btavn.quillmeredb");
      }));
      ws->async_accept([this, ws](beast::error_code ec) {
        if (ec) return;
        ws->binary(true);
        clients_.push_back(ws);
        if (clients_.size() == 1) read_first();
      });
      accept();
    });
  }
  void read_first() {
    clients_.front()->async_read(buffer_, [this](beast::error_code ec, std::size_t n) {
      if (ec) return;
      buffer_.consume(n);
      for (auto& ws : clients_)
        ws->async_write(net::buffer(reply_), [](beast::error_code, std::size_t) {});
      read_first();
    });
  }

  std::vector<std::uint8_t> reply_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  beast::flat_buffer buffer_;
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> clients_;
  std::thread thread_;
};

const std::vector<std::uint8_t>& send_message_frame() {
  static const auto frame = encode(cam::CallReducer{
      "send_message",
      support::Bytes(tavr::btavn::to_vec(std::string("hello from the fan-out benchmark")).value()), 1,
      cam::CallReducerFlags::Default});
  return frame;
}

// One iteration: the first client sends, then every client, the sender included, receives one frame.
void run_fanout(benchmark::State& state, std::uint16_t port, std::size_t receivers, bool chat) {
  Deliveries deliveries;
  Clients clients(port, receivers + 1, chat, deliveries);
  std::size_t target = 0;
  for (auto _ : state) {
    target += receivers + 1;
    clients.send_from_first(send_message_frame());
    if (!deliveries.wait_for(target)) {
      state.SkipWithError("frames did not arrive");
      break;
    }
  }
  state.counters["frames_delivered/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * (receivers + 1)), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = static_cast<double>(deliveries.last_frame.size());
}

void BM_ChatServerFanout(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  chat_server::ServerOptions options;
  options.port = 0;
  auto server = chat_server::Server::start(options);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  run_fanout(state, (*server)->port(), static_cast<std::size_t>(state.range(0)), true);
}
BENCHMARK(BM_ChatServerFanout)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same frames through a server that does nothing but forward them.
void BM_RawBeastFanout(benchmark::State& state) {
  // A receiver's TransactionUpdate from chat_server for the same message, measured once.
  static const std::size_t frame_size = [] {
    spdlog::set_level(spdlog::level::warn);
    chat_server::ServerOptions options;
    options.port = 0;
    auto server = chat_server::Server::start(options).value();
    Deliveries deliveries;
    Clients clients(server->port(), 2, true, deliveries);
    clients.send_from_first(send_message_frame());
    deliveries.wait_for(2);
    return deliveries.last_frame.size();
  }();
  RawFanout raw(frame_size);
  run_fanout(state, raw.port(), static_cast<std::size_t>(state.range(0)), false);
}
BENCHMARK(BM_RawBeastFanout)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
