#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace test_support {

inline constexpr std::string_view SUBPROTOCOL = "v1.btavn.quillmeredb";

// The HTTP request that opened a connection, as the client sent it.
struct UpgradeRequest {
  std::string target;  // path and query
  std::string path;
  std::string query;                                         // after '?', empty without one
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, names as sent

  // The first value of a header; names compare without regard to case, as in HTTP.
  std::optional<std::string> header(std::string_view name) const;
};

struct BinaryFrame {
  std::vector<std::uint8_t> payload;
};
struct TextFrame {
  std::string text;
};
struct CloseFrame {
  std::optional<std::uint16_t> code;  // absent when the frame carried no status
  std::string reason;
};
using Frame = std::variant<BinaryFrame, TextFrame, CloseFrame>;

// One line describing a frame, for failure messages.
std::string describe(const Frame& frame);

struct ScriptedServerOptions {
  bool tls = false;
  // Names the TLS certificate carries; empty means the usual localhost names.
  std::vector<std::string> certificate_names{};
  // Named in the 101 answer; std::nullopt answers without a subprotocol.
  std::optional<std::string> subprotocol = std::string(SUBPROTOCOL);
  // Refuses every upgrade with this HTTP status instead (the request is still recorded).
  std::optional<unsigned> refuse_status{};
};

// A loopback WebSocket server that a test drives step by step, to show a client exactly the frames, silences
// and closes a case needs. It serves one connection at a time on 127.0.0.1; what it records describes the
// latest connection. Every wait gives up after its timeout with a message instead of hanging.
class ScriptedServer {
 public:
  using Timeout = std::chrono::milliseconds;

  static std::expected<std::unique_ptr<ScriptedServer>, std::string> start(
      ScriptedServerOptions options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>"; the default certificate names 127.0.0.1 too.
  std::string uri() const;
  // The CA to trust for TLS; empty without TLS.
  const std::filesystem::path& ca_file() const;

  // The request of the next connection once its upgrade has been answered, accepted or refused.
  std::expected<UpgradeRequest, std::string> wait_connected(Timeout timeout);
  // The next frame the client sent. A close frame is recorded whichever side started the closing handshake.
  std::expected<Frame, std::string> wait_frame(Timeout timeout);
  // The next frame, which must be binary.
  std::expected<std::vector<std::uint8_t>, std::string> wait_binary(Timeout timeout);
  // Pings are answered while reading, so they are counted rather than queued as frames.
  std::expected<void, std::string> wait_pings(std::size_t at_least, Timeout timeout);
  std::size_t pings_received() const;
  // Until the TCP connection is gone, whichever side ended it.
  std::expected<void, std::string> wait_closed(Timeout timeout);

  // Each returns once the frame is handed to the socket, in call order.
  std::expected<void, std::string> send_binary(std::vector<std::uint8_t> payload);
  std::expected<void, std::string> send_text(std::string text);
  // Starts the closing handshake; wait_frame() then yields the client's answer, wait_closed() its end.
  std::expected<void, std::string> send_close(std::optional<std::uint16_t> code = 1000,
                                              std::string reason = {});
  // From now on everything the client sends is dropped unread: pings go unanswered, frames unrecorded.
  // Sending still works, and the client leaving is still noticed.
  std::expected<void, std::string> go_silent();
  // Closes the TCP connection without a close frame, once the frames already sent have gone out.
  std::expected<void, std::string> drop_connection();

 private:
  struct Impl;
  explicit ScriptedServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
