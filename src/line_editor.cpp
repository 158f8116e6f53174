/*
 * Keeps the typed line under a read-write lock and mirrors every change on the output descriptor,
 * so key-loop edits and handler messages cannot interleave. All output goes through write, which
 * turns any failed write into a fatal error.
 */
#include "src/line_editor.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "src/process_end.hpp"
#include "src/terminal/ansi.hpp"
#include "src/terminal/output.hpp"
#include "support/utf8.hpp"

namespace chat_client {

void LineEditor::write(std::string_view bytes) const {
  auto written = terminal::write_all(output_fd_, bytes);
  if (!written) fatal(fmt::format("{}", written.error()));
}

void LineEditor::append_char(char32_t c) {
  std::string encoded;
  support::append_utf8(encoded, c);
  *input_.write() += encoded;
  write(encoded);
}

void LineEditor::remove_last_char() {
  {
    auto input = input_.write();
    // last_utf8_char_len drops a whole multi-byte character, not a single byte, so the buffer
    // stays valid UTF-8.
    input->resize(input->size() - support::last_utf8_char_len(*input));
  }
  std::string bytes(terminal::cursor_backward());
  bytes += ' ';
  bytes += terminal::cursor_backward();
  write(bytes);
}

std::string LineEditor::take_line() {
  auto input = input_.write();
  std::string line = std::move(*input);
  input->clear();
  // Still under the lock, so a message printed meanwhile cannot redraw the line just taken.
  write(terminal::erase_line());
  return line;
}

void LineEditor::print_message_fn(std::string message) {
  // A read lock suffices here: the line is only redrawn, not changed. Holding it still keeps edits
  // from landing between the message and the redraw.
  auto input = input_.read();
  std::string bytes(terminal::cursor_to_column_1());
  bytes += message;
  bytes += '\n';
  bytes += terminal::cursor_next_line();
  bytes += "> ";
  bytes += *input;
  write(bytes);
}

LineEditor& line_editor() {
  static LineEditor* const editor = new LineEditor(STDOUT_FILENO);
  return *editor;
}

}  // namespace chat_client
