/*
 * Tests the chat client's module bindings end to end: the btavn wire form of User, Message and the
 * reducer argument records, parsing of row lists and table updates into rows that keep their
 * encodings, the nested error chain raised by a bad row, and table registration in a client cache.
 * Small helpers supply fixed identities and a timestamp, join hex fields into rows, and wrap rows
 * into row lists, query updates and wire TableUpdates, optionally compressed. Parsed updates then
 * feed TableCache or ClientCache, whose diffs and unique index are checked.
 */
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../hex_bytes.hpp"
#include "client_api_messages/query_update.hpp"
#include "client_api_messages/row_list.hpp"
#include "client_api_messages/server_message.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/erased_ref.hpp"
#include "sdk/error.hpp"
#include "sdk/table_update.hpp"
#include "src/module_bindings/client_connected_reducer.hpp"
#include "src/module_bindings/identity_disconnected_reducer.hpp"
#include "src/module_bindings/message_table.hpp"
#include "src/module_bindings/message_type.hpp"
#include "src/module_bindings/remote_module.hpp"
#include "src/module_bindings/send_message_reducer.hpp"
#include "src/module_bindings/set_name_reducer.hpp"
#include "src/module_bindings/user_table.hpp"
#include "src/module_bindings/user_type.hpp"
#include "tavr/btavn.hpp"
#include "tavr/decode_error.hpp"
#include "tavr/timestamp.hpp"
#include "tests/support/server_frames.hpp"

