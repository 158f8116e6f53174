#pragma once

#include <expected>
#include <string_view>

#include "src/terminal/terminal_error.hpp"

namespace chat_client::terminal {

// Writes all of `bytes`, continuing after partial writes and interruptions. The text goes to write(2) whole,
// so texts written this way from several threads do not mix in practice.
std::expected<void, TerminalError> write_all(int fd, std::string_view bytes);

}  // namespace chat_client::terminal
