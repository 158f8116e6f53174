#pragma once

// An in-process chat_server on an ephemeral loopback port, and the steps most tests take with it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "server/server.hpp"
#include "test_client.hpp"

namespace chat_server_test {

// A client past the upgrade, with the IdentityToken it got first.
struct Joined {
  // Owns the connection; resetting it closes that client.
  std::unique_ptr<TestClient> client;
  lib::ConnectionId connection_id;
  cam::IdentityToken hello;
  // What came after the IdentityToken without being asked for (up to a barrier).
  std::vector<Frame> unasked;
};

// The defaults give an uncompressed, non-light, unauthenticated join over plain WebSocket.
struct JoinOptions {
  cam::Compression compression = cam::Compression::None;
  bool light = false;
  std::optional<std::string> token = std::nullopt;
  std::optional<std::filesystem::path> ca_file = std::nullopt;
  // Receive buffer size handed to the client; std::nullopt leaves it unset.
  std::optional<int> receive_buffer_bytes = std::nullopt;
};

class ChatServerTest : public ::testing::Test {
 protected:
  // Logging is silenced once for the whole suite.
  static void SetUpTestSuite() { spdlog::set_level(spdlog::level::off); }

  // Address and port are overwritten whatever the caller passed, so the server always binds
  // loopback on an ephemeral port. If start fails, the ASSERT returns from this function only and
  // server_ is left as it was.
  void start_server(chat_server::ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    auto started = chat_server::Server::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  void SetUp() override { start_server(); }

  void restart_server(chat_server::ServerOptions options) {
    // The old server and its sessions are destroyed before the new one starts.
    server_.reset();
    start_server(std::move(options));
  }

  // Only port and target are set; callers add subprotocol, authorization or TLS as needed.
  ConnectOptions connect_options(std::string target) const {
    ConnectOptions options;
    options.port = server_->port();
    options.target = std::move(target);
    return options;
  }

  // Failures come back as strings rather than assertions, so the caller chooses ASSERT or EXPECT
  // and each message says which step failed.
  std::expected<Joined, std::string> join(const JoinOptions& how = {}) const {
    Joined joined;
    joined.connection_id = fresh_connection_id();
    auto options = connect_options(std::string(SUBSCRIBE_PATH) + "?" +
                                   subscribe_query(joined.connection_id, how.compression, how.light));
    // A token is sent as a Bearer authorization header; without one the server issues a new
    // identity.
    if (how.token) options.authorization = "Bearer " + *how.token;
    options.ca_file = how.ca_file;
    options.receive_buffer_bytes = how.receive_buffer_bytes;
    auto client = TestClient::connect(options);
    if (!client) {
      return std::unexpected(fmt::format("refused: {} {} ({})", client.error().status, client.error().body,
                                         client.error().error));
    }
    joined.client = std::move(*client);
    auto hello = joined.client->next_as<cam::IdentityToken>();
    // The first frame must be the IdentityToken.
    if (!hello) return std::unexpected("first message: " + hello.error());
    joined.hello = std::move(*hello);
    // Frames sent unprompted are collected up to a barrier, so the next frame is the answer to the
    // caller's next request.
    auto unasked = joined.client->until_barrier();
    if (!unasked) return std::unexpected(unasked.error());
    joined.unasked = std::move(*unasked);
    return joined;
  }

  // The server ends a session a little after the client's side is gone; poll until it has.
  ::testing::AssertionResult wait_for_clients(std::size_t n,
                                              std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const {
    // Polls every 10 ms until the count equals n or the timeout passes; the failure reports the
    // last count seen.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t count = server_->client_count();
      if (count == n) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure()
               << count << " clients after " << timeout.count() << " ms, expected " << n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Replaced by restart_server; null only if start failed.
  std::unique_ptr<chat_server::Server> server_;
};

template <class Args>
cam::ClientMessage call(std::string reducer, const Args& args, std::uint32_t request_id) {
  // Arguments are encoded with btavn and value() takes the result without checking for failure.
  return cam::ClientMessage{
      cam::CallReducer{std::move(reducer), support::Bytes(tavr::btavn::to_vec(args).value()), request_id}};
}

inline cam::ClientMessage send_message(std::string text, std::uint32_t request_id) {
  return call("send_message", SendMessageArgs{std::move(text)}, request_id);
}

inline cam::ClientMessage set_name(std::string name, std::uint32_t request_id) {
  return call("set_name", SetNameArgs{std::move(name)}, request_id);
}

inline cam::ClientMessage subscribe_multi(std::vector<std::string> queries, std::uint32_t request_id,
                                          std::uint32_t query_id) {
  // The braces build the query id value from query_id.
  return cam::ClientMessage{cam::SubscribeMulti{std::move(queries), request_id, {query_id}}};
}

// Sends the message and returns the caller's TransactionUpdate, which must be the next frame.
inline std::expected<cam::TransactionUpdate, std::string> call_and_wait(TestClient& client,
                                                                        const cam::ClientMessage& message) {
  // A failed send is returned at once without waiting for a reply.
  if (auto sent = client.send(message); !sent) return std::unexpected(sent.error());
  return client.next_as<cam::TransactionUpdate>();
}

inline std::string describe(const cam::TransactionUpdate& tx) {
  return describe(cam::ServerMessage{tx});
}

// Fails the test unless nothing waits for the client before a barrier.
inline void expect_nothing_pending(TestClient& client) {
  // Any frame before the barrier is reported as a separate failure; a failed barrier wait ends the
  // check early.
  auto before = client.until_barrier();
  ASSERT_TRUE(before) << before.error();
  for (const auto& frame : *before)
    ADD_FAILURE() << "unexpected " << describe(frame.message);
}

inline const cam::DatabaseUpdate* committed(const cam::TransactionUpdate& tx) {
  // Returns null unless the transaction committed, so it also works as a true/false test.
  return std::get_if<cam::UpdateStatus::COMMITTED>(&tx.status);
}

inline std::optional<std::string> failure(const cam::TransactionUpdate& tx) {
  // The failure text of a FAILED transaction, std::nullopt for any other status.
  if (const auto* text = std::get_if<cam::UpdateStatus::FAILED>(&tx.status)) return *text;
  return std::nullopt;
}

}  // namespace chat_server_test
