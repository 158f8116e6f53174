/*
 * Wraps text in SGR sequences: a 256-colour foreground then the default foreground, or bold then a
 * full reset.
 */
#include "src/terminal/ansi.hpp"

#include <fmt/format.h>

namespace chat_client::terminal {

std::string colored(std::string_view text, Color c) {
  return fmt::format("\x1b[38;5;{}m{}\x1b[39m", static_cast<unsigned>(c), text);
}

std::string bold(std::string_view text) {
  return fmt::format("\x1b[1m{}\x1b[0m", text);
}

}  // namespace chat_client::terminal
