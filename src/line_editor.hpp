#pragma once

#include <string>

#include "support/mutex.hpp"

namespace chat_client {

// The line the user is typing, shared by the key loop (which edits it) and the event handlers (which print
// above it). Every operation writes to the terminal and returns only when the bytes are out; a failed write
// ends the program.
class LineEditor {
 public:
  explicit LineEditor(int output_fd) : output_fd_(output_fd) {}
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Adds the character to the line and echoes it.
  void append_char(char32_t c);
  // Drops the last character, if any, and blanks the cell left of the cursor in any case.
  void remove_last_char();
  // Returns the line, empties it and erases it on screen.
  std::string take_line();
  // Prints the message from column 1, then the prompt and the half-typed line below it.
  void print_message_fn(std::string message);

 private:
  void write(std::string_view bytes) const;

  support::RwLock<std::string> input_;
  int output_fd_;
};

// The program's one line editor, on standard output. Never destroyed: handlers may still print while the
// process ends.
LineEditor& line_editor();

}  // namespace chat_client
