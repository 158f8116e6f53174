// The WebSocket transport against the scripted server: the connect request, frames in both directions,
// keep-alive, closing, and TLS.

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <boost/url/parse.hpp>

#include "sdk/logging.hpp"
#include "sdk/metrics.hpp"
#include "sdk/runtime.hpp"
#include "sdk/websocket.hpp"
#include "tavr/btavn.hpp"
#include "tests/support/scripted_server.hpp"

namespace {

namespace cam = client_api_messages;
namespace ws = sdk::websocket;
using namespace std::chrono_literals;
using test_support::ScriptedServer;
using testing::Contains;
using testing::HasSubstr;

// Upper bound for every wait in this file; only a failing test reaches it.
constexpr std::chrono::milliseconds WAIT{5000};

template <class T>
testing::AssertionResult ok(const std::expected<T, std::string>& result) {
  if (result) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result.error();
}

// Fixed connection id sent on every connect; the request target and the metric labels both show it
// as 32 zero-padded hex digits.
const lib::ConnectionId CONNECTION_ID = lib::ConnectionId::from_u128(0x1234);

// A server frame is one leading compression byte, zero meaning uncompressed, followed by the btavn
// body. BadFramesAreLoggedAndSkipped sends frames that break this layout.
std::vector<std::uint8_t> frame_of(const cam::ServerMessage& message) {
  auto body = tavr::btavn::to_vec(message).value();
  std::vector<std::uint8_t> frame(body.size() + 1, 0);  // compression byte 0: none
  std::copy(body.begin(), body.end(), frame.begin() + 1);
  return frame;
}

// An identity message (variant index 3) whose token is the only field that varies, so tests tell
// received messages apart by token.
cam::ServerMessage identity_token(std::string token) {
  return cam::ServerMessage{
      std::in_place_index<3>,
      cam::IdentityToken{lib::Identity::from_u256(tavr::u256(5)), std::move(token), CONNECTION_ID}};
}

// Every record of the transport's target, as "<level> <text>".
class TransportLog {
 public:
  // Registers a logger under the transport's logger name, so its records land in a 256-entry ring
  // buffer formatted as level then text; trace level keeps the ping records. spdlog refuses a
  // second logger of the same name, so the destructor drops it for the next test.
  TransportLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(std::string(sdk::logging::WEBSOCKET), sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~TransportLog() { spdlog::drop(std::string(sdk::logging::WEBSOCKET)); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Holds at most the last 256 records; older ones are lost.
    for (std::string line : sink_->last_formatted()) {
      // Strips the end-of-line the formatter adds, so tests compare plain text.
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }
  // Waits until a record equal to `line` (or starting with it) has been written.
  bool wait_for(std::string_view line, std::chrono::milliseconds timeout = WAIT) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& l : lines()) {
        if (l.starts_with(line)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Each test gets its own runtime for the transport's async work and drives the WebSocket transport
// directly, with no DbConnection.
class Transport : public testing::Test {
 protected:
  void SetUp() override {
    auto made = sdk::Runtime::create("transport-test");
    ASSERT_TRUE(made.has_value());
    runtime_ = std::move(*made);
  }

  // Returns nullptr when the server fails to start, after a non-fatal failure has been recorded;
  // callers assert on the pointer.
  std::unique_ptr<ScriptedServer> start(test_support::ScriptedServerOptions options = {}) {
    auto server = ScriptedServer::start(std::move(options));
    EXPECT_TRUE(ok(server));
    return server ? std::move(*server) : nullptr;
  }

  // Parses the URI with Boost.URL, throwing on a malformed one, then blocks on the runtime until
  // the handshake succeeds or fails.
  std::expected<ws::WsConnection, ws::WsError> connect(std::string uri, std::optional<std::string> token = {},
                                                       ws::WsParams params = {}) {
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) throw std::runtime_error("bad test URI");
    return sdk::block_on(runtime_->handle(),
                         ws::WsConnection::connect(boost::urls::url(*parsed), "quillmere-chat",
                                                   std::move(token), CONNECTION_ID, params));
  }

  // Connects, waits until the server has seen the request, then hands the connection to a message
  // loop with the given keep-alive period; the loop exposes incoming and outgoing channels and an
  // end future.
  ws::MessageLoop open_loop(ScriptedServer& server, std::chrono::milliseconds keep_alive = 10s) {
    auto connection = connect(server.uri());
    if (!connection) throw std::runtime_error("connect failed: " + to_string(connection.error()));
    EXPECT_TRUE(ok(server.wait_connected(WAIT)));
    return ws::spawn_message_loop(std::move(*connection), runtime_->handle(), keep_alive);
  }

  // The next decoded message, waiting at most WAIT; nothing when the stream ended.
  static std::optional<cam::ServerMessage> next(ws::MessageLoop& loop) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = loop.incoming.try_recv();
      if (message) return std::move(*message);
      if (message.error() == sdk::TryRecvError::Closed) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    throw std::runtime_error("no message and no end");
  }

  // True when the loop's end future becomes ready within WAIT.
  static bool ended(ws::MessageLoop& loop) { return loop.ended.wait_for(WAIT) == std::future_status::ready; }

  TransportLog log_;
  std::unique_ptr<sdk::Runtime> runtime_;
};

// Checks the handshake request: the trailing slash in the URI doesn't double the path, the
// connection id is zero-padded hex, compression and light follow the params, and the token travels
// as a Bearer header.
TEST_F(Transport, RequestCarriesTheSubscribePathSubprotocolAndToken) {
  auto server = start();
  ASSERT_TRUE(server);
  {
    auto connection = connect(server->uri() + "/", "secret-token", {cam::Compression::Gzip, true});
    ASSERT_TRUE(connection.has_value()) << to_string(connection.error());
    auto request = server->wait_connected(WAIT);
    ASSERT_TRUE(ok(request));
    EXPECT_EQ(request->target,
              "/v1/database/quillmere-chat/subscribe?connection_id=00000000000000000000000000001234"
              "&compression=Gzip&light=true");
    EXPECT_EQ(request->header("sec-websocket-protocol"), "v1.btavn.quillmeredb");
    EXPECT_EQ(request->header("authorization"), "Bearer secret-token");
  }
  // Leaving the block destroys the first connection; the server must see it closed before the
  // anonymous connect.
  ASSERT_TRUE(ok(server->wait_closed(WAIT)));
  auto anonymous = connect(server->uri());
  ASSERT_TRUE(anonymous.has_value());
  auto request = server->wait_connected(WAIT);
  ASSERT_TRUE(ok(request));
  // Without a token there is no authorization header; the default params give Brotli and leave
  // light out of the query.
  EXPECT_EQ(request->header("authorization"), std::nullopt);
  EXPECT_THAT(request->target, HasSubstr("&compression=Brotli"));
  EXPECT_THAT(request->target, testing::Not(HasSubstr("light")));
}

// Three broken frames come before a good one: a compression byte with no body, an unknown
// compression byte, and a text frame. Each is logged as a warning and dropped, and the good frame
// still arrives as the first message.
TEST_F(Transport, BadFramesAreLoggedAndSkipped) {
  auto server = start();
  ASSERT_TRUE(server);
  auto loop = open_loop(*server);
  ASSERT_TRUE(ok(server->send_binary({0x00})));
  ASSERT_TRUE(ok(server->send_binary({0x03, 0x01})));
  ASSERT_TRUE(ok(server->send_text("hello")));
  ASSERT_TRUE(ok(server->send_binary(frame_of(identity_token("after")))));
  auto message = next(loop);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(std::get<3>(*message).token, "after");
  EXPECT_THAT(
      log_.lines(),
      testing::IsSupersetOf(
          {"warning Error decoding WebSocketMessage::Binary payload: DeserializeMessage { source: "
           "BufferLength { for_type: \"u8\", expected: 1, given: 0 } }",
           "warning Error decoding WebSocketMessage::Binary payload: UnknownCompressionScheme { scheme: 3 }",
           "warning Unexpected WebSocket message Text(\"hello\")"}));
}

// After one frame is received, some metric family must have a member labelled with the module name
// and this connection's hex id.
TEST_F(Transport, ReceivedFramesAreCounted) {
  auto server = start();
  ASSERT_TRUE(server);
  auto loop = open_loop(*server);
  const auto frame = frame_of(identity_token("x"));
  ASSERT_TRUE(ok(server->send_binary(frame)));
  ASSERT_TRUE(next(loop).has_value());
  bool found = false;
  for (const auto& family : sdk::metrics::client_metrics().collect()) {
    for (const auto& member : family.members) {
      if (member.label_values ==
          std::vector<std::string>{"quillmere-chat", std::string(CONNECTION_ID.to_hex().view())}) {
        found = true;
      }
    }
  }
  EXPECT_TRUE(found);
}

// Three queued subscribes must reach the server in order, byte-equal to encode_message. Destroying
// the only sender makes the loop send a close frame with no code, end the incoming stream and log
// the close.
TEST_F(Transport, QueuedMessagesAreWrittenInOrderAndTheLastSenderClosesTheSocket) {
  auto server = start();
  ASSERT_TRUE(server);
  auto loop = open_loop(*server);
  std::vector<cam::ClientMessage> sent;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    sent.push_back(cam::ClientMessage{std::in_place_index<1>, cam::Subscribe{{"SELECT * FROM user"}, i}});
    ASSERT_TRUE(loop.outgoing.send(sent.back()));
  }
  for (const auto& message : sent) {
    auto frame = server->wait_binary(WAIT);
    ASSERT_TRUE(ok(frame));
    EXPECT_EQ(*frame, ws::encode_message(message));
  }
  { auto last = std::move(loop.outgoing); }
  auto close = server->wait_frame(WAIT);
  ASSERT_TRUE(ok(close));
  ASSERT_TRUE(std::holds_alternative<test_support::CloseFrame>(*close)) << test_support::describe(*close);
  EXPECT_EQ(std::get<test_support::CloseFrame>(*close).code, std::nullopt);
  EXPECT_EQ(next(loop), std::nullopt);
  EXPECT_TRUE(ended(loop));
  EXPECT_TRUE(log_.wait_for("info Connection closed")) << testing::PrintToString(log_.lines());
}

// The server's close is logged as an unexpected message, ends the incoming stream, and the loop
// then logs its own close.
TEST_F(Transport, ACloseFromTheServerIsLoggedAndEndsTheStream) {
  auto server = start();
  ASSERT_TRUE(server);
  auto loop = open_loop(*server);
  ASSERT_TRUE(ok(server->send_close(1000, "bye")));
  EXPECT_EQ(next(loop), std::nullopt);
  EXPECT_TRUE(log_.wait_for(
      "warning Unexpected WebSocket message Close(Some(CloseFrame { code: 1000, reason: \"bye\" }))"));
  EXPECT_TRUE(log_.wait_for("info Connection closed"));
}

// Same close, but after the writer has sent a frame, so the stream also ends when the writer has
// been active.
TEST_F(Transport, ACloseFromTheServerAfterAWriteEndsTheStream) {
  auto server = start();
  ASSERT_TRUE(server);
  auto loop = open_loop(*server);
  ASSERT_TRUE(loop.outgoing.send(
      cam::ClientMessage{std::in_place_index<1>, cam::Subscribe{{"SELECT * FROM user"}, 1}}));
  ASSERT_TRUE(ok(server->wait_binary(WAIT)));
  ASSERT_TRUE(ok(server->send_close(1000, "bye")));
  EXPECT_EQ(next(loop), std::nullopt);
  EXPECT_TRUE(log_.wait_for("info Connection closed"));
}

// With a 150 ms keep-alive an answering server gets at least two pings while the loop stays up;
// once the server stops answering, the loop ends the stream and logs a timeout.
TEST_F(Transport, SilenceGetsAPingThenATimeout) {
  auto server = start();
  ASSERT_TRUE(server);
  // An answering server keeps the connection through several periods.
  auto loop = open_loop(*server, 150ms);
  ASSERT_TRUE(ok(server->wait_pings(2, WAIT)));
  // wait_for(0ms) checks the future without blocking; timeout means the loop is still running.
  EXPECT_EQ(loop.ended.wait_for(0ms), std::future_status::timeout);

  ASSERT_TRUE(ok(server->go_silent()));
  EXPECT_EQ(next(loop), std::nullopt);
  EXPECT_TRUE(log_.wait_for("warning Connection timed out"));
  EXPECT_THAT(log_.lines(), Contains("trace sending client ping"));
}

// Pings go unanswered, but a frame every 100 ms, under the 200 ms keep-alive, counts as activity,
// so the loop never times out over the eight frames.
TEST_F(Transport, AnyFrameKeepsTheConnectionAlive) {
  auto server = start();
  ASSERT_TRUE(server);
  auto loop = open_loop(*server, 200ms);
  ASSERT_TRUE(ok(server->go_silent()));
  // Pings go unanswered, but a frame every 100 ms is enough.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ok(server->send_binary(frame_of(identity_token(std::to_string(i))))));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(loop.ended.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(log_.wait_for("warning Connection timed out", 10ms));
}

// A 401 refusal and a reply without the subprotocol both fail connect with a message naming the ws
// URI and the cause; with nobody listening, the debug form starts with the Connection variant and
// the full URI.
TEST_F(Transport, HandshakeFailuresAreConnectionErrors) {
  struct Case {
    const char* name;
    test_support::ScriptedServerOptions options;
    std::string error_part;
  };
  std::vector<Case> cases;
  cases.push_back({"refused", {.refuse_status = 401}, "HTTP 401"});
  cases.push_back({"no subprotocol", {.subprotocol = std::nullopt}, "did not accept the subprotocol"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start(c.options);
    ASSERT_TRUE(server);
    auto connection = connect(server->uri());
    ASSERT_FALSE(connection.has_value());
    EXPECT_THAT(to_string(connection.error()),
                testing::StartsWith("Error in WebSocket connection with ws://"));
    EXPECT_THAT(to_string(connection.error()), HasSubstr(c.error_part));
  }
  auto nobody = connect("ws://127.0.0.1:1");
  ASSERT_FALSE(nobody.has_value());
  EXPECT_THAT(debug(nobody.error()), testing::StartsWith("Connection { uri: ws://127.0.0.1:1/v1/database/"));
}

// OpenSSL reads the trusted roots from SSL_CERT_FILE, as it does for every program.
class TrustedCa {
 public:
  // Overwrites any existing value; the destructor unsets it, so the setting lasts only for the
  // object's scope. The environment is process-wide, so every thread sees it.
  explicit TrustedCa(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustedCa() { unsetenv("SSL_CERT_FILE"); }
};

// Without a trusted root the handshake fails verification; with the server's CA trusted it
// succeeds and frames pass over TLS. A second server whose certificate names another host is
// refused even with its own CA trusted.
TEST_F(Transport, TlsIsVerifiedAgainstTheTrustedRootsAndTheHostName) {
  auto server = start({.tls = true});
  ASSERT_TRUE(server);
  {
    auto untrusted = connect(server->uri());
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_THAT(to_string(untrusted.error()), HasSubstr("certificate verify failed"));
  }
  TrustedCa trust(server->ca_file().string());
  auto connection = connect(server->uri());
  ASSERT_TRUE(connection.has_value()) << to_string(connection.error());
  ASSERT_TRUE(ok(server->wait_connected(WAIT)));
  auto loop = ws::spawn_message_loop(std::move(*connection), runtime_->handle());
  ASSERT_TRUE(ok(server->send_binary(frame_of(identity_token("over tls")))));
  auto message = next(loop);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(std::get<3>(*message).token, "over tls");

  auto other_host = start({.tls = true, .certificate_names = {"elsewhere.example"}});
  ASSERT_TRUE(other_host);
  // Overwrites SSL_CERT_FILE, replacing the first server's CA file; the destructors then unset it
  // in reverse order.
  TrustedCa trust_other(other_host->ca_file().string());
  auto refused = connect(other_host->uri());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(to_string(refused.error()), HasSubstr("certificate verify failed"));
}

}  // namespace
