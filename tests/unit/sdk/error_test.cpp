/*
 * Checks how sdk::Error and sdk::InternalError render and hold their causes. The display text
 * joins a message and each cause down the chain with ": ", while the debug form nests each level
 * as a struct-like record with escaped strings. expect_forms runs the table cases through
 * to_string, fmt formatting and debug, and for the Internal variant it also checks the wrapped
 * InternalError on its own. The other tests cover replacing a cause, sharing a cause between
 * copies through reference counts, typed lookup with cause_as, the failed_parse and unknown_name
 * message builders, conversion into std::expected, and which variants expose source().
 */
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/connection_id.hpp"
#include "sdk/error.hpp"
#include "support/hex.hpp"
#include "tavr/decode_error.hpp"

namespace {

using sdk::Error;
using sdk::InternalError;

// Errors are copied into callback contexts and kept in std::expected.
static_assert(std::is_copy_constructible_v<InternalError> && std::is_copy_constructible_v<Error>);
// Both errors must move without throwing; copyability is checked just above. std::vector growth
// then moves them instead of copying, and std::expected can relocate them without a fallback path.
static_assert(std::is_nothrow_move_constructible_v<InternalError> &&
              std::is_nothrow_move_constructible_v<Error>);

// failed_parse and unknown_name append this advice after a blank line. The expected texts below
// are built from it, so it must match the library's wording byte for byte.
const std::string ADVICE = "This is often caused by outdated bindings; try re-running `quillmere generate`.";

// A decode error for a u32 that was given 2 of its 4 bytes. It is used as a cause that carries its
// own display and debug forms, which are spelled out in the two constants below.
tavr::DecodeError too_short() {
  return {tavr::DecodeError::BufferLength{"u32", 4, 2}};
}
constexpr std::string_view TOO_SHORT_DISPLAY = "data too short for u32: Expected 4, given 2";
// The debug form quotes the string field but prints the numbers bare. Because of that, nested
// debug strings can be checked by plain concatenation.
constexpr std::string_view TOO_SHORT_DEBUG = R"(BufferLength { for_type: "u32", expected: 4, given: 2 })";

// A connection-id parse error whose own cause is a hex OddLength error, so it is a cause that has
// a cause. Its display shows only the top message, while its debug shows both levels.
lib::ConnectionIdParseError odd_hex() {
  return lib::ConnectionIdParseError({support::HexError::Kind::OddLength});
}

// One row of a table: the error under test with its exact display and debug strings. name only
// labels failures.
struct Case {
  std::string name;
  Error error;
  std::string display;
  std::string debug;
};

// For each case, checks that to_string and fmt's "{}" give the same display text and that debug
// matches. Internal rows get a second check on the wrapped InternalError: it has the same display,
// and its debug is the outer debug minus the Internal(...) wrapper. This shows the variant adds
// nothing but that wrapper.
void expect_forms(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Attaches the case name to any failure reported inside this iteration, so table rows can be
    // told apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
    if (const auto* internal = std::get_if<Error::Internal>(&c.error.kind)) {
      // The Internal variant shows the InternalError unchanged.
      EXPECT_EQ(to_string(internal->error), c.display);
      EXPECT_EQ(fmt::format("{}", internal->error), c.display);
      EXPECT_EQ("Internal(" + debug(internal->error) + ")", c.debug);
    }
  }
}

// Each InternalError is converted into an Error when it goes into a Case, so every row also runs
// through the Internal branch of expect_forms. Display joins message and cause with ": " and adds
// no separator when there is no cause. Debug escapes quotes and line feeds, prints None or
// Some(...), and recurses into nested causes, so outer→inner→root reads "outer: inner: root".
TEST(InternalError, DisplayAndDebugForms) {
  expect_forms({
      {"message only: no trailing separator", InternalError("Lost the plot"), "Lost the plot",
       R"(Internal(InternalError { message: "Lost the plot", cause: None }))"},
      {"empty message", InternalError(""), "", R"(Internal(InternalError { message: "", cause: None }))"},
      {"quotes and line feeds are escaped in debug only", InternalError("say \"hi\"\nthen go"),
       "say \"hi\"\nthen go", R"(Internal(InternalError { message: "say \"hi\"\nthen go", cause: None }))"},
      {"text cause", InternalError("Runtime failed").with_cause("No \"threads\" left"),
       "Runtime failed: No \"threads\" left",
       R"(Internal(InternalError { message: "Runtime failed", cause: Some("No \"threads\" left") }))"},
      {"decode error cause", InternalError("Bad row").with_cause(too_short()),
       "Bad row: " + std::string(TOO_SHORT_DISPLAY),
       R"(Internal(InternalError { message: "Bad row", cause: Some()" + std::string(TOO_SHORT_DEBUG) +
           ") })"},
      {"cause that has a cause of its own", InternalError("Bad id").with_cause(odd_hex()),
       "Bad id: ConnectionIds must be 32 hex characters (16 bytes) in length.",
       R"(Internal(InternalError { message: "Bad id", cause: Some(ConnectionIdParseError { message: )"
       R"("ConnectionIds must be 32 hex characters (16 bytes) in length.", cause: OddLength }) }))"},
      {"nested internal errors chain",
       InternalError("outer").with_cause(InternalError("inner").with_cause("root")), "outer: inner: root",
       R"(Internal(InternalError { message: "outer", cause: Some(InternalError { message: "inner", )"
       R"(cause: Some("root") }) }))"},
  });
}

