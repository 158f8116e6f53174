#pragma once

#include <cstdint>

namespace chat_client::terminal {

enum class KeyCode {
  Char,
  Backspace,
  Enter,
  Esc,
  Tab,
  BackTab,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  Insert,
  Delete,
  PageUp,
  PageDown,
  F,
  Null,  // a sequence that stands for no known key
};

// A terminal only ever reports Press; the kind is there so key handling can ignore anything else.
enum class KeyEventKind { Press, Repeat, Release };

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct KeyEvent {
  KeyCode code;
  char32_t ch = 0;     // for Char
  std::uint8_t f = 0;  // for F: 1 for F1, and so on
  Modifiers modifiers{};
  KeyEventKind kind = KeyEventKind::Press;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

}  // namespace chat_client::terminal
