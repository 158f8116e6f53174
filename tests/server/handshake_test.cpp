// The upgrade request, identities and tokens, and TLS.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "server/dev_tls.hpp"
#include "server_fixture.hpp"

namespace chat_server_test {
namespace {

using ::testing::HasSubstr;

using HandshakeTest = ChatServerTest;

// Each case upgrades a new connection with its own path, compression, light flag and offered
// subprotocols, and expects the server to choose SUBPROTOCOL and to send an IdentityToken first
// that echoes the connection id and carries a nonzero identity and a nonempty token.
TEST_F(HandshakeTest, AcceptsWellFormedSubscribeRequests) {
  struct Case {
    const char* what;
    std::string path;
    cam::Compression compression;
    bool light;
    std::string subprotocols;
  };
  // The "below a base path" case requires the subscribe path to be accepted under an extra prefix,
  // and the last case offers two comma-separated subprotocols of which only the second is the one
  // the server must pick.
  const Case cases[] = {
      {"plain", std::string(SUBSCRIBE_PATH), cam::Compression::None, false, std::string(SUBPROTOCOL)},
      {"below a base path", "/base/dir" + std::string(SUBSCRIBE_PATH), cam::Compression::None, false,
       std::string(SUBPROTOCOL)},
      {"Brotli and light", std::string(SUBSCRIBE_PATH), cam::Compression::Brotli, true,
       std::string(SUBPROTOCOL)},
      {"Gzip", std::string(SUBSCRIBE_PATH), cam::Compression::Gzip, false, std::string(SUBPROTOCOL)},
      {"subprotocol among others", std::string(SUBSCRIBE_PATH), cam::Compression::None, false,
       "v2.other.proto, " + std::string(SUBPROTOCOL)},
  };
  for (const auto& c : cases) {
    // All cases share one test body, so the trace labels any failure with the case that caused it.
    SCOPED_TRACE(c.what);
    // A new id for each case keeps the connections from sharing a connection id.
    const auto id = fresh_connection_id();
    auto options = connect_options(c.path + "?" + subscribe_query(id, c.compression, c.light));
    // connect_options fills only port and target, so the offered subprotocols are set here.
    options.subprotocol = c.subprotocols;
    auto client = TestClient::connect(options);
    // On refusal the error carries the HTTP status, the response body and the transport error, all
    // printed to show why.
    ASSERT_TRUE(client) << client.error().status << " " << client.error().body << " " << client.error().error;
    EXPECT_EQ((*client)->accepted_subprotocol(), SUBPROTOCOL);
    auto hello = (*client)->next_as<cam::IdentityToken>();
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->connection_id, id);
    EXPECT_NE(hello->identity, lib::Identity::ZERO);
    EXPECT_FALSE(hello->token.empty());
  }
}

// Each case must be refused before the upgrade with the given HTTP status and a body that names
// the part at fault, e.g. the database name or the query parameter.
TEST_F(HandshakeTest, RefusesBadRequestsWithAnHttpError) {
  // Kept as text so cases can cut, extend or overwrite its digits.
  const std::string id = std::string(fresh_connection_id().to_hex().view());
  // A valid query string, used wherever another part of the request is the one under test.
  const std::string good = "connection_id=" + id + "&compression=None";
  const std::string path(SUBSCRIBE_PATH);
  struct Case {
    const char* what;
    std::string target;
    // std::nullopt means no subprotocol is offered at all.
    std::optional<std::string> subprotocol;
    unsigned status;
    const char* reason_mentions;
  };
  // The digit cases take the hex id as 32 digits: dropping the first gives 31, appending "0" gives
  // 33, and "0x" replaces the first two digits so the length stays 32 and only the prefix is
  // wrong.
  const Case cases[] = {
      {"another database", "/v1/database/other-db/subscribe?" + good, std::string(SUBPROTOCOL), 404,
       "other-db"},
      {"another endpoint", "/v1/database/quillmere-chat/publish?" + good, std::string(SUBPROTOCOL), 404,
       "publish"},
      {"no connection_id", path + "?compression=None", std::string(SUBPROTOCOL), 400, "connection_id"},
      {"31 digits", path + "?connection_id=" + id.substr(1) + "&compression=None", std::string(SUBPROTOCOL),
       400, "connection_id"},
      {"33 digits", path + "?connection_id=" + id + "0&compression=None", std::string(SUBPROTOCOL), 400,
       "connection_id"},
      {"not hexadecimal", path + "?connection_id=" + std::string(32, 'g') + "&compression=None",
       std::string(SUBPROTOCOL), 400, "connection_id"},
      {"0x prefix", path + "?connection_id=0x" + id.substr(2) + "&compression=None", std::string(SUBPROTOCOL),
       400, "connection_id"},
      {"no compression", path + "?connection_id=" + id, std::string(SUBPROTOCOL), 400, "compression"},
      {"unknown compression", path + "?connection_id=" + id + "&compression=Zstd", std::string(SUBPROTOCOL),
       400, "compression"},
      {"light not a flag", path + "?" + good + "&light=yes", std::string(SUBPROTOCOL), 400, "light"},
      {"no subprotocol", path + "?" + good, std::nullopt, 400, "subprotocol"},
      {"another subprotocol", path + "?" + good, "v1.json.other", 400, "subprotocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto options = connect_options(c.target);
    options.subprotocol = c.subprotocol;
    auto client = TestClient::connect(options);
    // Streaming "upgraded" explains a failure where the server accepted a request it should have
    // refused.
    ASSERT_FALSE(client) << "upgraded";
    EXPECT_EQ(client.error().status, c.status) << client.error().error;
    EXPECT_THAT(client.error().body, HasSubstr(c.reason_mentions));
    EXPECT_FALSE(client.error().body.empty());
  }
  // Nothing refused was counted as a client, and the server still serves.
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(server_->client_count(), 1u);
}

// Two joins without a token must get different identities and tokens; presenting the first token
// on a new connection must give back the first identity.
TEST_F(HandshakeTest, IssuedTokenGivesTheSameIdentityBack) {
  auto first = join();
  ASSERT_TRUE(first) << first.error();
  auto second = join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->hello.identity, second->hello.identity);
  EXPECT_NE(first->hello.token, second->hello.token);

  auto again = join({.token = first->hello.token});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->hello.identity, first->hello.identity);
  // The hello echoes the new connection's own id, not the id of the connection the token came
  // from.
  EXPECT_EQ(again->hello.connection_id, again->connection_id);

