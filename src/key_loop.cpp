/*
 * Turns terminal key events into editing actions and submitted lines into commands. Only presses
 * count, and a line is a name change only when it starts with exactly "/name ".
 */
#include "src/key_loop.hpp"

#include <string_view>

namespace chat_client {

KeyAction key_action(const terminal::KeyEvent& key) {
  if (key.kind != terminal::KeyEventKind::Press) return KeyAction::Ignore;
  switch (key.code) {
    case terminal::KeyCode::Char:
      return KeyAction::Append;
    case terminal::KeyCode::Backspace:
      return KeyAction::RemoveLast;
    case terminal::KeyCode::Enter:
      return KeyAction::Submit;
    case terminal::KeyCode::Esc:
      return KeyAction::Exit;
    default:
      return KeyAction::Ignore;
  }
}

LineCommand line_command(std::string line) {
  constexpr std::string_view NAME_PREFIX = "/name ";
  // For example, "/name Ann" gives SetName with "Ann". "/name" with no trailing space is sent as a
  // message.
  if (line.starts_with(NAME_PREFIX)) return {LineCommand::Kind::SetName, line.substr(NAME_PREFIX.size())};
  return {LineCommand::Kind::SendMessage, std::move(line)};
}

}  // namespace chat_client