namespace {

namespace cam = client_api_messages;
using chat_client::module_bindings::ClientConnectedArgs;
using chat_client::module_bindings::IdentityDisconnectedArgs;
using chat_client::module_bindings::Message;
using chat_client::module_bindings::RemoteModule;
using chat_client::module_bindings::SendMessageArgs;
using chat_client::module_bindings::SetNameArgs;
using chat_client::module_bindings::User;
namespace message_table = chat_client::module_bindings::message_table;
namespace user_table = chat_client::module_bindings::user_table;
using testing::IsEmpty;

// Big-endian bytes 01..20, so the wire form (least significant byte first) runs backwards.
lib::Identity alice() {
  std::array<std::uint8_t, 32> be{};
  for (std::size_t i = 0; i < be.size(); ++i)
    be[i] = static_cast<std::uint8_t>(i + 1);
  return lib::Identity::from_be_byte_array(be);
}
// Must match alice() byte for byte; every expected row in these tests starts with this 32-byte
// identity field.
constexpr std::string_view ALICE =
    "20 1f 1e 1d 1c 1b 1a 19 18 17 16 15 14 13 12 11 10 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01";

lib::Identity bob() {
  // Built from a small integer so it differs from alice(); rows that differ only by sender stay
  // distinct.
  return lib::Identity::from_u256(tavr::u256(0xb0bu));
}

// Distinct bytes, so a swapped or truncated timestamp shows.
constexpr std::int64_t SENT_MICROS = 0x0102030405060708;
tavr::Timestamp sent() {
  return tavr::Timestamp::from_micros_since_unix_epoch(SENT_MICROS);
}

// One row, written field by field.
std::vector<std::uint8_t> row(std::initializer_list<std::string_view> fields) {
  // Fields are concatenated with no separators, so the split into fields in each test is only for
  // reading.
  std::vector<std::uint8_t> out;
  for (std::string_view field : fields) {
    auto bytes = hex_bytes(field);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Checks both directions: the value encodes to exactly these bytes, and these bytes decode back to
// an equal value. ASSERT stops the case before the failed result is dereferenced.
template <class T>
void expect_encoding(const T& value, const std::vector<std::uint8_t>& expected) {
  EXPECT_EQ(tavr::btavn::to_vec(value).value(), expected);
  auto decoded = tavr::btavn::from_bytes<T>(expected);
  ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
  EXPECT_TRUE(*decoded == value);
}

cam::BtavnRowList encoded_list(const std::vector<std::vector<std::uint8_t>>& rows) {
  // Rows are pushed already encoded, so bytes that no type would produce, such as padded or
  // truncated rows, reach the parser verbatim.
  auto builder = cam::BtavnRowListBuilder::with_offsets();
  for (const auto& r : rows)
    builder.push_encoded(r);
  return std::move(builder).finish();
}

template <class R>
cam::CompressableQueryUpdate query(const std::vector<R>& deletes, const std::vector<R>& inserts,
                                   cam::Compression compression = cam::Compression::None) {
  // Compression defaults to None; tests that pass Brotli or Gzip check the resulting variant index
  // themselves.
  return cam::into_query_update(cam::QueryUpdate{test_support::rows(deletes), test_support::rows(inserts)},
                                compression);
}

cam::TableUpdate wire(std::string_view table, std::vector<cam::CompressableQueryUpdate> updates) {
  // Only the table name and the query updates vary between tests; the two numeric fields are zero
  // throughout.
  return cam::TableUpdate{0, std::string(table), 0, std::move(updates)};
}

template <class R>
std::vector<R> rows_of(const std::vector<sdk::WithBtavn<R>>& rows) {
  std::vector<R> out;
  for (const auto& r : rows)
    out.push_back(r.row);
  return out;
}

TEST(RowEncoding, RowsAndArgumentsHaveTheirWireForm) {
  {
    SCOPED_TRACE("user with a name; its length counts bytes, not characters");
    expect_encoding(User{alice(), "Zo\u00eb"}, row({ALICE, "00", "04 00 00 00", "5a 6f c3 ab"}));
  }
  {
    SCOPED_TRACE("user without a name");
    // An absent name is the tag 01 alone, with no length or text after it.
    expect_encoding(User{alice(), std::nullopt}, row({ALICE, "01"}));
  }
  {
    SCOPED_TRACE("message");
    expect_encoding(Message{alice(), sent(), "hi"},
                    row({ALICE, "08 07 06 05 04 03 02 01", "02 00 00 00", "68 69"}));
  }
  {
    SCOPED_TRACE("argument records");
    expect_encoding(SetNameArgs{"Bo"}, row({"02 00 00 00", "42 6f"}));
    expect_encoding(SendMessageArgs{"hey"}, row({"03 00 00 00", "68 65 79"}));
    // Records with no fields encode to zero bytes and must decode from an empty buffer.
    expect_encoding(ClientConnectedArgs{}, {});
    expect_encoding(IdentityDisconnectedArgs{}, {});
  }
}

TEST(RowEncoding, AbsentAndEmptyNamesDecodeApart) {
  const struct {
    const char* label;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> name;
  } cases[] = {
      {"tag 1: absent", row({ALICE, "01"}), std::nullopt},
      {"tag 0, length 0: present and empty", row({ALICE, "00", "00 00 00 00"}), std::string()},
  };
  // Both rows share the identity but differ after it: tag 01 means no name, while tag 00 with
  // length 0 gives an empty string, not nullopt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto user = tavr::btavn::from_bytes<User>(c.bytes);
    ASSERT_TRUE(user.has_value()) << to_string(user.error());
    EXPECT_EQ(user->identity, alice());
    EXPECT_EQ(user->name, c.name);
  }
}

TEST(RowParsing, TrailingBytesStayInTheRowEncoding) {
  const Message first{alice(), sent(), "hi"};
  const Message second{bob(), sent(), "yo"};
  // Two bytes are appended after a complete Message; decoding stops at the end of the Message, yet
  // the row's kept encoding must still include the 0xde 0xad tail.
  std::vector<std::uint8_t> padded = tavr::btavn::to_vec(first).value();
  const std::vector<std::uint8_t> exact = padded;
  padded.push_back(0xde);
  padded.push_back(0xad);
  const auto list = encoded_list({padded, exact, tavr::btavn::to_vec(second).value()});

  std::vector<sdk::WithBtavn<Message>> rows;
  auto parsed = sdk::parse_from_row_list(rows, list);
  ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].row, first);
  EXPECT_EQ(std::vector<std::uint8_t>(rows[0].btavn.begin(), rows[0].btavn.end()), padded);
  EXPECT_EQ(rows[1].row, first);
  EXPECT_EQ(std::vector<std::uint8_t>(rows[1].btavn.begin(), rows[1].btavn.end()), exact);
  EXPECT_EQ(rows[2].row, second);
  // Each kept encoding must share the list's row data buffer rather than live in its own buffer.
  for (const auto& r : rows)
    EXPECT_TRUE(r.btavn.shares_buffer_with(list.rows_data()));

