#pragma once

#include <string>

#include <fmt/format.h>

namespace chat_client::terminal {

// A failed system call on the terminal: its name and the errno it left.
struct TerminalError {
  std::string operation;
  int error_number;
  friend bool operator==(const TerminalError&, const TerminalError&) = default;
};

// "tcsetattr: Inappropriate ioctl for device (os error 25)"
std::string to_string(const TerminalError& e);
std::string debug(const TerminalError& e);

// The system's text for an errno value, e.g. "Bad file descriptor".
std::string error_text(int error_number);

}  // namespace chat_client::terminal

template <>
struct fmt::formatter<chat_client::terminal::TerminalError> : fmt::formatter<std::string_view> {
  auto format(const chat_client::terminal::TerminalError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(to_string(e), ctx);
  }
};
