/*
 * Decides from the request target and headers whether an upgrade is a valid subscribe request. The
 * path must end in /v1/database/<name>/subscribe with the expected database, the request must ask
 * for a WebSocket, connection_id and compression are required, the subprotocol must be offered,
 * and any Authorization header must be a nonempty Bearer token. The first failing check decides
 * the Refusal: 404 for path and database, 401 for credentials, 400 otherwise.
 */
#include "server/upgrade.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace chat_server {

namespace cam = client_api_messages;

namespace {
Refusal bad(std::string reason) {
  return {400, std::move(reason)};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool offers_subprotocol(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Each comma-separated entry is compared after trimming spaces and tabs, so a list like "a , "
    // followed by SUBPROTOCOL matches on its second entry; an empty list never matches.
    if (trim(list.substr(0, comma)) == SUBPROTOCOL) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}
}  // namespace

std::variant<SubscribeRequest, Refusal> check_upgrade(const UpgradeHeaders& request) {
  auto url = boost::urls::parse_origin_form(request.target);
  if (!url) return bad("malformed request target");

  // <base path>/v1/database/<name>/subscribe
  const std::string path = url->path();
  constexpr std::string_view suffix = "/subscribe";
  constexpr std::string_view marker = "/v1/database/";
  // rfind takes the last marker, so anything before it acts as the base path.
  const auto at = path.rfind(marker);
  // The last test demands a nonempty name: for "/v1/database/subscribe", 22 characters, the name
  // would start at 13 while the suffix starts at 12, so the answer is 404.
  if (at == std::string::npos || !std::string_view(path).ends_with(suffix) ||
      at + marker.size() >= path.size() - suffix.size()) {
    return Refusal{404, fmt::format("no such endpoint: {}", path)};
  }
  // For "/v1/database/quillmere-chat/subscribe", 37 characters, at is 0, the name starts at 13 and
  // runs 37 - 10 - 0 - 13 = 14 characters.
  const std::string_view database =
      std::string_view(path).substr(at + marker.size(), path.size() - suffix.size() - at - marker.size());
  if (database != DATABASE_NAME) return Refusal{404, fmt::format("no such database: {}", database)};
  if (!request.is_websocket_upgrade) return bad("expected a WebSocket upgrade request");

  SubscribeRequest out;
  bool have_connection_id = false, have_compression = false;
  // A repeated parameter is checked each time and the last valid value wins.
  for (const auto& param : url->params()) {
    if (param.key == "connection_id") {
      // Exactly the 32 digits; the parser alone would also take a "0x" prefix.
      auto id = lib::ConnectionId::from_hex(param.value);
      if (param.value.size() != 32 || !id) return bad("connection_id must be 32 hexadecimal digits");
      out.connection_id = *id;
      have_connection_id = true;
    } else if (param.key == "compression") {
      if (param.value == "None") {
        out.compression = cam::Compression::None;
      } else if (param.value == "Brotli") {
        out.compression = cam::Compression::Brotli;
      } else if (param.value == "Gzip") {
        out.compression = cam::Compression::Gzip;
      } else {
        return bad("compression must be None, Brotli or Gzip");
      }
      have_compression = true;
    } else if (param.key == "light") {
      if (param.value != "true" && param.value != "false") return bad("light must be true or false");
      out.light = param.value == "true";
    }
    // Other parameters are ignored, so that clients may add some without breaking older servers.
  }
  if (!have_connection_id) return bad("missing query parameter connection_id");
  if (!have_compression) return bad("missing query parameter compression");
  if (!offers_subprotocol(request.subprotocols)) {
    return bad(fmt::format("the subprotocol {} is required", SUBPROTOCOL));
  }
  if (!request.authorization.empty()) {
    constexpr std::string_view bearer = "Bearer ";
    // "Bearer" must match in case and be followed by one space and at least one character; an
    // empty header means no credentials at all.
    if (!request.authorization.starts_with(bearer) || request.authorization.size() == bearer.size()) {
      return Refusal{401, "credentials must be a Bearer token"};
    }
    out.token = std::string(request.authorization.substr(bearer.size()));
  }
  return out;
}

}  // namespace chat_server
