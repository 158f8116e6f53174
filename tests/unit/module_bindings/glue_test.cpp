/*
 * Exercises the generated chat bindings without a connection: decoding reducer calls, routing a
 * wire DatabaseUpdate into per-table rows, applying those rows to a ClientCache, and firing row
 * callbacks from the diff. Fixture rows are built as typed values, encoded through
 * test_support::rows, and parsed back by mb::DbUpdate, so each test passes through the same decode
 * path as server messages. Parse failures are checked layer by layer: each wrapping InternalError
 * has a description ending in ADVICE and holds the inner error as its cause. Cache tests start
 * from prepared_cache, whose known reference counts let snapshots show exactly what an update
 * changed or left untouched.
 */
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../hex_bytes.hpp"
#include "client_api_messages/query_update.hpp"
#include "client_api_messages/row_list.hpp"
#include "client_api_messages/server_message.hpp"
#include "sdk/callbacks.hpp"
#include "sdk/channel.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/erased_ref.hpp"
#include "sdk/error.hpp"
#include "sdk/event.hpp"
#include "sdk/pending_mutation.hpp"
#include "sdk/table_cache.hpp"
#include "src/module_bindings/contexts.hpp"
#include "src/module_bindings/db_update.hpp"
#include "src/module_bindings/reducer.hpp"
#include "src/module_bindings/remote_module.hpp"
#include "support/bytes.hpp"
#include "tavr/btavn.hpp"
#include "tavr/decode_error.hpp"
#include "tavr/timestamp.hpp"
#include "tests/support/server_frames.hpp"

