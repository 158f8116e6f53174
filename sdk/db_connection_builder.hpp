/*
 * Collects a connection's settings through rvalue-qualified setters that each consume the builder
 * and return it, so calls chain on a temporary. build checks that the URI and module name are set,
 * obtains a runtime, and waits there for the WebSocket connect. It then starts the message loop,
 * runs a parse loop on its own strand that feeds decoded messages into a channel, and assembles
 * the shared state of DbContextImpl around that channel, the outgoing sender, the client cache and
 * the pending-mutation channel.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "sdk/db_context.hpp"
#include "sdk/process_ids.hpp"
#include "sdk/runtime.hpp"
#include "sdk/websocket.hpp"
#include "support/panic.hpp"

namespace sdk {

// Collects where and how to connect and the three lifecycle callbacks, then opens the connection.
template <class M>
class DbConnectionBuilder {
 public:
  // A text that is not a URI is a caller error.
  DbConnectionBuilder with_uri(std::string_view uri) && {
    // parse_uri_reference also accepts relative references, so a text without a scheme is not
    // refused here.
    auto parsed = boost::urls::parse_uri_reference(uri);
    if (!parsed) support::panic("Unable to parse supplied URI: " + parsed.error().message());
    uri_ = boost::urls::url(*parsed);
    return std::move(*this);
  }
  DbConnectionBuilder with_module_name(std::string name) && {
    module_name_ = std::move(name);
    return std::move(*this);
  }
  // The credential the server gave an earlier connection, to connect as the same identity.
  DbConnectionBuilder with_token(std::optional<std::string> token) && {
    token_ = std::move(token);
    return std::move(*this);
  }
  DbConnectionBuilder with_light_mode(bool light) && {
    params_.light = light;
    return std::move(*this);
  }
  DbConnectionBuilder with_compression(client_api_messages::Compression compression) && {
    params_.compression = compression;
    return std::move(*this);
  }

  DbConnectionBuilder on_connect(OnConnectCallback<M> callback) && {
    // A second registration panics instead of replacing the first callback; the same holds for the
    // other two lifecycle callbacks.
    if (on_connect_) support::panic(single_callback_text("on_connect"));
    on_connect_ = std::move(callback);
    return std::move(*this);
  }
  DbConnectionBuilder on_connect_error(OnConnectErrorCallback<M> callback) && {
    if (on_connect_error_) support::panic(single_callback_text("on_connect_error"));
    on_connect_error_ = std::move(callback);
    return std::move(*this);
  }
  DbConnectionBuilder on_disconnect(OnDisconnectCallback<M> callback) && {
    if (on_disconnect_) support::panic(single_callback_text("on_disconnect"));
    on_disconnect_ = std::move(callback);
    return std::move(*this);
  }

  // Opens the WebSocket while the caller waits, starts the transport and the parse loop, and returns the
  // connection. Nothing is processed until the application runs the processing thread.
  std::expected<typename M::DbConnection, Error> build() && {
    // Both required settings are checked before any runtime is obtained or any connection is
    // attempted.
    if (!uri_ || !module_name_) {
      return std::unexpected(
          InternalError("A connection needs a URI (with_uri) and a module name (with_module_name)"));
    }
    auto runtime = enter_or_create_runtime();
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    // When no runtime was created here and this thread is already one of a runtime's threads, the
    // blocking connect below is refused and an error is returned.
    if (!runtime->owned && Runtime::current()) {
      return std::unexpected(
          InternalError("build() cannot wait for the connection on a thread of the runtime"));
    }
    // Blocks the calling thread until the connect coroutine finishes; a failure is wrapped as
    // FailedToConnect with the WebSocket error as its cause.
    auto connected = block_on(
        runtime->handle,
        websocket::WsConnection::connect(*uri_, *module_name_, token_, get_connection_id(), params_));
    if (!connected) {
      return std::unexpected(Error::FailedToConnect{
          InternalError("Failed to initiate WebSocket connection").with_cause(std::move(connected.error()))});
    }
    auto loop = websocket::spawn_message_loop(std::move(*connected), runtime->handle);
    auto [parsed_sender, parsed_receiver] = make_channel<ParsedMessage<M>>();
    // The parse loop is detached, so nothing here waits for it or sees how it ends; it reads the
    // loop's incoming messages and sends them on through parsed_sender.
    boost::asio::co_spawn(boost::asio::make_strand(runtime->handle),
                          parse_loop<M>(std::move(loop.incoming), std::move(parsed_sender)),
                          boost::asio::detached);

    auto inner = std::make_shared<support::Mutex<DbContextImplInner<M>>>();
    {
      // The lock guard ends with this block. Moving the owned runtime, which may be empty, into
      // the inner state ties its lifetime to the connection's shared state.
      auto state = inner->lock();
      state->runtime = std::move(runtime->owned);
      state->on_connect = std::move(on_connect_);
      state->on_connect_error = std::move(on_connect_error_);
      state->on_disconnect = std::move(on_disconnect_);
    }
    auto cache = std::make_shared<support::Mutex<ClientCache>>();
    // Every table of the module is made in the cache before any message can arrive.
    M::register_tables(*cache->lock());
    auto [mutation_sender, mutation_receiver] = make_channel<PendingMutation<M>>();
    // Positional initialisation, so the order must match DbContextImpl's fields. The outgoing
    // sender starts present, marking the connection active, and the identity starts empty until
    // the server's identity message is processed.
    DbContextImpl<M> imp{
        runtime->handle,
        std::move(inner),
        std::make_shared<support::Mutex<std::optional<Sender<client_api_messages::ClientMessage>>>>(
            std::move(loop.outgoing)),
        std::move(cache),
        std::make_shared<support::Mutex<Receiver<ParsedMessage<M>>>>(std::move(parsed_receiver)),
        std::make_shared<support::Mutex<Receiver<PendingMutation<M>>>>(std::move(mutation_receiver)),
        std::make_shared<support::Mutex<std::optional<lib::Identity>>>(),
        std::move(mutation_sender),
        std::make_shared<Wakeup>(),
    };
    return typename M::DbConnection(std::move(imp));
  }

 private:
  static std::string single_callback_text(std::string_view name) {
    return "DbConnectionBuilder can only register a single `" + std::string(name) +
           "` callback.\n\nInstead of registering multiple `" + std::string(name) +
           "` callbacks, register a single callback which does multiple operations.";
  }

  // Empty until with_module_name; build refuses to run without it.
  std::optional<std::string> module_name_;
  std::optional<std::string> token_;
  std::optional<boost::urls::url> uri_;
  OnConnectCallback<M> on_connect_;
  OnConnectErrorCallback<M> on_connect_error_;
  OnDisconnectCallback<M> on_disconnect_;
  // Light mode and compression stay at their defaults unless a setter changes them.
  websocket::WsParams params_;
};

}  // namespace sdk