// with_cause replaces any earlier cause. Before the call, first is held by the local and by e, so
// use_count is 2. Afterwards e drops its reference and the count falls to 1, which shows the old
// cause is released rather than kept alongside the new one. description() stays the bare message
// without the cause.
TEST(InternalError, WithCauseReplacesAndReleasesTheEarlierCause) {
  // make_cause yields a shared pointer. Passing it to with_cause shares that pointer rather than
  // copying the cause, as the pointer equality below confirms.
  const auto first = sdk::make_cause(too_short());
  InternalError e = InternalError("Bad row").with_cause(first);
  EXPECT_EQ(e.cause(), first);
  EXPECT_EQ(first.use_count(), 2);

  // with_cause is called on a moved e and the result is assigned back. That leaves one
  // InternalError with the old message and only the new text cause.
  e = std::move(e).with_cause("second");
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(to_string(e), "Bad row: second");
  EXPECT_EQ(debug(e), R"(InternalError { message: "Bad row", cause: Some("second") })");
  EXPECT_EQ(e.description(), "Bad row");
}

// cause() is null when no cause was given. cause_as<T>() gives a typed pointer only for the type
// actually stored and null for any other type: a decode-error cause is not found as std::string or
// as InternalError.
TEST(InternalError, CauseQuery) {
  const InternalError plain("plain");
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_EQ(plain.cause_as<std::string>(), nullptr);

  const InternalError decoded = InternalError("Bad row").with_cause(too_short());
  ASSERT_NE(decoded.cause(), nullptr);
  // A cause of any type renders through display() and debug(), and gives the same texts as the
  // decode error itself.
  EXPECT_EQ(decoded.cause()->display(), TOO_SHORT_DISPLAY);
  EXPECT_EQ(decoded.cause()->debug(), TOO_SHORT_DEBUG);
  ASSERT_NE(decoded.cause_as<tavr::DecodeError>(), nullptr);
  EXPECT_EQ(*decoded.cause_as<tavr::DecodeError>(), too_short());
  EXPECT_EQ(decoded.cause_as<std::string>(), nullptr);
  EXPECT_EQ(decoded.cause_as<InternalError>(), nullptr);

  const InternalError texted = InternalError("m").with_cause(std::string("why"));
  ASSERT_NE(texted.cause_as<std::string>(), nullptr);
  EXPECT_EQ(*texted.cause_as<std::string>(), "why");
}

