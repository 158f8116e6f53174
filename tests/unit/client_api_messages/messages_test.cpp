/*
 * Checks the wire encoding of client and server messages against fixed bytes, round trips and
 * decode errors. Client messages are compared with golden hex and then round-tripped. Each server
 * message type is encoded, decoded and encoded again, and the two byte strings are compared.
 * Smaller cases check field layout, ignored trailing bytes, and the error texts that short or bad
 * input produces. Helpers build sample updates holding all three query update variants.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../hex_bytes.hpp"
#include "client_api_messages/client_message.hpp"
#include "client_api_messages/server_message.hpp"

namespace {

namespace cam = client_api_messages;
using tavr::btavn::from_bytes;
using tavr::btavn::to_vec;

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  // Comparing hex strings makes a failing EXPECT print readable bytes.
  return support::to_hex(bytes);
}

template <class T>
std::string error_text(std::string_view hex) {
  auto r = from_bytes<T>(hex_bytes(hex));
  // Returns "decoded" on success, so a test expecting an error text fails with a clear value.
  return r ? "decoded" : fmt::to_string(r.error());
}

// Encode, decode, encode again: both encodings must be the same bytes.
template <class T>
void expect_round_trip(const T& message) {
  const auto bytes = to_vec(message).value();
  // The round trip compares the variant index and the encoded bytes, not decoded values.
  auto back = from_bytes<T>(bytes);
  ASSERT_TRUE(back.has_value()) << fmt::to_string(back.error());
  EXPECT_EQ(back->index(), message.index());
  // The variant's name is printed when the bytes differ.
  EXPECT_EQ(hex_of(to_vec(*back).value()), hex_of(bytes)) << T::tavr_variant_names[message.index()];
}

support::Bytes bytes_of(std::string_view hex) {
  return support::Bytes(hex_bytes(hex));
}

cam::QueryUpdate sample_update() {
  // A fixed size of 2 matches the uint16_t rows, while the deletes use offsets because they hold a
  // variable-length string.
  auto inserts = cam::BtavnRowListBuilder::fixed_size(2);
  inserts.push(std::uint16_t{7});
  inserts.push(std::uint16_t{8});
  auto deletes = cam::BtavnRowListBuilder::with_offsets();
  deletes.push(std::string("gone"));
  return {std::move(deletes).finish(), std::move(inserts).finish()};
}

cam::DatabaseUpdate sample_database_update() {
  cam::TableUpdate table{4096, "message", 3, {}};
  // Query update variants 0, 1 and 2 in that order: one uncompressed update, then Brotli bytes,
  // then gzip bytes. LayoutsOfTheSmallCases checks they decode back in this order.
  table.updates.emplace_back(std::in_place_index<0>, sample_update());
  table.updates.emplace_back(std::in_place_index<1>, bytes_of("01 02"));
  table.updates.emplace_back(std::in_place_index<2>, bytes_of("03"));
  // The second table carries no query updates at all.
  return {{table, cam::TableUpdate{4097, "user", 0, {}}}};
}

TEST(ClientMessage, GoldenBytes) {
  struct Case {
    const char* what;
    cam::ClientMessage message;
    const char* hex;
  };
  // Each hex string opens with the variant tag byte, and counts and lengths follow as 4-byte
  // little-endian values. For example, "send_message" has 12 characters and is preceded by 0c 00
  // 00 00.
  const Case cases[] = {
      {"UnsubscribeMulti", cam::UnsubscribeMulti{7, {2}}, "06  07 00 00 00  02 00 00 00"},
      {"Unsubscribe", cam::Unsubscribe{7, {2}}, "05  07 00 00 00  02 00 00 00"},
      {"Subscribe", cam::Subscribe{{"SELECT * FROM user", "SELECT * FROM message"}, 1},
       "01  02 00 00 00"
       "12 00 00 00 53454c454354202a2046524f4d2075736572"
       "15 00 00 00 53454c454354202a2046524f4d206d657373616765"
       "01 00 00 00"},
      {"CallReducer with empty args", cam::CallReducer{"send_message", {}, 3, cam::CallReducerFlags::Default},
       "00  0c 00 00 00 73656e645f6d657373616765  00 00 00 00  03 00 00 00  00"},
      {"CallReducer with args and flag",
       cam::CallReducer{"f", bytes_of("aa bb"), 1, cam::CallReducerFlags::NoSuccessNotify},
       "00  01 00 00 00 66  02 00 00 00 aa bb  01 00 00 00  01"},
      {"SubscribeMulti with no queries", cam::SubscribeMulti{{}, 9, {5}},
       "04  00 00 00 00  09 00 00 00  05 00 00 00"},
      {"SubscribeSingle", cam::SubscribeSingle{"q", 2, {3}}, "03  01 00 00 00 71  02 00 00 00  03 00 00 00"},
      {"OneOffQuery", cam::OneOffQuery{bytes_of("0102"), "q"}, "02  02 00 00 00 01 02  01 00 00 00 71"},
  };
  for (const auto& c : cases) {
    // Checks the golden bytes first, then that decoding reproduces them.
    EXPECT_EQ(hex_of(to_vec(c.message).value()), hex_of(hex_bytes(c.hex))) << c.what;
    expect_round_trip(c.message);
  }
  // Tag 7 follows the highest tag used above, 6, so it names no ClientMessage.
  EXPECT_EQ(error_text<cam::ClientMessage>("07"), "unknown tag 0x7 for sum type ClientMessage");
  // A complete CallReducer whose final flag byte is 2, beyond the 00 and 01 the cases above use.
  EXPECT_EQ(error_text<cam::ClientMessage>("00 01 00 00 00 66 00 00 00 00 01 00 00 00 02"),
            "unknown tag 0x2 for sum type CallReducerFlags");
}

TEST(ServerMessage, EveryVariantRoundTrips) {
  const auto id = lib::Identity::from_claims("issuer", "subject");
  // The 128-bit value is built from two 64-bit halves, with the high half shifted left by 64.
  const auto conn = lib::ConnectionId::from_u128((tavr::u128{0x0102030405060708} << 64) | 0x090a0b0c0d0e0f10);
  const auto at = tavr::Timestamp::from_micros_since_unix_epoch(1'700'000'000'000'000);
  const auto took = tavr::TimeDuration::from_micros(250);
  const cam::ReducerCallInfo call{"send_message", 4, bytes_of("05 00 00 00 68 65 6c 6c 6f"), 12};
  // One message of each type, with TransactionUpdate appearing once for each UpdateStatus variant.
  const std::vector<cam::ServerMessage> messages{
      cam::InitialSubscription{sample_database_update(), 1, took},
      cam::TransactionUpdate{cam::UpdateStatus(std::in_place_index<0>, sample_database_update()),
                             at,
                             id,
                             conn,
                             call,
                             {1234},
                             took},
      cam::TransactionUpdate{cam::UpdateStatus(std::in_place_index<1>, "Messages must not be empty"),
                             at,
                             id,
                             conn,
                             call,
                             {0},
                             took},
      cam::TransactionUpdate{
          cam::UpdateStatus(std::in_place_index<2>, cam::OutOfEnergy{}), at, id, {}, call, {0}, took},
      cam::TransactionUpdateLight{7, sample_database_update()},
      cam::IdentityToken{id, "token", conn},
      cam::OneOffQueryResponse{bytes_of("01"), "bad query", {{"user", sample_update().inserts}}, took},
      cam::SubscribeApplied{2, 30, {3}, {4096, "message", cam::TableUpdate{4096, "message", 1, {}}}},
      cam::UnsubscribeApplied{2, 30, {3}, {4096, "message", sample_database_update().tables[0]}},
      cam::SubscriptionError{5, 1, 2, 3, "no such table"},
      cam::SubscribeMultiApplied{3, 40, {2}, sample_database_update()},
      cam::UnsubscribeMultiApplied{3, 40, {2}, {}},
  };
  for (const auto& m : messages)
    expect_round_trip(m);
}

TEST(ServerMessage, IdentityTokenDecodesAndIgnoresTrailingBytes) {
  const std::string identity(64, 'a'), connection(32, 'b');
  // The identity's 64 hex digits come first, then the length-prefixed token, then the connection
  // id's 32 digits. The final ff byte is left unread without causing an error.
  auto message =
      from_bytes<cam::ServerMessage>(hex_bytes("03" + identity + "03 00 00 00 74 6f 6b" + connection + "ff"));
  ASSERT_TRUE(message.has_value()) << fmt::to_string(message.error());
  const auto& token = std::get<cam::IdentityToken>(*message);
  // to_hex gives back the same lowercase digits that were decoded.
  EXPECT_EQ(token.identity.to_hex().view(), identity);
  EXPECT_EQ(token.token, "tok");
  EXPECT_EQ(token.connection_id.to_hex().view(), connection);
}

TEST(ServerMessage, LayoutsOfTheSmallCases) {
  // SubscriptionError with every option absent: duration, 01 01 01, the text.
  EXPECT_EQ(hex_of(to_vec(cam::ServerMessage{cam::SubscriptionError{9, {}, {}, {}, "e"}}).value()),
            hex_of(hex_bytes("07  09 00 00 00 00 00 00 00  01 01 01  01 00 00 00 65")));
  // OutOfEnergy has no payload: the timestamp follows its tag directly.
  const auto out_of_energy =
      to_vec(cam::TransactionUpdate{cam::UpdateStatus(std::in_place_index<2>, cam::OutOfEnergy{}),
                                    tavr::Timestamp::from_micros_since_unix_epoch(0x0102),
                                    {},
                                    {},
                                    {},
                                    {},
                                    {}})
          .value();
  // The first 9 bytes are the UpdateStatus tag 2, then the timestamp 0x0102 as 8 little-endian
  // bytes, 02 01 followed by six zeros.
  EXPECT_EQ(hex_of(std::vector<std::uint8_t>(out_of_energy.begin(), out_of_energy.begin() + 9)),
            "020201000000000000");
  // A table update without query updates, and one whose updates keep their order.
  auto empty = from_bytes<cam::TableUpdate>(
      hex_bytes("01 00 00 00  01 00 00 00 74  00 00 00 00 00 00 00 00  00 00 00 00"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->updates.empty());
  // The sample table goes through a full encode and decode, so its three updates must come back in
  // order with their payloads.
  auto several = from_bytes<cam::TableUpdate>(to_vec(sample_database_update().tables[0]).value()).value();
  ASSERT_EQ(several.updates.size(), 3u);
  EXPECT_EQ(several.updates[0].index(), 0u);
  EXPECT_EQ(several.updates[1].index(), 1u);
  EXPECT_EQ(several.updates[2].index(), 2u);
  EXPECT_EQ(std::get<1>(several.updates[1]), bytes_of("01 02"));
}

TEST(ServerMessage, DecodeFailuresHaveTheirTexts) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Short data errors name the type being read and the bytes expected and given. Bad sum type tags
  // are reported in hex, so both 0xa and 0xff fail as ServerMessage tags.
  const Case cases[] = {
      {"", "data too short for u8: Expected 1, given 0"},
      {"0a", "unknown tag 0xa for sum type ServerMessage"},
      {"ff", "unknown tag 0xff for sum type ServerMessage"},
      {"01 03", "unknown tag 0x3 for sum type UpdateStatus"},
      {"03 0102", "data too short for u256: Expected 32, given 2"},
      {"07  00 00 00 00 00 00 00 00  02", "unknown tag 0x2 for sum type option"},
      {"07  00 00 00 00 00 00 00 00  01 01 01  02 00 00 00 ff fe", "invalid utf8"},
      // One table update whose single query update has tag 3.
      {"02  00 00 00 00  01 00 00 00  01 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00  01 00 00 00  03",
       "unknown tag 0x3 for sum type CompressableQueryUpdate"},
      // An uncompressed query update whose row list has size hint tag 2.
      {"02  00 00 00 00  01 00 00 00  01 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00  01 00 00 00  00  02",
       "unknown tag 0x2 for sum type RowSizeHint"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text<cam::ServerMessage>(c.hex), c.text) << c.hex;
}

TEST(EnergyQuanta, DebugIsDecimalElectronVolts) {
  EXPECT_EQ(cam::debug(cam::EnergyQuanta{0}), "0eV");
  EXPECT_EQ(cam::debug(cam::EnergyQuanta{1234}), "1234eV");
  // ~0 is the largest u128, 2^128 − 1, printed in full decimal.
  EXPECT_EQ(cam::debug(cam::EnergyQuanta{~tavr::u128{0}}), "340282366920938463463374607431768211455eV");
}

}  // namespace
