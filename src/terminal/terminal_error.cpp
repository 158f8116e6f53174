#include "src/terminal/terminal_error.hpp"

#include <system_error>

namespace chat_client::terminal {

std::string error_text(int error_number) {
  // The category goes through strerror_r, so this is safe on any thread.
  return std::generic_category().message(error_number);
}

std::string to_string(const TerminalError& e) {
  return fmt::format("{}: {} (os error {})", e.operation, error_text(e.error_number), e.error_number);
}

std::string debug(const TerminalError& e) {
  return fmt::format("TerminalError {{ operation: {:?}, code: {} }}", e.operation, e.error_number);
}

}  // namespace chat_client::terminal
