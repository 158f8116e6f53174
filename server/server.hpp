#pragma once

// chat_server as a library: a listener on one address that serves the chat module to WebSocket clients, on
// an I/O thread of its own. main() and the in-process tests both use it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace chat_server {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 3000;                       // 0 picks a free port
  std::shared_ptr<boost::asio::ssl::context> tls;  // plain WebSocket when null
  // A client silent for one period is pinged; silent for two it is dropped.
  std::chrono::milliseconds keepalive{30'000};
  // A client that does not read is closed once this many bytes wait for it.
  std::size_t max_queued_bytes = std::size_t{16} << 20;
  // How long a closing connection may take to finish its close handshake.
  std::chrono::milliseconds close_timeout{5'000};
  std::size_t max_message_bytes = std::size_t{1} << 20;
};

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const noexcept;
  std::size_t client_count() const;
  // Closes every connection with a close frame and stops; returns when the I/O thread has ended.
  void stop();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace chat_server