  // A token still works once every connection of its identity has gone.
  const auto identity = first->hello.identity;
  const auto token = first->hello.token;
  // Resetting both owners closes every connection that had this identity.
  first->client.reset();
  again->client.reset();
  auto later = join({.token = token});
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->hello.identity, identity);
}

// Both a string that was never issued and an issued token with one character changed must be
// refused with 401 instead of being upgraded.
TEST_F(HandshakeTest, UnknownTokenIsRefusedWith401) {
  auto known = join();
  ASSERT_TRUE(known) << known.error();
  std::string altered = known->hello.token;
  // The last character is flipped: a '0' becomes '1' and any other character becomes '0', so the
  // altered token always differs from the issued one.
  altered.back() = altered.back() == '0' ? '1' : '0';
  for (const std::string& token : {std::string("not-a-token"), altered}) {
    SCOPED_TRACE(token);
    auto options = connect_options(std::string(SUBSCRIBE_PATH) + "?" +
                                   subscribe_query(fresh_connection_id(), cam::Compression::None));
    options.authorization = "Bearer " + token;
    auto client = TestClient::connect(options);
    ASSERT_FALSE(client) << "upgraded";
    EXPECT_EQ(client.error().status, 401u) << client.error().error;
  }
}

// Without the fixture: certificates are made in a per-process temporary directory, a server is
// started with the resulting TLS context, and a client that trusts the generated CA must complete
// a full join and reducer call.
TEST(ChatServerTls, ServesWssWithTheDevelopmentCertificate) {
  spdlog::set_level(spdlog::level::off);
  // The process id in the directory name keeps concurrent test processes from sharing certificate
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("chat_server_tls_test-{}", ::getpid());
  // Removing the directory first makes ensure_dev_certificates start from an empty directory.
  std::filesystem::remove_all(dir);
  auto files = chat_server::ensure_dev_certificates(dir);
  ASSERT_TRUE(files) << files.error();
  auto context = chat_server::make_server_tls_context(*files);
  ASSERT_TRUE(context) << context.error();
  chat_server::ServerOptions server_options;
  // Port 0 takes an ephemeral port, read back through port().
  server_options.port = 0;
  server_options.tls = *context;
  auto server = chat_server::Server::start(server_options);
  ASSERT_TRUE(server) << server.error();

  const auto id = fresh_connection_id();
  ConnectOptions options;
  options.port = (*server)->port();
  options.target = std::string(SUBSCRIBE_PATH) + "?" + subscribe_query(id, cam::Compression::Gzip);
  // Setting ca_file gives a TLS client that trusts the generated CA; resetting it below gives a
  // plain client.
  options.ca_file = files->ca_cert;
  auto client = TestClient::connect(options);
  ASSERT_TRUE(client) << client.error().error;
  auto hello = (*client)->next_as<cam::IdentityToken>();
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->connection_id, id);
  // The unasked frames are drained up to the barrier because call_and_wait needs the reducer's
  // reply to be the next frame.
  auto unasked = (*client)->until_barrier();
  ASSERT_TRUE(unasked) << unasked.error();
  auto tx = call_and_wait(**client, send_message("over TLS", 1));
  ASSERT_TRUE(tx) << tx.error();
  EXPECT_TRUE(committed(*tx)) << describe(*tx);

  // A plain WebSocket client gets no HTTP answer from the TLS port.
  options.ca_file.reset();
  // The plain attempt gets no HTTP answer, so this bounds how long it waits.
  options.timeout = std::chrono::milliseconds(2'000);
  auto plain = TestClient::connect(options);
  ASSERT_FALSE(plain);
  // Status 0 means no HTTP status line came back at all.
  EXPECT_EQ(plain.error().status, 0u);

  // The client is closed before the server stops, and the certificate directory is removed last.
  client->reset();
  (*server)->stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace chat_server_test
