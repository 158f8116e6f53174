/*
 * Tests for the scripted WebSocket server and for the development certificate files. A Beast
 * client runs its own io_context one operation at a time with bounded waits, so each test can
 * alternate client steps with server waits on a single thread without hanging. The parameterised
 * suite runs the same conversations over plain TCP and TLS. Table-driven tests cover how the
 * upgrade is answered, closes the server starts, reconnection and certificate name checks. The
 * last group uses OpenSSL directly to inspect what ensure_dev_certificates writes and what
 * make_server_tls_context accepts, each inside a temporary directory that is removed afterwards.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "server/dev_tls.hpp"
#include "tests/support/scripted_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using test_support::CloseFrame;
using test_support::describe;
using test_support::ScriptedServer;
using test_support::TextFrame;

// Bounds every server wait and every client step, so a stuck case fails after three seconds
// instead of hanging.
constexpr std::chrono::milliseconds WAIT{3000};
// Long enough to show that nothing answers: on loopback an answer takes well under a millisecond.
constexpr std::chrono::milliseconds QUIET{300};

// Turns a std::expected into a gtest assertion whose failure message is the error string; works
// for expected<void, ...> as well.
template <class T>
testing::AssertionResult ok(const std::expected<T, std::string>& result) {
  if (result) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result.error();
}

// Records a non-fatal failure and returns nullptr, so each caller follows with ASSERT_TRUE(server)
// to stop the test.
std::unique_ptr<ScriptedServer> start_server(test_support::ScriptedServerOptions options = {}) {
  auto server = ScriptedServer::start(std::move(options));
  EXPECT_TRUE(ok(server));
  return server ? std::move(*server) : nullptr;
}

// Options for one connect; the defaults dial loopback at "/" and trust the server's development
// CA.
struct Dial {
  std::string target = "/";
  std::string host = "127.0.0.1";  // the Host header; with TLS also the server name and the name verified
  std::vector<std::pair<std::string, std::string>> headers{};
  // When false, no CA is loaded into the client context and nothing else adds trust anchors, so
  // verifying any server certificate should fail.
  bool trust_dev_ca = true;
};

// One finished read, failures included; the payload holds the bytes as received for both binary
// and text messages.
struct Message {
  beast::error_code error;
  bool binary = false;
  std::string payload;
  ws::close_reason close;  // when error is websocket::error::closed
};

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// A plain Beast client whose every step runs its own loop for a bounded time, so a test never hangs on it.
class Client {
 public:
  // Keeps a reference, so the server must outlive the client; every test declares the server
  // first.
  explicit Client(const ScriptedServer& server) : server_(server) {}
  // Closing the socket makes any pending read finish with an error. Running the loop once more
  // lets those handlers run while the streams and buffers they touch still exist. restart() is
  // needed because a loop that ran out of work stays stopped.
  ~Client() {
    if (plain_ || tls_) close_socket();
    io_.restart();
    io_.run_for(WAIT);
  }

  // Picks plain or TLS from whether the server reports a CA file. Then runs TCP connect, the TLS
  // handshake when present, and the WebSocket upgrade, each bounded by step(). The first error is
  // returned and the later steps are skipped.
  beast::error_code connect(const Dial& dial = {}) {
    if (server_.ca_file().empty()) {
      plain_.emplace(io_);
    } else {
      beast::error_code ec;
      // A CA load failure returns before any stream exists.
      if (dial.trust_dev_ca) tls_context_.load_verify_file(server_.ca_file().string(), ec);
      if (ec) return ec;
      tls_.emplace(io_, tls_context_);
      auto& ssl = tls_->next_layer();
      ssl.set_verify_mode(net::ssl::verify_peer);
      ssl.set_verify_callback(net::ssl::host_name_verification(dial.host));
      // make_address succeeds only for IP literals, so SNI is set only when dial.host is a name.
      net::ip::make_address(dial.host, ec);
      if (ec)
        SSL_set_tlsext_host_name(ssl.native_handle(), dial.host.c_str());  // names only, never addresses
    }
    // with_ws compiles this generic lambda for both stream types and calls the one that exists.
    return with_ws([&](auto& ws) -> beast::error_code {
      const tcp::endpoint endpoint(net::ip::address_v4::loopback(), server_.port());
      auto& socket = beast::get_lowest_layer(ws);
      if (auto ec = step([&](auto done) { socket.async_connect(endpoint, done); })) return ec;
      // Disables Nagle's algorithm so small frames are sent at once instead of being held back.
      socket.socket().set_option(tcp::no_delay(true));
      // Only the TLS stream has a handshake; if constexpr keeps this branch out of the plain
      // instantiation.
      if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
        if (auto ec = step(
                [&](auto done) { ws.next_layer().async_handshake(net::ssl::stream_base::client, done); }))
          return ec;
      }
      // The headers are copied into the decorator because it is kept on the stream after connect
      // returns. set() replaces a field of the same name, so a dialled header can override the
      // subprotocol line.
      ws.set_option(ws::stream_base::decorator([headers = dial.headers](ws::request_type& request) {
        request.set(http::field::sec_websocket_protocol, test_support::SUBPROTOCOL);
        for (const auto& [name, value] : headers)
          request.set(name, value);
      }));
      // Runs on this thread inside a pending read; that is the only place pongs are counted.
      ws.control_callback([this](ws::frame_type kind, beast::string_view) {
        if (kind == ws::frame_type::pong) ++pongs_;
      });
      // response_ is filled even when the upgrade is declined, which lets tests check the refusal
      // status.
      return step([&](auto done) { ws.async_handshake(response_, dial.host, dial.target, done); });
    });
  }

  const ws::response_type& response() const { return response_; }
  int pongs() const { return pongs_; }

  // The mode is set before every write because the stream keeps whichever of binary or text was
  // set last.
  beast::error_code write_binary(std::string_view bytes) {
    return with_ws([&](auto& ws) {
      ws.binary(true);
      return step([&](auto done) { ws.async_write(net::buffer(bytes), done); });
    });
  }
  beast::error_code write_text(std::string_view text) {
    return with_ws([&](auto& ws) {
      ws.text(true);
      return step([&](auto done) { ws.async_write(net::buffer(text), done); });
    });
  }
  // Sends an empty ping; its pong is counted only while a read is pending.
  beast::error_code ping() {
    return with_ws([&](auto& ws) { return step([&](auto done) { ws.async_ping({}, done); }); });
  }
  // Sends the close frame and waits until the server's close arrives or the step times out.
  beast::error_code close(const ws::close_reason& reason) {
    return with_ws([&](auto& ws) { return step([&](auto done) { ws.async_close(reason, done); }); });
  }
  // Leaves without a close frame.
  void close_socket() {
    // with_ws needs one of the streams to exist; the destructor checks this before calling. Errors
    // are ignored, and pending operations finish as aborted.
    with_ws([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
  }

  // The next message, or nullopt when none came in time; the read then stays pending for the next call.
  std::optional<Message> read(std::chrono::milliseconds timeout = WAIT) {
    // Starts nothing if a read is already pending or a result is waiting. This keeps Beast's
    // single outstanding read, and a timed-out read goes on to serve the next call.
    start_reading();
    if (!run_until([&] { return received_.has_value(); }, timeout)) return std::nullopt;
    // Clearing received_ lets the next call start a fresh read.
    return std::exchange(received_, std::nullopt);
  }
  // Control frames only show up while a read is pending.
  template <class Condition>
  bool run_reading_until(Condition condition, std::chrono::milliseconds timeout) {
    // While an unclaimed message waits in received_, no new read starts, so control frames are not
    // processed until read() takes it.
    start_reading();
    return run_until(condition, timeout);
  }

 private:
  template <class F>
  std::invoke_result_t<F&, PlainWs&> with_ws(F f) {
    if (plain_) return f(*plain_);
    return f(*tls_);
  }

  template <class Condition>
  bool run_until(Condition condition, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so many handlers running still end by the same moment.
    // run_one_until returns 0 when nothing ran before the deadline, or when no work is left, and
    // the condition then decides the result. If the condition already holds, nothing runs.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      io_.restart();
      if (io_.run_one_until(deadline) == 0) return condition();
    }
    return true;
  }

  // Runs one operation to its end; when time runs out, closing the socket ends it at once.
  template <class Start>
  beast::error_code step(Start start) {
    // The completion handler keeps only the error code and ignores byte counts.
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // Closing aborts the operation. The second run lets its handler write to result while that
    // local still exists; otherwise it would fire later into a dead stack frame. timeout is
    // returned whatever error the aborted handler carried.
    if (run_until([&] { return result.has_value(); }, WAIT)) return *result;
    close_socket();
    run_until([&] { return result.has_value(); }, WAIT);
    return beast::error::timeout;
  }

  // reading_ is cleared in the handler, and the message waits in received_ until read() takes it.
  void start_reading() {
    if (reading_ || received_) return;
    reading_ = true;
    with_ws([this](auto& ws) {
      // ws refers to the object held in the optional and lives as long as the Client. reason()
      // matters only when the error is websocket::error::closed. The buffer is cleared so the next
      // message does not append to this one.
      ws.async_read(buffer_, [this, &ws](beast::error_code ec, std::size_t) {
        reading_ = false;
        received_ = Message{ec, ws.got_binary(), beast::buffers_to_string(buffer_.data()), ws.reason()};
        buffer_.clear();
      });
    });
  }

  const ScriptedServer& server_;
  net::io_context io_;
  net::ssl::context tls_context_{net::ssl::context::tls_client};
  std::optional<PlainWs> plain_;
  std::optional<TlsWs> tls_;
  ws::response_type response_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  std::optional<Message> received_;
  int pongs_ = 0;
};

// The parameter is true for TLS; the instantiation names the runs "wss" and "ws".
class ScriptedServerOver : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
};

// One connection exercises the recorded request with path, query and case-insensitive headers,
// ordered frames each way, ping counting on both sides, and a close the client starts.
TEST_P(ScriptedServerOver, RecordsTheRequestAndCarriesFramesBothWaysUntilTheClientCloses) {
  auto server = start_server({.tls = tls()});
  ASSERT_TRUE(server);
  Client client(*server);
  const beast::error_code connected =
      client.connect({.target = "/v1/database/quillmere-chat/subscribe?connection_id=00ff&compression=None",
                      .headers = {{"Authorization", "Bearer token-1"}, {"X-Test-Case", "conversation"}}});
  ASSERT_FALSE(connected) << connected.message();
  EXPECT_EQ(client.response()[http::field::sec_websocket_protocol], test_support::SUBPROTOCOL);

  auto request = server->wait_connected(WAIT);
  ASSERT_TRUE(ok(request));
  EXPECT_EQ(request->path, "/v1/database/quillmere-chat/subscribe");
  EXPECT_EQ(request->query, "connection_id=00ff&compression=None");
  EXPECT_EQ(request->header("authorization"), "Bearer token-1");
  EXPECT_EQ(request->header("X-TEST-CASE"), "conversation");
  EXPECT_EQ(request->header("sec-websocket-protocol"), test_support::SUBPROTOCOL);
  EXPECT_EQ(request->header("cookie"), std::nullopt);

  // The length is explicit because the payload holds a zero byte that would end a C string; 0x00
  // and 0xff check that every byte survives.
  ASSERT_FALSE(client.write_binary(std::string("\x00\x01\x7f\x80\xff", 5)));
  // Text with bytes above 0x7f checks that text frames pass through unchanged.
  ASSERT_FALSE(client.write_text("h\xc3\xa9llo"));
  auto binary = server->wait_binary(WAIT);
  ASSERT_TRUE(ok(binary));
  EXPECT_EQ(*binary, (std::vector<std::uint8_t>{0x00, 0x01, 0x7f, 0x80, 0xff}));
  auto text = server->wait_frame(WAIT);
  ASSERT_TRUE(ok(text));
  ASSERT_TRUE(std::holds_alternative<TextFrame>(*text)) << describe(*text);
  EXPECT_EQ(std::get<TextFrame>(*text).text, "h\xc3\xa9llo");

  ASSERT_FALSE(client.ping());
  // The pong becomes visible only while the client has a read pending.
  EXPECT_TRUE(client.run_reading_until([&] { return client.pongs() == 1; }, WAIT));
  EXPECT_TRUE(ok(server->wait_pings(1, WAIT)));

  ASSERT_TRUE(ok(server->send_binary({0xde, 0xad, 0x00})));
  ASSERT_TRUE(ok(server->send_text("second")));
  auto first = client.read();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->error) << first->error.message();
  EXPECT_TRUE(first->binary);
  EXPECT_EQ(first->payload, std::string("\xde\xad\x00", 3));
  auto second = client.read();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->error) << second->error.message();
  EXPECT_FALSE(second->binary);
  EXPECT_EQ(second->payload, "second");

  // going_away is sent on the wire as 1001, the code the server is expected to record.
  EXPECT_FALSE(client.close({ws::close_code::going_away, "bye"}));
  auto close = server->wait_frame(WAIT);
  ASSERT_TRUE(ok(close));
  const auto* frame = std::get_if<CloseFrame>(&*close);
  ASSERT_NE(frame, nullptr) << describe(*close);
  EXPECT_EQ(frame->code, 1001);
  EXPECT_EQ(frame->reason, "bye");
  EXPECT_TRUE(ok(server->wait_closed(WAIT)));
}

// After go_silent the server neither answers pings nor records frames, but it still sends and
// still notices the client leaving.
TEST_P(ScriptedServerOver, SilenceLeavesPingsUnansweredWhileSendingGoesOn) {
  auto server = start_server({.tls = tls()});
  ASSERT_TRUE(server);
  Client client(*server);
  ASSERT_FALSE(client.connect());
  ASSERT_TRUE(ok(server->wait_connected(WAIT)));

  ASSERT_TRUE(ok(server->go_silent()));
  ASSERT_FALSE(client.ping());
  ASSERT_FALSE(client.write_text("unheard"));
  // Expected to time out, since no pong arrives within QUIET.
  EXPECT_FALSE(client.run_reading_until([&] { return client.pongs() > 0; }, QUIET));
  EXPECT_EQ(server->pings_received(), 0u);
  // The text written earlier was dropped unrecorded, so even a zero wait finds no frame.
  EXPECT_FALSE(ok(server->wait_frame(0ms)));

  ASSERT_TRUE(ok(server->send_binary({1, 2, 3})));
  auto message = client.read();
  ASSERT_TRUE(message);
  ASSERT_FALSE(message->error) << message->error.message();
  EXPECT_EQ(message->payload, "\x01\x02\x03");
  // Reading a message processes any control frames before it, so a pong would have been counted by
  // now.
  EXPECT_EQ(client.pongs(), 0);

  // Silent, yet the server still notices the client leave.
  client.close_socket();
  EXPECT_TRUE(ok(server->wait_closed(WAIT)));
}

// A drop flushes what was already sent, then ends TCP without a close frame; later sends fail.
TEST_P(ScriptedServerOver, DroppingDeliversWhatWasSentThenEndsWithoutACloseFrame) {
  auto server = start_server({.tls = tls()});
  ASSERT_TRUE(server);
  Client client(*server);
  ASSERT_FALSE(client.connect());
  ASSERT_TRUE(ok(server->wait_connected(WAIT)));

  ASSERT_TRUE(ok(server->send_binary({7})));
  ASSERT_TRUE(ok(server->drop_connection()));
  EXPECT_FALSE(ok(server->send_text("too late")));

  auto last = client.read();
  ASSERT_TRUE(last);
  ASSERT_FALSE(last->error) << last->error.message();
  EXPECT_EQ(last->payload, "\x07");
  auto end = client.read();
  ASSERT_TRUE(end);
  // A bare TCP end; TLS reports it as a stream cut short of its close_notify.
  const beast::error_code expected =
      tls() ? beast::error_code(net::ssl::error::stream_truncated) : beast::error_code(net::error::eof);
  // Plain TCP reports eof, while TLS reports stream_truncated because no close_notify came.
  EXPECT_EQ(end->error, expected) << end->error.message();
  EXPECT_TRUE(ok(server->wait_closed(WAIT)));
}

INSTANTIATE_TEST_SUITE_P(Transports, ScriptedServerOver, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

// Each case checks the HTTP status and the subprotocol the client saw. A refused upgrade still
// records its request. A subprotocol other than the one requested is still expected to give a
// successful handshake.
TEST(ScriptedServer, AnswersTheUpgradeAsConfiguredAndRecordsTheRequestEitherWay) {
  const std::string usual(test_support::SUBPROTOCOL);
  struct Case {
    const char* name;
    std::optional<std::string> subprotocol;
    std::optional<unsigned> refuse_status;
    http::status status;
    std::optional<std::string> answered;
  };
  const Case cases[] = {
      {"usual subprotocol", usual, std::nullopt, http::status::switching_protocols, usual},
      {"another subprotocol", "v2.other", std::nullopt, http::status::switching_protocols, "v2.other"},
      {"no subprotocol", std::nullopt, std::nullopt, http::status::switching_protocols, std::nullopt},
      {"refused", usual, 401, http::status::unauthorized, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server({.subprotocol = c.subprotocol, .refuse_status = c.refuse_status});
    ASSERT_TRUE(server);
    Client client(*server);
    const beast::error_code ec = client.connect({.target = "/subscribe?light=true"});
    // Beast reports a non-101 answer as upgrade_declined, and response() holds the refusal status.
    EXPECT_EQ(ec, c.refuse_status ? beast::error_code(ws::error::upgrade_declined) : beast::error_code{})
        << ec.message();
    EXPECT_EQ(client.response().result(), c.status);
    const auto header = client.response().find(http::field::sec_websocket_protocol);
    const std::optional<std::string> answered =
        header == client.response().end() ? std::nullopt : std::optional<std::string>(header->value());
    EXPECT_EQ(answered, c.answered);

    auto request = server->wait_connected(WAIT);
    ASSERT_TRUE(ok(request));
    EXPECT_EQ(request->path, "/subscribe");
    EXPECT_EQ(request->query, "light=true");
  }
}

// The server starts the close. The client's read ends with closed and the sent code and reason.
// The server records the client's answering close, and sending after the close fails.
TEST(ScriptedServer, ClosingHandshakeStartedByTheServerRecordsTheClientsAnswer) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> code;
    std::string reason;
    std::uint16_t echoed;  // a client answers a close without status with 1000
  };
  const Case cases[] = {
      {"status and reason", 4000, "going away", 4000},
      {"no status", std::nullopt, "", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server();
    ASSERT_TRUE(server);
    Client client(*server);
    ASSERT_FALSE(client.connect());
    ASSERT_TRUE(ok(server->wait_connected(WAIT)));

    ASSERT_TRUE(ok(server->send_close(c.code, c.reason)));
    auto message = client.read();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->error, beast::error_code(ws::error::closed)) << message->error.message();
    // A close sent without status reaches the client as close_code::none.
    EXPECT_EQ(message->close.code, c.code.value_or(ws::close_code::none));
    EXPECT_EQ(std::string(message->close.reason.data(), message->close.reason.size()), c.reason);

    auto answer = server->wait_frame(WAIT);
    ASSERT_TRUE(ok(answer));
    const auto* close = std::get_if<CloseFrame>(&*answer);
    ASSERT_NE(close, nullptr) << describe(*answer);
    EXPECT_EQ(close->code, c.echoed);
    EXPECT_EQ(close->reason, "");
    EXPECT_TRUE(ok(server->wait_closed(WAIT)));
    EXPECT_FALSE(ok(server->send_text("after the close")));
  }
}

// The second connection must show nothing from the first: the ping count starts at zero and the
// unread text is not delivered as its frame.
TEST(ScriptedServer, EachConnectionStartsAfresh) {
  auto server = start_server();
  ASSERT_TRUE(server);
  {
    Client first(*server);
    ASSERT_FALSE(first.connect({.target = "/first"}));
    ASSERT_FALSE(first.write_text("left over"));
    ASSERT_FALSE(first.ping());
    // Frames are read in order, so once the ping is counted the text is queued and left unread.
    ASSERT_TRUE(ok(server->wait_pings(1, WAIT)));
  }
  // Leaving the scope destroyed the first client, which closes its socket without a close frame.
  EXPECT_TRUE(ok(server->wait_closed(WAIT)));

  Client second(*server);
  ASSERT_FALSE(second.connect({.target = "/second"}));
  auto request = server->wait_connected(WAIT);
  ASSERT_TRUE(ok(request));
  EXPECT_EQ(request->path, "/second");
  EXPECT_EQ(server->pings_received(), 0u);
  ASSERT_FALSE(second.write_binary("\x05"));
  auto frame = server->wait_binary(WAIT);
  ASSERT_TRUE(ok(frame));
  EXPECT_EQ(*frame, std::vector<std::uint8_t>{5});
}

// The TLS handshake must fail unless the CA is trusted and the certificate names the dialled host.
// The host also serves as the Host header and, for names, SNI.
TEST(ScriptedServerTls, ClientAcceptsOnlyACertificateFromTheTrustedCaForTheNameItDialled) {
  struct Case {
    const char* name;
    std::vector<std::string> certificate_names;
    bool trust_dev_ca;
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"localhost", {}, true, "localhost", true},
      {"IPv4 literal", {}, true, "127.0.0.1", true},
      {"certificate for another host", {"other.example"}, true, "localhost", false},
      {"that host dialled by its name", {"other.example"}, true, "other.example", true},
      {"development CA not trusted", {}, false, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server({.tls = true, .certificate_names = c.certificate_names});
    ASSERT_TRUE(server);
    Client client(*server);
    const beast::error_code ec = client.connect({.host = c.host, .trust_dev_ca = c.trust_dev_ca});
    if (c.accepted) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(ok(server->wait_connected(WAIT)));
    } else {
      // Beast reports OpenSSL errors in the SSL category; ERR_GET_REASON takes the reason out of
      // the packed error value.
      EXPECT_EQ(ec.category(), net::error::get_ssl_category()) << ec.message();
      EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())), SSL_R_CERTIFICATE_VERIFY_FAILED)
          << ec.message();
    }
  }
}

// ---- the development certificate authority ----

struct TempDir {
  // mkdtemp replaces the trailing XXXXXX in place in the writable buffer. On failure only a
  // non-fatal failure is recorded, and path keeps the pattern.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "dev-tls-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// A stateless deleter built from any OpenSSL free function given as a template argument, so each
// unique_ptr alias below costs no extra storage.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using Cert = std::unique_ptr<X509, Freer<X509_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;

// Null when the file cannot be opened or holds no PEM certificate; tests assert non-null before
// use.
Cert read_cert(const fs::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PKey read_key(const fs::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  return PKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The whole file as raw bytes, or an empty string when it cannot be opened.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The nine permission bits. ~0u on stat failure can never equal an expected mode such as 0700.
unsigned permissions(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ~0u;
  return info.st_mode & 0777;
}

// Counts only whole days between notBefore and notAfter; for example, 3650 days and 5 hours gives
// 3650. Returns -1 when the difference cannot be computed.
long validity_days(X509* cert) {
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)) != 1) return -1;
  return days;
}

// Counts the serial's significant bits. A random 128-bit serial loses its leading bits when they
// are zero, hence the later check allows anything above 96.
int serial_bits(X509* cert) {
  Bignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  return serial ? BN_num_bits(serial.get()) : -1;
}

// Looks only at the first extension with this nid; an absent extension counts as not critical.
bool is_critical(X509* cert, int nid) {
  const int index = X509_get_ext_by_NID(cert, nid, -1);
  return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, index)) == 1;
}

// Lists only the entries directly in the directory, without recursing.
std::set<std::string> folder_entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(DevCertificates, CreatesACaAndAServerCertificateForLocalhostThenReusesThem) {
  TempDir temp;
  // The nested directories do not exist yet, so ensure_dev_certificates must create them.
  const fs::path dir = temp.path / "data" / "tls";
  auto files = chat_server::ensure_dev_certificates(dir);
  ASSERT_TRUE(ok(files));
  EXPECT_EQ(files->ca_cert, dir / "ca.pem");
  EXPECT_EQ(files->cert, dir / "server.pem");
  EXPECT_EQ(files->key, dir / "server.key");
  // No CA key is kept, and no temporary file is left behind.
  EXPECT_EQ(folder_entries(dir), (std::set<std::string>{"ca.pem", "server.pem", "server.key"}));
  // The directory is open only to its owner, and so is the private key.
  EXPECT_EQ(permissions(dir), 0700u);
  EXPECT_EQ(permissions(files->key), 0600u);

  Cert ca = read_cert(files->ca_cert);
  Cert cert = read_cert(files->cert);
  PKey key = read_key(files->key);
  ASSERT_TRUE(ca && cert && key);

  std::array<char, 256> subject{};
  X509_NAME_oneline(X509_get_subject_name(ca.get()), subject.data(), static_cast<int>(subject.size()));
  EXPECT_STREQ(subject.data(), "/CN=chat_server development CA");
  // Issued by itself and flagged as a CA.
  EXPECT_EQ(X509_check_issued(ca.get(), ca.get()), X509_V_OK);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_TRUE(is_critical(ca.get(), NID_basic_constraints));
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(EVP_PKEY_is_a(X509_get0_pubkey(ca.get()), "EC"));
  // Ten years of 365 days, plus up to two leap days.
  EXPECT_GE(validity_days(ca.get()), 3650);
  EXPECT_LE(validity_days(ca.get()), 3652);

  // The server certificate chains to the CA for a TLS server called localhost.
  Store store(X509_STORE_new());
  StoreContext context(X509_STORE_CTX_new());
  ASSERT_TRUE(store && context);
  ASSERT_EQ(X509_STORE_add_cert(store.get(), ca.get()), 1);
  ASSERT_EQ(X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr), 1);
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(context.get()), "localhost", 0);
  EXPECT_EQ(X509_verify_cert(context.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  // Both loopback addresses are named as IP entries, while an unrelated name and a private address
  // are not.
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "10.0.0.1", 0), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_TRUE(is_critical(cert.get(), NID_basic_constraints));
  // The extended key usage is server authentication only.
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
  EXPECT_GE(validity_days(cert.get()), 700);
  EXPECT_LE(validity_days(cert.get()), 800);
  // Random 128-bit serials: a shorter one would mean most of the randomness was lost.
  EXPECT_GT(serial_bits(ca.get()), 96);
  EXPECT_LE(serial_bits(ca.get()), 128);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cert.get())), 0);

  const std::string ca_pem = contents(files->ca_cert);
  const std::string cert_pem = contents(files->cert);
  // A second call with a complete, matching set reuses the files byte for byte.
  auto again = chat_server::ensure_dev_certificates(dir);
  ASSERT_TRUE(ok(again));
  EXPECT_EQ(contents(again->ca_cert), ca_pem);
  EXPECT_EQ(contents(again->cert), cert_pem);

  auto context_made = chat_server::make_server_tls_context(*again);
  EXPECT_TRUE(ok(context_made));
}

TEST(DevCertificates, RecreatesAnIncompleteSetAndRefusesOneThatLacksARequestedName) {
  TempDir temp;
  // Creates a set naming only other.example.
  auto files = chat_server::ensure_dev_certificates(temp.path, {"other.example"});
  ASSERT_TRUE(ok(files));
  const std::string first_ca = contents(files->ca_cert);

  // The default names include localhost, which the existing set lacks. The call is refused with a
  // message naming it, and the files stay as they were.
  auto for_localhost = chat_server::ensure_dev_certificates(temp.path);
  ASSERT_FALSE(for_localhost);
  EXPECT_THAT(for_localhost.error(), testing::HasSubstr("localhost"));
  EXPECT_EQ(contents(files->ca_cert), first_ca);  // refused, not replaced

  // Without the key the set is incomplete, so the next call recreates it with a new CA.
  fs::remove(files->key);
  auto recreated = chat_server::ensure_dev_certificates(temp.path, {"other.example"});
  ASSERT_TRUE(ok(recreated));
  EXPECT_NE(contents(recreated->ca_cert), first_ca);
  Cert ca = read_cert(recreated->ca_cert);
  Cert cert = read_cert(recreated->cert);
  ASSERT_TRUE(ca && cert);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "other.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 0);

  // An empty list, a name with a space and a name with a slash are each expected to be refused.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{}, std::vector<std::string>{"not a host"},
        std::vector<std::string>{"a/b"}}) {
    TempDir fresh;
    EXPECT_FALSE(chat_server::ensure_dev_certificates(fresh.path / "tls", names))
        << testing::PrintToString(names);
  }
}

TEST(DevCertificates, ServerContextRefusesAKeyThatIsNotTheCertificates) {
  TempDir one;
  TempDir two;
  auto a = chat_server::ensure_dev_certificates(one.path);
  auto b = chat_server::ensure_dev_certificates(two.path);
  ASSERT_TRUE(ok(a));
  ASSERT_TRUE(ok(b));
  EXPECT_TRUE(ok(chat_server::make_server_tls_context(*a)));
  // A key from another set, and a certificate path that does not exist, must each make the context
  // fail.
  EXPECT_FALSE(chat_server::make_server_tls_context({a->ca_cert, a->cert, b->key}));
  EXPECT_FALSE(chat_server::make_server_tls_context({a->ca_cert, one.path / "missing.pem", a->key}));
}

}  // namespace