  // Equal rows with different encodings are different cache entries.
  sdk::TableCache<Message> table;
  const sdk::TableUpdate<Message> update{rows, {}};
  auto diff = table.apply(update);
  ASSERT_TRUE(diff.has_value()) << to_string(diff.error());
  EXPECT_EQ(diff->inserts.size(), 3u);
  EXPECT_EQ(table.entries().size(), 3u);
}

TEST(TableUpdateParsing, MessagesOfAllQueryUpdatesKeepTheirOrder) {
  const Message m1{alice(), sent(), "one"}, m2{bob(), sent(), "two"}, m3{bob(), sent(), "three"};
  std::vector<Message> many;
  // Twenty 60-character texts of one repeated letter each make the insert list large and
  // repetitive, so the Brotli variant is actually used and the decompression path is exercised.
  for (int i = 0; i < 20; ++i) {
    many.push_back(Message{alice(), tavr::Timestamp::from_micros_since_unix_epoch(i),
                           std::string(60, static_cast<char>('a' + i))});
  }
  auto compressed = query<Message>({m3}, many, cam::Compression::Brotli);
  ASSERT_EQ(compressed.index(), cam::CompressableQueryUpdate::BROTLI);

  std::vector<cam::CompressableQueryUpdate> updates;
  updates.push_back(query<Message>({m1}, {m2}));
  updates.push_back(std::move(compressed));
  auto update = message_table::parse_table_update(wire(message_table::TABLE_NAME, std::move(updates)));
  ASSERT_TRUE(update.has_value()) << to_string(update.error());

  // Deletes of all query updates are joined in update order: m1 from the plain update, then m3
  // from the compressed one; inserts likewise give m2 followed by the twenty.
  EXPECT_EQ(rows_of(update->deletes), (std::vector<Message>{m1, m3}));
  std::vector<Message> inserts{m2};
  inserts.insert(inserts.end(), many.begin(), many.end());
  EXPECT_EQ(rows_of(update->inserts), inserts);
}

TEST(TableUpdateParsing, UsersOfAllQueryUpdatesKeepTheirOrder) {
  const User ana{alice(), "Ana"}, anon{bob(), std::nullopt};
  std::vector<User> many;
  for (std::uint32_t i = 0; i < 30; ++i) {
    many.push_back(User{lib::Identity::from_u256(tavr::u256(100 + i)), std::string(20, 'u')});
  }
  // Here the compressed update comes first, so its 30 deletes precede anon's delete from the
  // second update.
  auto compressed = query<User>(many, {anon}, cam::Compression::Gzip);
  ASSERT_EQ(compressed.index(), cam::CompressableQueryUpdate::GZIP);

  std::vector<cam::CompressableQueryUpdate> updates;
  updates.push_back(std::move(compressed));
  updates.push_back(query<User>({anon}, {ana}));
  auto update = user_table::parse_table_update(wire(user_table::TABLE_NAME, std::move(updates)));
  ASSERT_TRUE(update.has_value()) << to_string(update.error());

  std::vector<User> deletes = many;
  deletes.push_back(anon);
  EXPECT_EQ(rows_of(update->deletes), deletes);
  // anon appears as both a delete and an insert; parsing keeps both and does not cancel them.
  EXPECT_EQ(rows_of(update->inserts), (std::vector<User>{anon, ana}));
}

