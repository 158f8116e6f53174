#include "src/process_end.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "src/terminal/output.hpp"
#include "src/terminal/raw_mode.hpp"

namespace chat_client {

void end_process(int status) noexcept {
  terminal::restore_terminal_now();
  std::_Exit(status);
}

void fatal(std::string_view message) noexcept {
  // The line starts at column 1 even when raw mode left the cursor in the middle of the typed line.
  terminal::restore_terminal_now();
  std::string line(message);
  line += '\n';
  (void)terminal::write_all(STDERR_FILENO, line);
  end_process(1);
}

}  // namespace chat_client
