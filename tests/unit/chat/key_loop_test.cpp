// What keys and submitted lines do.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/key_loop.hpp"

namespace {

using chat_client::KeyAction;
using chat_client::LineCommand;
using chat_client::terminal::KeyCode;
using chat_client::terminal::KeyEvent;
using chat_client::terminal::KeyEventKind;

// Cases that set no kind expect the action of a press. Each KeyEvent is built with designated
// initializers, so unnamed fields keep their defaults.
TEST(KeyLoop, OnlyTheKeyCodeOfAPressCounts) {
  struct Case {
    const char* what;
    KeyEvent key;
    KeyAction action;
  };
  // Modifiers do not matter, so Ctrl+C and Alt+q append like plain letters. A release or repeat of
  // any key, even Enter or Esc, is ignored, as are keys without an action such as Tab, arrows,
  // Delete, function keys and unknown sequences.
  const std::vector<Case> cases{
      {"a letter", {.code = KeyCode::Char, .ch = U'x'}, KeyAction::Append},
      {"Ctrl+C", {.code = KeyCode::Char, .ch = U'c', .modifiers = {.ctrl = true}}, KeyAction::Append},
      {"Alt+q", {.code = KeyCode::Char, .ch = U'q', .modifiers = {.alt = true}}, KeyAction::Append},
      {"Backspace", {.code = KeyCode::Backspace}, KeyAction::RemoveLast},
      {"Enter", {.code = KeyCode::Enter}, KeyAction::Submit},
      {"Esc", {.code = KeyCode::Esc}, KeyAction::Exit},
      {"Tab", {.code = KeyCode::Tab}, KeyAction::Ignore},
      {"Left", {.code = KeyCode::Left}, KeyAction::Ignore},
      {"Delete", {.code = KeyCode::Delete}, KeyAction::Ignore},
      {"F5", {.code = KeyCode::F, .f = 5}, KeyAction::Ignore},
      {"an unknown sequence", {.code = KeyCode::Null}, KeyAction::Ignore},
      {"a released letter",
       {.code = KeyCode::Char, .ch = U'x', .kind = KeyEventKind::Release},
       KeyAction::Ignore},
      {"a repeated Enter", {.code = KeyCode::Enter, .kind = KeyEventKind::Repeat}, KeyAction::Ignore},
      {"a released Esc", {.code = KeyCode::Esc, .kind = KeyEventKind::Release}, KeyAction::Ignore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT rather than ASSERT lets every case run even after one fails.
    EXPECT_EQ(chat_client::key_action(c.key), c.action);
  }
}

TEST(KeyLoop, NamePrefixWithItsSpaceSetsTheNameAndEverythingElseIsAMessage) {
  using K = LineCommand::Kind;
  struct Case {
    std::string line;
    LineCommand command;
  };
  // Only the exact prefix "/name " with its trailing space makes a SetName, and everything after
  // it becomes the name, spaces and emptiness included. Without the space, with a leading space,
  // or in capitals, the line is sent unchanged as a message. An empty line is still a message.
  const std::vector<Case> cases{
      {"/name Alice", {K::SetName, "Alice"}},
      {"/name ", {K::SetName, ""}},
      {"/name Ann Lee", {K::SetName, "Ann Lee"}},
      {"/name  spaced ", {K::SetName, " spaced "}},
      {"/name", {K::SendMessage, "/name"}},
      {"/nameAlice", {K::SendMessage, "/nameAlice"}},
      {" /name x", {K::SendMessage, " /name x"}},
      {"/NAME x", {K::SendMessage, "/NAME x"}},
      {"", {K::SendMessage, ""}},
      {"hello", {K::SendMessage, "hello"}},
  };
  for (const Case& c : cases) {
    // The line itself labels any failing case.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(chat_client::line_command(c.line), c.command);
  }
}

}  // namespace
