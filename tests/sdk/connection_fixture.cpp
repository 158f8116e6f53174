/*
 * Provides Client, a connection to the chat module that logs every callback as a text line and
 * disconnects on destruction, and a fixture that starts the chat server, with or without TLS.
 * connect only builds the connection. subscribe_and_run then registers the table and reducer
 * handlers, subscribes to all users and messages and starts the processing thread, so tests read
 * what happened, in order, from the log. Row and reducer log lines name the event or status behind
 * them through the describe overloads.
 */
#include "connection_fixture.hpp"

#include <stdlib.h>

#include <fmt/format.h>

#include "server/dev_tls.hpp"

namespace connection_test {

std::string describe(const sdk::Status& status) {
  if (std::holds_alternative<sdk::Status::Committed>(status.kind)) return "Committed";
  if (const auto* failed = std::get_if<sdk::Status::Failed>(&status.kind))
    return "Failed(" + failed->message + ")";
  // Any status that is neither Committed nor Failed is reported as OutOfEnergy.
  return "OutOfEnergy";
}

std::string describe(const sdk::Event<mb::Reducer>& event) {
  using E = sdk::Event<mb::Reducer>;
  if (const auto* reducer = std::get_if<sdk::ReducerEvent<mb::Reducer>>(&event.kind)) {
    return "Reducer(" + std::string(reducer->reducer.reducer_name()) + ")";
  }
  if (std::holds_alternative<E::SubscribeApplied>(event.kind)) return "SubscribeApplied";
  if (std::holds_alternative<E::UnsubscribeApplied>(event.kind)) return "UnsubscribeApplied";
  if (std::holds_alternative<E::UnknownTransaction>(event.kind)) return "UnknownTransaction";
  // Event kinds not listed above all read as "other".
  return "other";
}

namespace {
std::string name_of(const mb::User& user) {
  return user.name ? *user.name : "<none>";
}
}  // namespace

std::unique_ptr<Client> connect(const ClientOptions& options) {
  auto client = std::make_unique<Client>();
  // Callbacks capture log rather than client, so none of them refers to the Client itself.
  auto log = client->log;
  auto built =
      mb::DbConnection::builder()
          .with_uri(options.uri)
          .with_module_name("quillmere-chat")
          .with_compression(options.compression)
          .with_light_mode(options.light)
          .with_token(options.token)
          .on_connect([log](const mb::DbConnection&, const lib::Identity& identity, std::string_view token) {
            // Logs whether a token came with the connection, not the token itself: the line ends
            // in token=true or token=false.
            log->add(fmt::format("connected {} token={}", identity.to_hex().view(), !token.empty()));
          })
          .on_disconnect([log](const mb::ErrorContext&, const std::optional<sdk::Error>& error) {
            log->add(error ? "disconnected: " + to_string(*error) : std::string("disconnected"));
          })
          .build();
  if (!built) {
    // A failed build still returns a Client, with the error recorded and no connection.
    client->build_error = built.error();
    return client;
  }
  client->connection.emplace(std::move(*built));
  return client;
}

void Client::subscribe_and_run() {
  // Needs a successful connect, since connection is dereferenced without a check.
  const mb::DbConnection& c = *connection;
  auto users = c.db.user();
  users.on_insert([log = log](const mb::EventContext& ctx, const mb::User& user) {
    log->add("user insert " + name_of(user) + " " + describe(ctx.event));
  });
  users.on_update([log = log](const mb::EventContext& ctx, const mb::User& old_row, const mb::User& new_row) {
    log->add("user update " + name_of(old_row) + "->" + name_of(new_row) + " " + describe(ctx.event));
  });
  users.on_delete([log = log](const mb::EventContext&, const mb::User& user) {
    log->add("user delete " + name_of(user));
  });
  c.db.message().on_insert([log = log](const mb::EventContext& ctx, const mb::Message& message) {
    log->add("message insert " + message.text + " " + describe(ctx.event));
  });
  c.reducers.on_send_message([log = log](const mb::ReducerEventContext& ctx, const std::string& text) {
    log->add("send_message " + text + " " + describe(ctx.event.status));
  });
  c.reducers.on_set_name([log = log](const mb::ReducerEventContext& ctx, const std::string& name) {
    log->add("set_name " + name + " " + describe(ctx.event.status));
  });
  c.subscription_builder()
      .on_applied([log = log](const mb::SubscriptionEventContext&) { log->add("applied"); })
      .on_error(
          [log = log](const mb::ErrorContext&, const sdk::Error& e) { log->add("error " + to_string(e)); })
      .subscribe({"SELECT * FROM user", "SELECT * FROM message"});
  // Started last, after every handler above is registered.
  thread = c.run_threaded();
}

Client::~Client() {
  // Without a processing thread nothing would ever apply the disconnect.
  if (connection && connection->disconnect() && thread.joinable()) log->wait_for("disconnected");
  // Also reached when there is no connection or disconnect reported failure. In those cases join
  // does not wait for a "disconnected" line.
  if (thread.joinable()) thread.join();
}

void ConnectionTest::start_server(bool tls) {
  chat_server::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  // Recorded before the TLS setup, so uri() picks the scheme even if an assertion below returns
  // early.
  tls_ = tls;
  if (tls) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("quillmere-connection-test-" + std::to_string(::getpid()));
    auto files = chat_server::ensure_dev_certificates(dir);
    ASSERT_TRUE(files) << files.error();
    auto context = chat_server::make_server_tls_context(*files);
    ASSERT_TRUE(context) << context.error();
    options.tls = *context;
    ca_file_ = files->ca_cert;
    // Points OpenSSL's default verification at the generated CA, so clients in this process accept
    // the server's certificate.
    setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  }
  auto started = chat_server::Server::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  server_ = std::move(*started);
}

std::string ConnectionTest::uri() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", server_->port());
}

}  // namespace connection_test
