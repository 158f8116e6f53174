#pragma once

// The server's shared state: the chat module, every connected client and its subscriptions. It turns client
// messages into answers and reducer runs into the transaction updates each subscriber must see.
// Not thread-safe: every call comes from the server's one I/O thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_api_messages/client_message.hpp"
#include "client_api_messages/server_message.hpp"
#include "lib/connection_id.hpp"
#include "lib/identity.hpp"
#include "server/chat_module.hpp"
#include "support/bytes.hpp"

namespace chat_server {

namespace cam = client_api_messages;

// How the hub reaches one connection: it queues whole frames (compression byte and message).
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  virtual void send(support::Bytes frame) = 0;
};

struct ClientInfo {
  lib::Identity identity;
  lib::ConnectionId connection_id;
  cam::Compression compression = cam::Compression::None;
  bool light = false;
};

// The frame of a message under a compression: tag 0 and the message when it is at most 1024 bytes or no
// compression was asked for; otherwise the compression's tag and the compressed message.
support::Bytes encode_frame(const cam::ServerMessage& message, cam::Compression compression);

class Hub {
 public:
  using ClientKey = std::uint64_t;

  // Sends the client its IdentityToken, then runs client_connected.
  ClientKey connect(ClientInfo info, const std::string& token, std::shared_ptr<ClientLink> link);
  // Runs identity_disconnected when this was the identity's last connection.
  void disconnect(ClientKey key);
  void handle(ClientKey key, cam::ClientMessage message);

  std::size_t client_count() const noexcept { return clients_.size(); }
  const ChatModule& module() const noexcept { return module_; }

 private:
  enum class Kind : std::uint8_t { Single, Multi };
  struct Subscription {
    Kind kind;
    std::vector<Table> tables;  // one entry per query, so overlapping queries deliver a row twice
  };
  struct Client {
    ClientInfo info;
    std::shared_ptr<ClientLink> link;
    std::vector<Table> legacy;                       // the whole-set subscription
    std::map<std::uint32_t, Subscription> by_query;  // by query id
    std::vector<Table> watched() const;
  };
  struct Transaction {
    ChatModule::Outcome outcome;
    tavr::Timestamp timestamp;
    ClientKey caller;  // the client answered with the outcome; 0 for the lifecycle reducers
    lib::Identity caller_identity;
    lib::ConnectionId caller_connection_id;
    cam::ReducerCallInfo call;
    tavr::TimeDuration duration;
  };

  void call_reducer(ClientKey key, Client& client, cam::CallReducer call);
  void subscribe_legacy(Client& client, cam::Subscribe request);
  void subscribe_single(Client& client, cam::SubscribeSingle request);
  void subscribe_multi(Client& client, cam::SubscribeMulti request);
  void unsubscribe(Client& client, Kind kind, std::uint32_t request_id, cam::QueryId query_id);
  void one_off_query(Client& client, cam::OneOffQuery request);
  void broadcast(const Transaction& tx);

  void send(Client& client, const cam::ServerMessage& message);
  void subscription_error(Client& client, std::optional<std::uint32_t> request_id,
                          std::optional<std::uint32_t> query_id, std::string error);
  cam::TableUpdate current_rows(Table table, cam::Compression compression, bool as_deletes) const;
  cam::DatabaseUpdate changes_for(const std::vector<Table>& tables, const Changes& changes,
                                  cam::Compression compression) const;
  std::size_t connections_of(const lib::Identity& identity) const;

  ChatModule module_;
  std::map<ClientKey, Client> clients_;
  ClientKey next_key_ = 1;
};

}  // namespace chat_server