// failed_parse and unknown_name each build a whole message with the advice after a blank line, and
// set no cause. description() returns that full text, so it equals to_string. The name passed to
// unknown_name may be a literal, a std::string, an integer or a decode error, and each is shown in
// its display form: 7 gives "Unknown table 7 in DatabaseUpdate". failed_parse ends its first
// sentence with a period; unknown_name does not.
TEST(InternalError, FailedParseAndUnknownNameTexts) {
  struct TextCase {
    InternalError error;
    std::string text;
  };
  const std::vector<TextCase> cases = {
      {InternalError::failed_parse("Status", "TransactionUpdate"),
       "Failed to parse Status from TransactionUpdate.\n\n" + ADVICE},
      {InternalError::failed_parse("module_bindings::DbUpdate", "DatabaseUpdate"),
       "Failed to parse module_bindings::DbUpdate from DatabaseUpdate.\n\n" + ADVICE},
      {InternalError::unknown_name("reducer", "send_mesage", "ReducerCallInfo"),
       "Unknown reducer send_mesage in ReducerCallInfo\n\n" + ADVICE},
      {InternalError::unknown_name("table", std::string("messages"), "DatabaseUpdate"),
       "Unknown table messages in DatabaseUpdate\n\n" + ADVICE},
      // The name may be any displayable value.
      {InternalError::unknown_name("table", 7, "DatabaseUpdate"),
       "Unknown table 7 in DatabaseUpdate\n\n" + ADVICE},
      {InternalError::unknown_name("reducer", too_short(), "ReducerCallInfo"),
       "Unknown reducer " + std::string(TOO_SHORT_DISPLAY) + " in ReducerCallInfo\n\n" + ADVICE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(c.error.cause(), nullptr);
  }
  // Byte-exact once more, spelled out: one blank line between the parts and no line feed at the end.
  EXPECT_EQ(to_string(cases[0].error),
            "Failed to parse Status from TransactionUpdate.\n"
            "\n"
            "This is often caused by outdated bindings; try re-running `quillmere generate`.");
}

// When failed_parse errors nest, each level keeps its own advice, and the levels are still joined
// by ": ". The advice therefore appears twice in the display. In the debug form the blank line
// shows as an escaped \n\n inside each message string.
TEST(InternalError, NestedFailedLightUpdateReadsAsOneText) {
  const Error e = InternalError::failed_parse("DbUpdate", "TransactionUpdateLight")
                      .with_cause(InternalError::failed_parse("module_bindings::DbUpdate", "DatabaseUpdate")
                                      .with_cause(too_short()));
  EXPECT_EQ(fmt::format("{}", e), "Failed to parse DbUpdate from TransactionUpdateLight.\n\n" + ADVICE +
                                      ": Failed to parse module_bindings::DbUpdate from DatabaseUpdate.\n\n" +
                                      ADVICE + ": " + std::string(TOO_SHORT_DISPLAY));
  EXPECT_EQ(debug(e),
            "Internal(InternalError { message: \"Failed to parse DbUpdate from TransactionUpdateLight."
            "\\n\\n" +
                ADVICE +
                "\", cause: Some(InternalError { message: \"Failed to parse module_bindings::DbUpdate "
                "from DatabaseUpdate.\\n\\n" +
                ADVICE + "\", cause: Some(" + std::string(TOO_SHORT_DEBUG) + ") }) })");

  // Each level is reachable through the one above it.
  const auto& outer = std::get<Error::Internal>(e.kind).error;
  // cause_as<InternalError> reaches the middle level. That level's cause_as<tavr::DecodeError>
  // then reaches the root.
  const InternalError* inner = outer.cause_as<InternalError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->description(),
            "Failed to parse module_bindings::DbUpdate from DatabaseUpdate.\n\n" + ADVICE);
  ASSERT_NE(inner->cause_as<tavr::DecodeError>(), nullptr);
  EXPECT_EQ(*inner->cause_as<tavr::DecodeError>(), too_short());
}

// Unit-like variants show a fixed sentence and print only their name in debug. SubscriptionError
// puts a prefix before the host text even when that text is empty, which leaves a trailing ": ".
// FailedToConnect puts "Failed to connect: " before its source's full chain and shows the source's
// debug under source. initiate is copied into each row, so the later with_cause calls leave it
// unchanged.
TEST(Error, DisplayAndDebugForms) {
  const InternalError initiate = InternalError("Failed to initiate WebSocket connection");
  expect_forms({
      {"Disconnected", Error::Disconnected{}, "Connection is already disconnected or has terminated normally",
       "Disconnected"},
      {"AlreadyEnded", Error::AlreadyEnded{}, "Subscription has already ended", "AlreadyEnded"},
      {"AlreadyUnsubscribed", Error::AlreadyUnsubscribed{}, "Unsubscribe already called on subscription",
       "AlreadyUnsubscribed"},
      {"SubscriptionError", Error::SubscriptionError{"no such table: `mesage`"},
       "Host returned error when processing subscription query: no such table: `mesage`",
       R"(SubscriptionError { error: "no such table: `mesage`" })"},
      {"SubscriptionError with an empty text", Error::SubscriptionError{""},
       "Host returned error when processing subscription query: ", R"(SubscriptionError { error: "" })"},
      {"FailedToConnect without cause", Error::FailedToConnect{initiate},
       "Failed to connect: Failed to initiate WebSocket connection",
       R"(FailedToConnect { source: InternalError { message: "Failed to initiate WebSocket connection", )"
       R"(cause: None } })"},
      {"FailedToConnect whose source has a cause",
       Error::FailedToConnect{
           InternalError(initiate).with_cause("IO error: Connection refused (os error 111)")},
       "Failed to connect: Failed to initiate WebSocket connection: IO error: Connection refused (os error "
       "111)",
       R"(FailedToConnect { source: InternalError { message: "Failed to initiate WebSocket connection", )"
       R"x(cause: Some("IO error: Connection refused (os error 111)") } })x"},
      {"FailedToConnect whose source's cause has a cause",
       Error::FailedToConnect{
           InternalError(initiate).with_cause(InternalError("Bad header").with_cause(odd_hex()))},
       "Failed to connect: Failed to initiate WebSocket connection: Bad header: ConnectionIds must be 32 hex "
       "characters (16 bytes) in length.",
       R"(FailedToConnect { source: InternalError { message: "Failed to initiate WebSocket connection", )"
       R"(cause: Some(InternalError { message: "Bad header", cause: Some(ConnectionIdParseError { message: )"
       R"("ConnectionIds must be 32 hex characters (16 bytes) in length.", cause: OddLength }) }) } })"},
      {"Internal with cause", InternalError(initiate).with_cause(too_short()),
       "Failed to initiate WebSocket connection: " + std::string(TOO_SHORT_DISPLAY),
       R"(Internal(InternalError { message: "Failed to initiate WebSocket connection", cause: Some()" +
           std::string(TOO_SHORT_DEBUG) + ") })"},
  });
}

