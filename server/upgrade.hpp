#pragma once

// Which upgrade requests the server accepts, decided before any WebSocket exists.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client_api_messages/compression.hpp"
#include "lib/connection_id.hpp"

namespace chat_server {

inline constexpr std::string_view SUBPROTOCOL = "v1.btavn.quillmeredb";
inline constexpr std::string_view DATABASE_NAME = "quillmere-chat";

// What a request to subscribe asked for.
struct SubscribeRequest {
  lib::ConnectionId connection_id;
  client_api_messages::Compression compression = client_api_messages::Compression::None;
  bool light = false;
  std::optional<std::string> token;  // from "Authorization: Bearer <token>"
};

// A plain HTTP answer instead of an upgrade.
struct Refusal {
  unsigned status;  // 400, 401 or 404
  std::string reason;
};

struct UpgradeHeaders {
  std::string_view target;        // path and query
  std::string_view subprotocols;  // Sec-WebSocket-Protocol, possibly a comma-separated list
  std::string_view authorization;
  bool is_websocket_upgrade = false;
};

// Checks path, query parameters, subprotocol and the form of the credentials; whether a token is known is
// the caller's business.
std::variant<SubscribeRequest, Refusal> check_upgrade(const UpgradeHeaders& request);

}  // namespace chat_server