TEST(TableUpdateParsing, NoQueryUpdatesIsAnEmptyUpdate) {
  // An empty list of query updates parses successfully to an update with no rows.
  auto messages = message_table::parse_table_update(wire(message_table::TABLE_NAME, {}));
  ASSERT_TRUE(messages.has_value());
  EXPECT_TRUE(messages->is_empty());
  auto users = user_table::parse_table_update(wire(user_table::TABLE_NAME, {}));
  ASSERT_TRUE(users.has_value());
  EXPECT_TRUE(users->is_empty());
}

// Appended to each parse error description at both levels of the chain.
constexpr std::string_view ADVICE =
    "\n\nThis is often caused by outdated bindings; try re-running `quillmere generate`.";

// The bad row is inserted after a good delete, so the failure is not just the first row read.
std::expected<void, sdk::InternalError> parse_with_bad_row(bool is_user, std::vector<std::uint8_t> bad) {
  const std::vector<std::uint8_t> good = is_user
                                             ? tavr::btavn::to_vec(User{alice(), "Ana"}).value()
                                             : tavr::btavn::to_vec(Message{alice(), sent(), "ok"}).value();
  std::vector<cam::CompressableQueryUpdate> updates;
  // The good row is both the only delete and the first insert, so the bad row is reached after two
  // successful decodes.
  updates.push_back(cam::into_query_update(cam::QueryUpdate{encoded_list({good}), encoded_list({good, bad})},
                                           cam::Compression::None));
  if (is_user) {
    auto r = user_table::parse_table_update(wire(user_table::TABLE_NAME, std::move(updates)));
    if (!r) return std::unexpected(r.error());
  } else {
    auto r = message_table::parse_table_update(wire(message_table::TABLE_NAME, std::move(updates)));
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

TEST(TableUpdateParsing, BadRowsFailWithNestedCauses) {
  const struct {
    const char* label;
    bool is_user;
    std::vector<std::uint8_t> bytes;
    std::string decode_text;
  } cases[] = {
      {"text length cut after sender and timestamp", false,
       row({ALICE, "08 07 06 05 04 03 02 01", "05 00 00"}), "data too short for u32: Expected 4, given 3"},
      {"sender cut short", false, row({"01 02 03 04 05 06 07 08 09 0a"}),
       "data too short for u256: Expected 32, given 10"},
      {"timestamp cut short", false, row({ALICE, "08 07 06 05 04"}),
       "data too short for i64: Expected 8, given 5"},
      {"text shorter than its length", false, row({ALICE, "08 07 06 05 04 03 02 01", "06 00 00 00", "68 69"}),
       "data too short for [u8]: Expected 6, given 2"},
      {"text not utf-8", false, row({ALICE, "08 07 06 05 04 03 02 01", "02 00 00 00", "c3 28"}),
       "invalid utf8"},
      {"user option tag 2", true, row({ALICE, "02"}), "unknown tag 0x2 for sum type option"},
      {"user without option tag", true, row({ALICE}), "data too short for u8: Expected 1, given 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string row_type = c.is_user ? "User" : "Message";
    auto parsed = parse_with_bad_row(c.is_user, c.bytes);
    ASSERT_FALSE(parsed.has_value());
    const sdk::InternalError& outer = parsed.error();
    // The outer level names the TableUpdate and its row type; the inner level names the fully
    // qualified row type and row data; the innermost cause is the DecodeError.
    EXPECT_EQ(outer.description(),
              "Failed to parse TableUpdate<" + row_type + "> from TableUpdate." + std::string(ADVICE));

    // Each cause_as result is checked for null before it is dereferenced, so a chain of the wrong
    // shape fails the case instead of crashing.
    const auto* inner = outer.cause_as<sdk::InternalError>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->description(), "Failed to parse chat_client::module_bindings::" + row_type +
                                        " from row data." + std::string(ADVICE));

    const auto* decode = inner->cause_as<tavr::DecodeError>();
    ASSERT_NE(decode, nullptr);
    EXPECT_EQ(to_string(*decode), c.decode_text);
  }
}

TEST(TableUpdateParsing, FullErrorTextJoinsTheChain) {
  auto parsed = parse_with_bad_row(false, row({ALICE, "08 07 06 05 04 03 02 01", "05 00 00"}));
  ASSERT_FALSE(parsed.has_value());
  // to_string joins the chain from outermost to innermost with ": " between the levels.
  EXPECT_EQ(to_string(parsed.error()),
            "Failed to parse TableUpdate<Message> from TableUpdate." + std::string(ADVICE) +
                ": Failed to parse chat_client::module_bindings::Message from row data." +
                std::string(ADVICE) + ": data too short for u32: Expected 4, given 3");
}

TEST(RemoteModuleTables, RegistersBothTablesAndTheIdentityIndex) {
  sdk::ClientCache cache;
  RemoteModule::register_tables(cache);
  EXPECT_EQ(cache.table_count(), 2u);
  // Lookups also check the row type: asking for "message" as User or "user" as Message yields
  // null.
  const auto* messages = cache.find_table<Message>("message");
  const auto* users = cache.find_table<User>("user");
  ASSERT_NE(messages, nullptr);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(cache.find_table<User>("message"), nullptr);
  EXPECT_EQ(cache.find_table<Message>("user"), nullptr);
  // Only the user table has an "identity" unique index; the message table has none.
  EXPECT_EQ(messages->unique_index("identity"), nullptr);
  EXPECT_NE(users->unique_index("identity"), nullptr);
}

TEST(RemoteModuleTables, RenameArrivesAsOneUpdateByIdentity) {
  sdk::ClientCache cache;
  RemoteModule::register_tables(cache);
  const User ana{alice(), "Ana"}, anna{alice(), "Anna"}, anon{bob(), std::nullopt};
  const auto* index = cache.find_table<User>("user")->unique_index("identity");

  std::vector<cam::CompressableQueryUpdate> first_updates;
  // Two users join first, ana and anon, with different identities.
  first_updates.push_back(query<User>({}, {ana, anon}));
  auto joined = user_table::parse_table_update(wire(user_table::TABLE_NAME, std::move(first_updates)));
  ASSERT_TRUE(joined.has_value());
  auto joined_diff = cache.apply_diff_to_table("user", *joined);
  ASSERT_TRUE(joined_diff.has_value()) << to_string(joined_diff.error());
  EXPECT_EQ(joined_diff->inserts.size(), 2u);

  std::vector<cam::CompressableQueryUpdate> rename_updates;
  // Deleting ana and inserting anna in one update: both have alice's identity, so keyed by
  // identity this is a rename.
  rename_updates.push_back(query<User>({ana}, {anna}));
  auto renamed = user_table::parse_table_update(wire(user_table::TABLE_NAME, std::move(rename_updates)));
  ASSERT_TRUE(renamed.has_value());
  auto applied = cache.apply_diff_to_table("user", *renamed);
  ASSERT_TRUE(applied.has_value()) << to_string(applied.error());
  // Pairing by primary key turns the delete and insert that share an identity into one (old, new)
  // update, leaving no plain inserts or deletes.
  auto diff = std::move(*applied).with_updates_by_pk([](const User& u) { return u.identity; });

  EXPECT_THAT(diff.inserts, IsEmpty());
  EXPECT_THAT(diff.deletes, IsEmpty());
  const auto pairs = diff.updates();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(*pairs[0].first, ana);
  EXPECT_EQ(*pairs[0].second, anna);

  const lib::Identity id = alice();
  // The identity index must now point at the new row, anna, while bob's row is untouched and the
  // table still holds two entries.
  const User* found = index->find_row(sdk::ErasedRef::of(id));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, anna);
  const lib::Identity other = bob();
  ASSERT_NE(index->find_row(sdk::ErasedRef::of(other)), nullptr);
  EXPECT_EQ(cache.find_table<User>("user")->entries().size(), 2u);
}

}  // namespace
