/*
 * Compares the terminal control strings and the colour and bold wrappers with their exact escape
 * bytes, including empty and multi-byte UTF-8 text and a colour nested inside bold.
 */
#include <string>

#include <gtest/gtest.h>

#include "src/terminal/ansi.hpp"

namespace {

namespace terminal = chat_client::terminal;
using terminal::Color;

TEST(Ansi, ControlFunctionsByteForByte) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // colored closes with the default-foreground code 39 rather than a full reset. When it is
  // nested, bold therefore stays on until bold's own reset 0.
  const Case cases[] = {
      {std::string(terminal::cursor_backward()), "\x1b[1D"},
      {std::string(terminal::cursor_to_column_1()), "\x1b[1G"},
      {std::string(terminal::cursor_next_line()), "\x1b[1E"},
      {std::string(terminal::erase_line()), "\x1b[2K"},
      {terminal::colored("err", Color::Red), "\x1b[38;5;9merr\x1b[39m"},
      {terminal::colored("ok", Color::Green), "\x1b[38;5;10mok\x1b[39m"},
      {terminal::colored("", Color::Yellow), "\x1b[38;5;11m\x1b[39m"},
      {terminal::colored("caf\xc3\xa9", Color::Cyan), "\x1b[38;5;14mcaf\xc3\xa9\x1b[39m"},
      {terminal::bold("name"), "\x1b[1mname\x1b[0m"},
      // Nested: the colour ends inside the bold text.
      {terminal::bold(terminal::colored("x", Color::Red)), "\x1b[1m\x1b[38;5;9mx\x1b[39m\x1b[0m"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