// Returning std::unexpected built from an InternalError must produce an Error in the Internal
// variant. Code that fails internally can then return straight into a std::expected<T, Error>.
TEST(Error, InternalErrorConvertsWhereAnErrorIsExpected) {
  const auto fails = []() -> std::expected<int, Error> {
    return std::unexpected(InternalError("Boom").with_cause("why"));
  };
  const auto result = fails();
  ASSERT_FALSE(result.has_value());
  const auto* internal = std::get_if<Error::Internal>(&result.error().kind);
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->error.description(), "Boom");
  EXPECT_EQ(fmt::format("{}", result.error()), "Boom: why");
}

// source() points into the FailedToConnect variant's own InternalError, not to a copy. It is null
// for every other variant, Internal included; an Internal error's cause is reached through the
// wrapped InternalError instead.
TEST(Error, SourceOnlyForFailedToConnect) {
  const Error failed = Error::FailedToConnect{InternalError("Failed to initiate WebSocket connection")};
  ASSERT_NE(failed.source(), nullptr);
  EXPECT_EQ(failed.source(), &std::get<Error::FailedToConnect>(failed.kind).source);

  const Error internal = InternalError("Bad row").with_cause(too_short());
  EXPECT_EQ(internal.source(), nullptr);
  // The cause is reached through the InternalError itself.
  EXPECT_NE(std::get<Error::Internal>(internal.kind).error.cause(), nullptr);

  for (const Error& e : {Error(Error::Disconnected{}), Error(Error::SubscriptionError{"x"}),
                         Error(Error::AlreadyEnded{}), Error(Error::AlreadyUnsubscribed{})}) {
    SCOPED_TRACE(debug(e));
    EXPECT_EQ(e.source(), nullptr);
  }
}

// Copying an Error copies its InternalError but shares the cause: both point at one object and
// use_count is 2. Destroying the original through the optional drops the count to 1, and the copy
// still renders the whole chain.
TEST(Error, CopiesShareTheCauseAndOutliveEachOther) {
  auto original = std::make_optional<Error>(InternalError("Bad row").with_cause(too_short()));
  const Error copy = *original;

  // These are references to the shared pointers stored inside each error. original_cause must not
  // be read after original.reset() below.
  const auto& original_cause = std::get<Error::Internal>(original->kind).error.cause();
  const auto& copy_cause = std::get<Error::Internal>(copy.kind).error.cause();
  ASSERT_NE(copy_cause, nullptr);
  EXPECT_EQ(copy_cause.get(), original_cause.get());
  EXPECT_EQ(copy_cause.use_count(), 2);

  original.reset();
  EXPECT_EQ(copy_cause.use_count(), 1);
  EXPECT_EQ(fmt::format("{}", copy), "Bad row: " + std::string(TOO_SHORT_DISPLAY));

  // The same holds for the source of FailedToConnect.
  auto failed = std::make_optional<Error>(Error::FailedToConnect{InternalError("x").with_cause("refused")});
  const Error failed_copy = *failed;
  // The two sources' causes have the same address, so the cause is shared between copies rather
  // than duplicated.
  EXPECT_EQ(failed_copy.source()->cause().get(), failed->source()->cause().get());
  failed.reset();
  EXPECT_EQ(failed_copy.source()->cause().use_count(), 1);
  EXPECT_EQ(fmt::format("{}", failed_copy), "Failed to connect: x: refused");
}

}  // namespace
