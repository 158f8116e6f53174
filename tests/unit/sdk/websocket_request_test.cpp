/*
 * Checks the client's WebSocket helpers. make_request turns a base URI, a database name, an
 * optional token, a connection id and WsParams into a subscribe URI plus headers, or into an
 * error. parse_response strips a one-byte compression tag from a server frame, decompresses the
 * rest and decodes it into a ServerMessage. encode_message serialises a ClientMessage. request_for
 * fixes the connection id at 1, so every expected URI carries a 32-digit hex id ending in 1.
 * framed builds frames for parse_response, and failures are pinned in both their display and their
 * debug text.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/url/parse.hpp>

#include "../hex_bytes.hpp"
#include "client_api_messages/compression.hpp"
#include "sdk/websocket.hpp"
#include "tavr/btavn.hpp"

namespace {

namespace cam = client_api_messages;
using sdk::websocket::make_request;
using sdk::websocket::parse_response;
using sdk::websocket::WsParams;
using testing::ElementsAre;
using testing::Pair;

// Uses database quillmere-chat unless a case names another. A test URI that fails to parse throws
// rather than returning an error, so a mistyped case fails the test instead of looking like an
// expected refusal.
std::expected<sdk::websocket::Request, sdk::websocket::WsError> request_for(
    std::string_view uri, WsParams params, std::optional<std::string> token = {},
    std::string_view db = "quillmere-chat") {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed) throw std::runtime_error("test URI does not parse");
  return make_request(*parsed, db, token, lib::ConnectionId::from_u128(1), params);
}

// The cases fix the scheme mapping: http becomes ws, https becomes wss, and ws and wss are kept.
// Port and bracketed IPv6 host stay as given. Any base path is kept, and
// v1/database/<db>/subscribe is joined after it whether or not the base ends in a slash.
// light=true appears only when the flag is set.
TEST(MakeRequest, BuildsTheSubscribeUri) {
  struct Case {
    std::string_view uri;
    WsParams params;
    std::string_view expected;
  };
  // WsParams here is {compression, light}; the compression shows up in the query by its variant
  // name.
  const std::vector<Case> cases = {
      {"http://example.com",
       {cam::Compression::Gzip, true},
       "ws://example.com/v1/database/quillmere-chat/subscribe?connection_id=00000000000000000000000000000001"
       "&compression=Gzip&light=true"},
      {"https://example.com/",
       {cam::Compression::Brotli, false},
       "wss://example.com/v1/database/quillmere-chat/subscribe?connection_id=00000000000000000000000000000001"
       "&compression=Brotli"},
      {"wss://example.com:4443/base/",
       {cam::Compression::None, false},
       "wss://example.com:4443/base/v1/database/quillmere-chat/subscribe"
       "?connection_id=00000000000000000000000000000001&compression=None"},
      {"ws://127.0.0.1:3000/db",
       {cam::Compression::Brotli, false},
       "ws://127.0.0.1:3000/db/v1/database/quillmere-chat/subscribe"
       "?connection_id=00000000000000000000000000000001&compression=Brotli"},
      {"http://[::1]:80",
       {cam::Compression::None, false},
       "ws://[::1]:80/v1/database/quillmere-chat/subscribe?connection_id=00000000000000000000000000000001"
       "&compression=None"},
  };
  for (const Case& c : cases) {
    auto request = request_for(c.uri, c.params);
    // ASSERT returns from the test on failure, so the next line never reads a value out of an
    // error result.
    ASSERT_TRUE(request.has_value()) << c.uri << ": " << to_string(request.error());
    EXPECT_EQ(request->uri.buffer(), c.expected);
  }
}

// Only lowercase http, https, ws and wss are accepted, so HTTP is refused. A base URI that already
// has a query is refused, and the error quotes that query text.
TEST(MakeRequest, RefusesWhatItCannotSend) {
  struct Case {
    std::string_view uri;
    std::string_view db;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"ftp://example.com", "quillmere-chat", "Unknown URI scheme ftp, expected http, https, ws or wss"},
      {"HTTP://example.com", "quillmere-chat", "Unknown URI scheme HTTP, expected http, https, ws or wss"},
      {"http://example.com/?a=1", "quillmere-chat", "Expected a URI without a query part, but found a=1"},
  };
  for (const Case& c : cases) {
    // Default params and no token, so each case fails on the URI or the database name alone.
    auto request = request_for(c.uri, {}, std::nullopt, c.db);
    ASSERT_FALSE(request.has_value()) << c.uri;
    EXPECT_EQ(to_string(request.error()), c.error);
  }
  // A database name that cannot be part of a path.
  auto spaced = request_for("http://example.com", {}, std::nullopt, "two words");
  ASSERT_FALSE(spaced.has_value());
  // Only the prefix is pinned; the debug text after UriError(InvalidUri( carries detail this test
  // leaves open.
  EXPECT_THAT(debug(spaced.error()), testing::StartsWith("UriError(InvalidUri("));
}

// The subprotocol header comes first in both requests. An authorization header of the form Bearer
// <token> follows only when a token is given.
TEST(MakeRequest, HeadersCarryTheSubprotocolAndOnlyAGivenToken) {
  auto anonymous = request_for("http://example.com", {});
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_THAT(anonymous->headers, ElementsAre(Pair("Sec-WebSocket-Protocol", "v1.btavn.quillmeredb")));

  auto with_token = request_for("http://example.com", {}, "abc.def");
  ASSERT_TRUE(with_token.has_value());
  EXPECT_THAT(with_token->headers, ElementsAre(Pair("Sec-WebSocket-Protocol", "v1.btavn.quillmeredb"),
                                               Pair("authorization", "Bearer abc.def")));

  // A header value cannot hold a line break: the token would smuggle in a header of its own.
  for (std::string bad : {std::string("abc\r\nX-Evil: 1"), std::string("a\nb"), std::string("nul\0", 4)}) {
    // The NUL case is built with an explicit length of 4 so the zero byte is inside the string;
    // constructing from the literal alone would stop before it.
    auto refused = request_for("http://example.com", {}, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(debug(refused.error()), "InvalidToken");
  }
  // Not every control character is refused: a tab inside the token still yields a request.
  EXPECT_TRUE(request_for("http://example.com", {}, std::string("tab\tok")).has_value());
}

// Alternative 3 of ServerMessage holds an IdentityToken. The parse tests check that index and the
// token text "token" to confirm a full round trip.
cam::ServerMessage identity_message() {
  return cam::ServerMessage{
      std::in_place_index<3>,
      cam::IdentityToken{lib::Identity::from_u256(tavr::u256(7)), "token", lib::ConnectionId::from_u128(9)}};
}

// The frame is one byte longer than the body, with the tag at index 0. An empty body gives a frame
// of just the tag.
std::vector<std::uint8_t> framed(std::uint8_t tag, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> frame(body.size() + 1);
  frame[0] = tag;
  std::copy(body.begin(), body.end(), frame.begin() + 1);
  return frame;
}

// Tags 0, 1 and 2 mean none, brotli and gzip. Every frame wraps the same encoded message, so each
// must decode to the same identity token.
TEST(ParseResponse, OpensEveryCompression) {
  const auto encoded = tavr::btavn::to_vec(identity_message()).value();
  std::vector<std::uint8_t> brotli, gzip;
  cam::brotli_compress(encoded, brotli);
  cam::gzip_compress(encoded, gzip);
  for (const auto& frame : {framed(0, encoded), framed(1, brotli), framed(2, gzip)}) {
    auto message = parse_response(support::Bytes(frame));
    ASSERT_TRUE(message.has_value()) << debug(message.error());
    ASSERT_EQ(message->index(), 3u);
    EXPECT_EQ(std::get<3>(*message).token, "token");
  }
}

TEST(ParseResponse, RowListsAreSlicesOfTheFrame) {
  auto inserts = cam::BtavnRowListBuilder::with_offsets();
  inserts.push(std::string("row"));
  cam::QueryUpdate query{cam::BtavnRowList(), std::move(inserts).finish()};
  cam::TableUpdate table{4097, "message", 1, {}};
  table.updates.emplace_back(std::in_place_index<0>, std::move(query));
  // The inserted row list is placed inside a table update, inside an initial subscription, so
  // decoding has to pass through several nested levels to reach it.
  cam::ServerMessage message{std::in_place_index<0>, cam::InitialSubscription{{{table}}, 1, {}}};
  const support::Bytes frame(framed(0, tavr::btavn::to_vec(message).value()));

  auto parsed = parse_response(frame);
  ASSERT_TRUE(parsed.has_value());
  // Path: ServerMessage alternative 0 (the initial subscription), its first table, and that
  // table's first update, alternative 0 holding the QueryUpdate built above.
  const auto& update = std::get<0>(std::get<0>(*parsed).database_update.tables[0].updates[0]);
  // shares_buffer_with shows that the decoded row data points into the frame's buffer rather than
  // into a separate copy.
  EXPECT_TRUE(update.inserts.rows_data().shares_buffer_with(frame));
}

// Three input shapes are pinned: an empty frame, an unknown tag 3, and tag 0 with no body. The
// last fails when reading the message's one-byte sum tag.
TEST(ParseResponse, FailuresNameTheirCause) {
  struct Case {
    std::vector<std::uint8_t> frame;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {{},
       "Received empty raw message, but valid messages always start with a one-byte compression flag",
       "EmptyMessage"},
      {{0x03, 0x00}, "Unrecognized compression scheme: 0x3", "UnknownCompressionScheme { scheme: 3 }"},
      {{0x00},
       "Failed to deserialize WebSocket message: data too short for u8: Expected 1, given 0",
       "DeserializeMessage { source: BufferLength { for_type: \"u8\", expected: 1, given: 0 } }"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_response(support::Bytes(c.frame));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(to_string(parsed.error()), c.display);
    EXPECT_EQ(debug(parsed.error()), c.debug);
  }
  // The bytes de ad are not accepted by either decoder. Only the prefix naming the codec is
  // pinned, since the rest of the message comes from the decompressor.
  for (std::uint8_t tag : {1, 2}) {
    auto parsed = parse_response(support::Bytes(std::vector<std::uint8_t>{tag, 0xde, 0xad}));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(to_string(parsed.error()),
                testing::StartsWith(std::string("Failed to decompress WebSocket message with ") +
                                    (tag == 1 ? "brotli: " : "gzip: ")));
  }
}

// Client messages are sent without the compression tag byte that server frames carry:
// encode_message equals the plain serialisation.
TEST(EncodeMessage, IsTheMessageWithoutPrefix) {
  cam::ClientMessage message{std::in_place_index<0>,
                             cam::CallReducer{"send_message", support::Bytes(hex_bytes("02 00 00 00 68 69")),
                                              0, cam::CallReducerFlags::Default}};
  EXPECT_EQ(sdk::websocket::encode_message(message), tavr::btavn::to_vec(message).value());
}

}  // namespace