namespace {

namespace cam = client_api_messages;
namespace mb = chat_client::module_bindings;
using mb::Message;
using mb::User;
using testing::ElementsAre;
using testing::IsEmpty;

// Every parse-failure description asserted below ends with this text, so a wording change here
// must match the bindings.
const std::string ADVICE =
    "\n\nThis is often caused by outdated bindings; try re-running `quillmere generate`.";

// Concatenates hex pieces, so argument bytes can be written one field at a time, such as a length
// prefix then its content.
std::vector<std::uint8_t> bytes(std::initializer_list<std::string_view> pieces) {
  std::vector<std::uint8_t> out;
  for (std::string_view piece : pieces) {
    auto b = hex_bytes(piece);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Two distinct identities; who() maps them back to short names for labels.
lib::Identity alice() {
  return lib::Identity::from_u256(tavr::u256(0xa11ceu));
}
lib::Identity bob() {
  return lib::Identity::from_u256(tavr::u256(0xb0bu));
}

// Every message shares one sender and one timestamp, so only the text tells two messages apart.
Message msg(std::string text) {
  return Message{alice(), tavr::Timestamp::from_micros_since_unix_epoch(1000), std::move(text)};
}

// ANA, ANNA and EVE share one identity with different names, while BOB has his own. This is what
// provokes renames and unique-index clashes in the cache tests.
const User ANA{alice(), "Ana"};
const User ANNA{alice(), "Anna"};
const User EVE{alice(), "Eve"};
const User BOB{bob(), "Bob"};

// Takes rows already encoded, so a test can place deliberately malformed bytes in a row list.
cam::BtavnRowList encoded_list(const std::vector<std::vector<std::uint8_t>>& rows) {
  auto builder = cam::BtavnRowListBuilder::with_offsets();
  for (const auto& r : rows)
    builder.push_encoded(r);
  return std::move(builder).finish();
}

// Wraps one uncompressed QueryUpdate in a TableUpdate. QueryUpdate takes deletes before inserts,
// the reverse of this function's parameters.
cam::TableUpdate wire_table(std::string_view name, cam::BtavnRowList inserts, cam::BtavnRowList deletes) {
  std::vector<cam::CompressableQueryUpdate> updates;
  updates.push_back(cam::into_query_update(cam::QueryUpdate{std::move(deletes), std::move(inserts)},
                                           cam::Compression::None));
  return cam::TableUpdate{0, std::string(name), 0, std::move(updates)};
}

template <class R>
cam::TableUpdate wire_table(std::string_view name, const std::vector<R>& inserts,
                            const std::vector<R>& deletes = {}) {
  // Encodes the typed rows the same way the server's row lists are built, then delegates to the
  // byte-list overload.
  return wire_table(name, test_support::rows(inserts), test_support::rows(deletes));
}

// A parsed update; an update that is meant to parse but does not is a broken fixture.
mb::DbUpdate db_update(std::vector<cam::TableUpdate> tables) {
  // A fixture that fails to parse throws, so the test stops loudly instead of checking an empty
  // update.
  auto parsed = mb::DbUpdate::try_from(cam::DatabaseUpdate{std::move(tables)});
  if (!parsed) throw std::runtime_error("fixture update does not parse: " + to_string(parsed.error()));
  return std::move(*parsed);
}

mb::DbUpdate update_of(const std::vector<Message>& message_inserts,
                       const std::vector<Message>& message_deletes, const std::vector<User>& user_inserts,
                       const std::vector<User>& user_deletes) {
  // Both tables are always present, even with four empty lists, so each update names both
  // "message" and "user".
  return db_update({wire_table("message", message_inserts, message_deletes),
                    wire_table("user", user_inserts, user_deletes)});
}

std::string who(const lib::Identity& id) {
  return id == alice() ? "alice" : id == bob() ? "bob" : "someone";
}

// Readable stand-ins for rows in expectations and failure output.
std::string label(const Message& m) {
  // For example, alice()'s message "hi" reads "alice@1000: hi", because msg() always uses
  // timestamp 1000.
  return who(m.sender) + "@" + std::to_string(m.sent.to_micros_since_unix_epoch()) + ": " + m.text;
}
std::string label(const User& u) {
  return who(u.identity) + " as " + u.name.value_or("(no name)");
}

template <class R>
std::vector<std::string> labels_of(const std::vector<sdk::WithBtavn<R>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(label(r.row));
  return out;
}

template <class R>
std::vector<std::string> labels_of(const std::vector<const sdk::WithBtavn<R>*>& rows) {
  std::vector<std::string> out;
  for (const auto* r : rows)
    out.push_back(label(r->row));
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Reducer calls

cam::ReducerCallInfo call(std::string name, std::vector<std::uint8_t> args) {
  // Only the name and argument bytes vary across the tests; the other fields stay fixed.
  return cam::ReducerCallInfo{std::move(name), 7, support::Bytes(std::move(args)), 9};
}

TEST(ReducerFromCall, DecodesEachKnownReducer) {
  using Kind = decltype(mb::Reducer::kind);
  // The connect and disconnect reducers decode without reading their bytes. set_name and
  // send_message read a four-byte length, low byte first, then that many bytes, and ignore any
  // bytes after that. For example, "02 00 00 00" followed by two bytes gives a two-character
  // string.
  const struct {
    const char* label;
    std::string name;
    std::vector<std::uint8_t> args;
    Kind expected;
  } cases[] = {
      {"client_connected, args not decoded", "client_connected", bytes({"ff 03 00"}),
       mb::Reducer::ClientConnected{}},
      {"client_connected, no args", "client_connected", {}, mb::Reducer::ClientConnected{}},
      {"identity_disconnected, args not decoded", "identity_disconnected", bytes({"01 02 03 04 05"}),
       mb::Reducer::IdentityDisconnected{}},
      {"set_name", "set_name", bytes({"02 00 00 00", "42 6f"}), mb::Reducer::SetName{"Bo"}},
      {"set_name, leftover bytes ignored", "set_name", bytes({"02 00 00 00", "42 6f", "de ad be ef"}),
       mb::Reducer::SetName{"Bo"}},
      {"set_name, empty name", "set_name", bytes({"00 00 00 00"}), mb::Reducer::SetName{""}},
      {"send_message", "send_message", bytes({"03 00 00 00", "68 65 79"}), mb::Reducer::SendMessage{"hey"}},
      {"send_message, leftover bytes ignored", "send_message", bytes({"02 00 00 00", "68 69", "00"}),
       mb::Reducer::SendMessage{"hi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reducer = mb::Reducer::try_from(call(c.name, c.args));
    ASSERT_TRUE(reducer.has_value()) << to_string(reducer.error());
    // Matching the variant index first keeps the std::get calls below from throwing on a wrong
    // alternative.
    ASSERT_EQ(reducer->kind.index(), c.expected.index());
    EXPECT_EQ(reducer->reducer_name(), c.name);
    if (const auto* set = std::get_if<mb::Reducer::SetName>(&c.expected)) {
      EXPECT_EQ(std::get<mb::Reducer::SetName>(reducer->kind).name, set->name);
    }
    if (const auto* send = std::get_if<mb::Reducer::SendMessage>(&c.expected)) {
      EXPECT_EQ(std::get<mb::Reducer::SendMessage>(reducer->kind).text, send->text);
    }
  }
}

TEST(ReducerFromCall, EachVariantNamesItsReducer) {
  EXPECT_EQ((mb::Reducer{mb::Reducer::ClientConnected{}}.reducer_name()), "client_connected");
  EXPECT_EQ((mb::Reducer{mb::Reducer::IdentityDisconnected{}}.reducer_name()), "identity_disconnected");
  EXPECT_EQ((mb::Reducer{mb::Reducer::SendMessage{"x"}}.reducer_name()), "send_message");
  EXPECT_EQ((mb::Reducer{mb::Reducer::SetName{"x"}}.reducer_name()), "set_name");
}

TEST(ReducerFromCall, BadArgumentsFailWithTheDecodeErrorAsCause) {
  // The description names the argument type and reducer, and the DecodeError is kept as the cause.
  // to_string joins description and cause with ": ". For example, a length of 3 followed by only 2
  // bytes reports "Expected 3, given 2".
  const struct {
    const char* label;
    std::string name;
    std::vector<std::uint8_t> args;
    std::string args_type;
    std::string decode_text;
  } cases[] = {
      {"name of length 3 with 2 bytes", "set_name", bytes({"03 00 00 00", "41 42"}),
       "chat_client::module_bindings::SetNameArgs", "data too short for [u8]: Expected 3, given 2"},
      {"no bytes at all",
       "set_name",
       {},
       "chat_client::module_bindings::SetNameArgs",
       "data too short for u32: Expected 4, given 0"},
      {"text not utf-8", "send_message", bytes({"02 00 00 00", "c3 28"}),
       "chat_client::module_bindings::SendMessageArgs", "invalid utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reducer = mb::Reducer::try_from(call(c.name, c.args));
    ASSERT_FALSE(reducer.has_value());
    const sdk::InternalError& error = reducer.error();
    EXPECT_EQ(error.description(), "Failed to parse " + c.args_type + " from " + c.name + "." + ADVICE);
    const auto* decode = error.cause_as<tavr::DecodeError>();
    ASSERT_NE(decode, nullptr);
    EXPECT_EQ(to_string(*decode), c.decode_text);
    EXPECT_EQ(to_string(error), error.description() + ": " + c.decode_text);
  }
}

TEST(ReducerFromCall, UnknownNamesFailWithoutCause) {
  // Names match exactly: no case folding, no prefix match.
  for (std::string name :
       {"shout", "Set_Name", "set_name_", "identity_disconnected2", " client_connected", ""}) {
    SCOPED_TRACE(name);
    // Even valid argument bytes cannot rescue an unknown name, and the empty name counts as
    // unknown.
    auto reducer = mb::Reducer::try_from(call(name, bytes({"00 00 00 00"})));
    ASSERT_FALSE(reducer.has_value());
    EXPECT_EQ(reducer.error().description(), "Unknown reducer " + name + " in ReducerCallInfo" + ADVICE);
    EXPECT_EQ(reducer.error().cause(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Database updates

TEST(DbUpdateParsing, RoutesTablesByName) {
  {
    SCOPED_TRACE("no tables");
    auto parsed = mb::DbUpdate::try_from(cam::DatabaseUpdate{});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->message.is_empty());
    EXPECT_TRUE(parsed->user.is_empty());
  }
  {
    SCOPED_TRACE("user before message");
    auto parsed =
        db_update({wire_table<User>("user", {ANA}, {BOB}), wire_table<Message>("message", {msg("a")})});
    EXPECT_THAT(labels_of(parsed.user.inserts), ElementsAre(label(ANA)));
    EXPECT_THAT(labels_of(parsed.user.deletes), ElementsAre(label(BOB)));
    EXPECT_THAT(labels_of(parsed.message.inserts), ElementsAre(label(msg("a"))));
    EXPECT_THAT(labels_of(parsed.message.deletes), IsEmpty());
  }
  {
    SCOPED_TRACE("a later update of the same table replaces the earlier one");
    auto parsed =
        db_update({wire_table<Message>("message", {msg("first")}, {msg("gone")}),
                   wire_table<User>("user", {ANA}), wire_table<Message>("message", {msg("second")})});
    EXPECT_THAT(labels_of(parsed.message.inserts), ElementsAre(label(msg("second"))));
    EXPECT_THAT(labels_of(parsed.message.deletes), IsEmpty());
    EXPECT_THAT(labels_of(parsed.user.inserts), ElementsAre(label(ANA)));
  }
}

TEST(DbUpdateParsing, UnknownTableFailsEvenAfterKnownOnes) {
  // The known "user" entry parses first, yet one unknown name fails the whole update. Matching is
  // exact and case-sensitive, and the error has no cause.
  for (std::string name : {"users", "User", "messages", ""}) {
    SCOPED_TRACE(name);
    auto parsed = mb::DbUpdate::try_from(
        cam::DatabaseUpdate{{wire_table<User>("user", {ANA}), wire_table<User>(name, {BOB})}});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().description(), "Unknown table " + name + " in DatabaseUpdate" + ADVICE);
    EXPECT_EQ(parsed.error().cause(), nullptr);
  }
}

// A good message table, then a user table whose second inserted row is cut short.
cam::DatabaseUpdate with_bad_user_row() {
  // Dropping the last byte of BOB's encoding leaves his 3-character name with 2 bytes, while the
  // first row stays well-formed.
  const auto good = tavr::btavn::to_vec(ANA).value();
  auto cut = tavr::btavn::to_vec(BOB).value();
  cut.pop_back();
  return cam::DatabaseUpdate{{wire_table<Message>("message", {msg("fine")}),
                              wire_table("user", encoded_list({good, cut}), encoded_list({}))}};
}

TEST(DbUpdateParsing, BadUserRowIsWrappedPerLayer) {
  // Errors nest in three layers, outermost first: the table, the row inside it, then the
  // byte-level DecodeError.
  auto parsed = mb::DbUpdate::try_from(with_bad_user_row());
  ASSERT_FALSE(parsed.has_value());
  const sdk::InternalError& table = parsed.error();
  EXPECT_EQ(table.description(), "Failed to parse TableUpdate<User> from TableUpdate." + ADVICE);
  const auto* row = table.cause_as<sdk::InternalError>();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->description(), "Failed to parse chat_client::module_bindings::User from row data." + ADVICE);
  const auto* decode = row->cause_as<tavr::DecodeError>();
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(to_string(*decode), "data too short for [u8]: Expected 3, given 2");
}

TEST(DbUpdateParsing, ParseUpdateAddsOneOuterLayer) {
  // parse_update wraps whatever try_from reports in exactly one more layer, and passes success
  // through unchanged.
  const std::string outer =
      "Failed to parse chat_client::module_bindings::DbUpdate from DatabaseUpdate." + ADVICE;
  {
    SCOPED_TRACE("bad row: the whole chain");
    auto parsed = mb::DbUpdate::parse_update(with_bad_user_row());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().description(), outer);
    // to_string walks the whole cause chain, joining each description with ": ".
    EXPECT_EQ(to_string(parsed.error()),
              outer + ": Failed to parse TableUpdate<User> from TableUpdate." + ADVICE +
                  ": Failed to parse chat_client::module_bindings::User from row data." + ADVICE +
                  ": data too short for [u8]: Expected 3, given 2");
  }
  {
    SCOPED_TRACE("unknown table");
    auto parsed = mb::DbUpdate::parse_update(cam::DatabaseUpdate{{wire_table<User>("users", {ANA})}});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().description(), outer);
    const auto* inner = parsed.error().cause_as<sdk::InternalError>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->description(), "Unknown table users in DatabaseUpdate" + ADVICE);
    EXPECT_EQ(inner->cause(), nullptr);
  }
  {
    SCOPED_TRACE("success passes through");
    auto parsed = mb::DbUpdate::parse_update(cam::DatabaseUpdate{{wire_table<User>("user", {ANA})}});
    ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
    EXPECT_THAT(labels_of(parsed->user.inserts), ElementsAre(label(ANA)));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Applying to the cache

using Counts = std::map<std::string, std::uint32_t>;

// Every cached row with its reference count. Fixture rows have distinct labels and their canonical
// encoding, so a label stands for the entry's key.
template <class R>
Counts snapshot(const sdk::ClientCache& cache, std::string_view table) {
  // find_table is dereferenced unchecked, so the table must already be registered. Each key is
  // checked to be the row's canonical encoding before the count is recorded under the row's label.
  Counts out;
  for (const auto& [key, entry] : cache.find_table<R>(table)->entries()) {
    EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), tavr::btavn::to_vec(entry.row).value());
    out.emplace(label(entry.row), entry.ref_count);
  }
  return out;
}

// The label of the user the identity index holds under `id`, if any.
std::optional<std::string> indexed_user(const sdk::ClientCache& cache, const lib::Identity& id) {
  // Looks the identity up in the "user" table's unique index named "identity". nullopt means no
  // row is indexed under it.
  const User* row =
      cache.find_table<User>("user")->unique_index("identity")->find_row(sdk::ErasedRef::of(id));
  return row ? std::optional(label(*row)) : std::nullopt;
}

// Registered tables holding Ana, "old" once and "twice" twice.
sdk::ClientCache prepared_cache() {
  // Leaves "old" with count 1, "twice" with count 2 (inserted once per update) and Ana with count
  // 1. A refused fixture throws rather than letting tests start from a wrong cache.
  sdk::ClientCache cache;
  mb::RemoteModule::register_tables(cache);
  const auto first = update_of({msg("old"), msg("twice")}, {}, {ANA}, {});
  const auto second = update_of({msg("twice")}, {}, {}, {});
  if (!first.apply_to_client_cache(cache) || !second.apply_to_client_cache(cache)) {
    throw std::runtime_error("fixture cache refused its rows");
  }
  return cache;
}

TEST(ApplyToCache, EmptyUpdateReportsNothingAndMakesNoTable) {
  // Registration alone creates the two tables. An empty update on a bare cache creates none, so
  // applying never makes tables for updates with no rows.
  const mb::DbUpdate empty = db_update({});
  {
    SCOPED_TRACE("registered cache");
    sdk::ClientCache cache;
    mb::RemoteModule::register_tables(cache);
    auto diff = empty.apply_to_client_cache(cache);
    ASSERT_TRUE(diff.has_value()) << to_string(diff.error());
    EXPECT_TRUE(diff->message.is_empty());
    EXPECT_TRUE(diff->user.is_empty());
    EXPECT_EQ(cache.table_count(), 2u);
  }
  {
    SCOPED_TRACE("bare cache");
    sdk::ClientCache cache;
    ASSERT_TRUE(empty.apply_to_client_cache(cache).has_value());
    EXPECT_EQ(cache.table_count(), 0u);
  }
}

TEST(ApplyToCache, UsersPairByIdentityMessagesNeverPair) {
  sdk::ClientCache cache = prepared_cache();
  // Same sender and timestamp for the replacement message: it still is no update.
  const mb::DbUpdate update = update_of({msg("new")}, {msg("old")}, {ANNA, BOB}, {ANA});
  auto diff = update.apply_to_client_cache(cache);
  ASSERT_TRUE(diff.has_value()) << to_string(diff.error());

  EXPECT_THAT(labels_of(diff->message.inserts), ElementsAre(label(msg("new"))));
  EXPECT_THAT(labels_of(diff->message.deletes), ElementsAre(label(msg("old"))));
  EXPECT_EQ(diff->message.updates().size(), 0u);

  EXPECT_THAT(labels_of(diff->user.inserts), ElementsAre(label(BOB)));
  EXPECT_THAT(labels_of(diff->user.deletes), IsEmpty());
  const auto pairs = diff->user.updates();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(label(*pairs[0].first), label(ANA));
  EXPECT_EQ(label(*pairs[0].second), label(ANNA));

  EXPECT_EQ(indexed_user(cache, alice()), label(ANNA));
  EXPECT_EQ(snapshot<User>(cache, "user"), (Counts{{label(ANNA), 1}, {label(BOB), 1}}));
}

TEST(ApplyToCache, UserDeleteAndInsertUnderOtherIdentitiesStayApart) {
  sdk::ClientCache cache = prepared_cache();
  // A delete and an insert under different identities stay a separate insert and delete, with no
  // pair.
  const mb::DbUpdate update = update_of({}, {}, {BOB}, {ANA});
  auto diff = update.apply_to_client_cache(cache);
  ASSERT_TRUE(diff.has_value()) << to_string(diff.error());
  EXPECT_THAT(labels_of(diff->user.inserts), ElementsAre(label(BOB)));
  EXPECT_THAT(labels_of(diff->user.deletes), ElementsAre(label(ANA)));
  EXPECT_EQ(diff->user.updates().size(), 0u);
  EXPECT_TRUE(diff->message.is_empty());
}

TEST(ApplyToCache, RefusedUpdateLeavesBothTablesAsTheyWere) {
  // These message rows alone apply: one new row, one more reference, one row gone.
  const std::vector<Message> message_inserts{msg("fresh"), msg("twice")};
  const std::vector<Message> message_deletes{msg("old")};
  const struct {
    const char* label;
    std::vector<Message> message_deletes;
    std::vector<User> user_inserts;
    std::vector<User> user_deletes;
    std::string error_prefix;
  } cases[] = {
      {"second user row under a cached identity",
       message_deletes,
       {EVE},
       {},
       "Duplicated entry in unique index"},
      {"rename and a second row under the same identity",
       message_deletes,
       {ANNA, EVE},
       {ANA},
       "Duplicated entry in unique index"},
      {"delete of an uncached user", message_deletes, {}, {BOB}, std::string(sdk::DELETE_OF_UNCACHED_ROW)},
      {"delete of a user under a cached identity but with other bytes",
       message_deletes,
       {BOB},
       {ANNA},
       std::string(sdk::DELETE_OF_UNCACHED_ROW)},
      {"the message rows refused, the user rows fine",
       {msg("never sent")},
       {ANNA},
       {ANA},
       std::string(sdk::DELETE_OF_UNCACHED_ROW)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A lambda, so a failed assertion ends only this case.
    [&] {
      sdk::ClientCache cache = prepared_cache();
      const auto messages_before = snapshot<Message>(cache, "message");
      const auto users_before = snapshot<User>(cache, "user");
      ASSERT_EQ(messages_before, (Counts{{label(msg("old")), 1}, {label(msg("twice")), 2}}));

      const mb::DbUpdate update =
          update_of(message_inserts, c.message_deletes, c.user_inserts, c.user_deletes);
      auto diff = update.apply_to_client_cache(cache);
      ASSERT_FALSE(diff.has_value());
      EXPECT_THAT(to_string(diff.error()), testing::StartsWith(c.error_prefix));

      EXPECT_EQ(snapshot<Message>(cache, "message"), messages_before);
      EXPECT_EQ(snapshot<User>(cache, "user"), users_before);
      EXPECT_EQ(indexed_user(cache, alice()), label(ANA));
      EXPECT_EQ(indexed_user(cache, bob()), std::nullopt);
      EXPECT_EQ(cache.table_count(), 2u);

      // The cache still counts right afterwards: the good message rows alone report exactly their change.
      const mb::DbUpdate good = update_of(message_inserts, message_deletes, {}, {});
      auto applied = good.apply_to_client_cache(cache);
      ASSERT_TRUE(applied.has_value()) << to_string(applied.error());
      EXPECT_THAT(labels_of(applied->message.inserts), ElementsAre(label(msg("fresh"))));
      EXPECT_THAT(labels_of(applied->message.deletes), ElementsAre(label(msg("old"))));
      // "twice" reaches 3, one more than prepared, which shows the refused update left no partial
      // reference behind.
      EXPECT_EQ(snapshot<Message>(cache, "message"),
                (Counts{{label(msg("fresh")), 1}, {label(msg("twice")), 3}}));
    }();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Row callbacks

TEST(AppliedDiffCallbacks, MessageCallbacksRunBeforeUserCallbacks) {
  sdk::ClientCache cache = prepared_cache();
  // The cache diff holds two message inserts, one message delete, BOB as a user insert and the ANA
  // to ANNA pair.
  const mb::DbUpdate update = update_of({msg("a"), msg("b")}, {msg("old")}, {ANNA, BOB}, {ANA});
  auto diff = update.apply_to_client_cache(cache);
  ASSERT_TRUE(diff.has_value()) << to_string(diff.error());

  // Nothing here reaches the connection, so only the sender needs a live channel.
  auto channel = sdk::make_channel<sdk::PendingMutation<mb::RemoteModule>>();
  const mb::EventContext context(mb::DbContextImpl{{}, {}, {}, {}, {}, {}, {}, channel.first, {}},
                                 sdk::Event<mb::Reducer>{sdk::Event<mb::Reducer>::UnknownTransaction{}});

  std::vector<std::string> log;
  auto on_row = [&](std::string what) {
    // Checks by address that every callback receives the very context passed to
    // invoke_row_callbacks.
    return [&log, &context, what](const mb::EventContext& ctx, sdk::ErasedRef row) {
      EXPECT_EQ(&ctx, &context);
      if (const auto* m = row.get_if<Message>()) {
        log.push_back(what + " " + m->text);
      } else if (const auto* u = row.get_if<User>()) {
        log.push_back(what + " " + u->name.value_or("?"));
      } else {
        log.push_back(what + " of unexpected type");
      }
    };
  };
  sdk::DbCallbacks<mb::RemoteModule> callbacks;
  // User callbacks registered first, so the order cannot come from registration.
  auto& users = callbacks.get_table_callbacks("user");
  users.on_insert.insert(sdk::CallbackId::get_next(), on_row("user+"));
  users.on_delete.insert(sdk::CallbackId::get_next(), on_row("user-"));
  users.on_update.insert(sdk::CallbackId::get_next(),
                         [&log](const mb::EventContext&, sdk::ErasedRef old_row, sdk::ErasedRef new_row) {
                           log.push_back("user~ " + old_row.get<User>("old").name.value_or("?") + ">" +
                                         new_row.get<User>("new").name.value_or("?"));
                         });
  auto& messages = callbacks.get_table_callbacks("message");
  messages.on_insert.insert(sdk::CallbackId::get_next(), on_row("message+"));
  messages.on_delete.insert(sdk::CallbackId::get_next(), on_row("message-"));

  // Messages fire before users, and within a table inserts before deletes and updates. The paired
  // ANA to ANNA change fires only on_update, so the registered user on_delete never runs.
  diff->invoke_row_callbacks(context, callbacks);
  EXPECT_THAT(log, ElementsAre("message+ a", "message+ b", "message- old", "user+ Bob", "user~ Ana>Anna"));
}

}  // namespace
