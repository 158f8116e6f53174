#pragma once

#include <string>

#include "src/terminal/key_event.hpp"

namespace chat_client {

// What one key does to the typed line. Only the key code counts: Ctrl or Alt with a letter types the letter.
enum class KeyAction { Ignore, Append, RemoveLast, Submit, Exit };
KeyAction key_action(const terminal::KeyEvent& key);

// A submitted line: "/name " and the rest sets the name (possibly to nothing), anything else is a message.
struct LineCommand {
  enum class Kind { SetName, SendMessage };
  Kind kind;
  std::string text;
  friend bool operator==(const LineCommand&, const LineCommand&) = default;
};
LineCommand line_command(std::string line);

}  // namespace chat_client
