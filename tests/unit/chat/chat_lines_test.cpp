// The chat's lines, byte for byte.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/chat_lines.hpp"

namespace {

namespace mb = chat_client::module_bindings;

// Wraps text in the 256-colour foreground escape for colour 14, followed by the default-foreground
// reset, the way the chat marks names.
std::string cyan(const std::string& s) {
  return "\x1b[38;5;14m" + s + "\x1b[39m";
}

// An identity whose text form starts with 0a1b2c3d.
lib::Identity identity_0a1b2c3d() {
  // A full identity is 64 hex digits: the eight chosen ones plus 56 'f's, with value() unwrapping
  // the parse result.
  return lib::Identity::from_hex("0a1b2c3d" + std::string(56, 'f')).value();
}

TEST(ChatLines, AUserIsNamedByNameOrByTheStartOfTheirIdentity) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::string shown;
  };
  // With no name, the user is shown by the first eight hex digits of the identity. An empty name
  // is kept as a name and shown as empty text rather than falling back.
  const std::vector<Case> cases{
      {"no name", std::nullopt, "0a1b2c3d"},
      {"an empty name is still a name", std::string(), ""},
      {"a name", std::string("Ann Lee"), "Ann Lee"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure inside the loop with the case it came from.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chat_client::user_name_or_identity(mb::User{identity_0a1b2c3d(), c.name}), c.shown);
  }
}

TEST(ChatLines, JoinLeaveAndChatLines) {
  const mb::User ann{identity_0a1b2c3d(), "Ann"};
  EXPECT_EQ(chat_client::user_connected_line(ann),
            "\x1b[38;5;10m+\x1b[39m User " + cyan("Ann") + " connected.");
  EXPECT_EQ(chat_client::user_disconnected_line(ann),
            "\x1b[38;5;9m-\x1b[39m User " + cyan("Ann") + " disconnected.");
  // Everything after the sender is printed unchanged after ": ", so a colon inside the message
  // stays as it is.
  EXPECT_EQ(chat_client::chat_message_line("unknown", "hi: there"), cyan("unknown") + ": hi: there");
}

TEST(ChatLines, ARenameIsPrintedOnlyWhenTheNameChanges) {
  const auto id = identity_0a1b2c3d();
  struct Case {
    std::optional<std::string> before, after;
    std::optional<std::string> line;
  };
  // A line is expected only when the name differs between before and after. Nullopt to nullopt and
  // equal names give none. A missing name on either side is shown as the identity prefix.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt},
      {"Ann", "Ann", std::nullopt},
      {std::nullopt, "Ann", "User " + cyan("0a1b2c3d") + " renamed to " + cyan("Ann") + "."},
      {"Ann", "Bob", "User " + cyan("Ann") + " renamed to " + cyan("Bob") + "."},
      {"Ann", std::string(), "User " + cyan("Ann") + " renamed to " + cyan("") + "."},
      {"Ann", std::nullopt, "User " + cyan("Ann") + " renamed to " + cyan("0a1b2c3d") + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.value_or("<none>") + " -> " + c.after.value_or("<none>"));
    EXPECT_EQ(chat_client::user_renamed_line(mb::User{id, c.before}, mb::User{id, c.after}), c.line);
  }
}

TEST(ChatLines, RejectedCallsAreRedWithTheirOwnCyanAndYellowParts) {
  const std::string red = "\x1b[38;5;9m", yellow = "\x1b[38;5;11m", reset = "\x1b[39m";
  // Red wraps the whole line, the name sits in cyan and the reason in yellow. The two trailing
  // resets close yellow and then red, and even an empty name keeps its cyan pair.
  EXPECT_EQ(chat_client::name_rejected_line("", "Names must not be empty"),
            red + "Failed to change name to '" + cyan("") + "': " + yellow + "Names must not be empty" +
                reset + reset);
  EXPECT_EQ(chat_client::message_rejected_line("hi", "no"),
            red + "Failed to send message '" + cyan("hi") + "': " + yellow + "no" + reset + reset);
}

}  // namespace
