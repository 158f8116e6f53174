#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "src/terminal/key_decoder.hpp"
#include "src/terminal/key_event.hpp"

namespace chat_client::terminal {

struct ReadError {
  enum class Kind {
    Other,       // the program's own marker for leaving the key loop; never from KeyReader
    EndOfInput,  // the terminal or pipe has closed
    Io,          // read or poll failed
  };
  Kind kind;
  std::string text;
  int error_number = 0;  // for Io
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

const std::string& to_string(const ReadError& e);

// Key events from a terminal (or any readable fd, which it does not own).
class KeyReader {
 public:
  explicit KeyReader(int fd, std::chrono::milliseconds escape_wait = std::chrono::milliseconds(50));

  // Blocks until the next key event. After a lone ESC it waits `escape_wait` for the rest of a sequence
  // before reporting Esc.
  std::expected<KeyEvent, ReadError> read();

 private:
  // Feeds the decoder what one read(2) brings; 0 at end of input.
  std::expected<std::size_t, ReadError> read_some();

  int fd_;
  std::chrono::milliseconds escape_wait_;
  KeyDecoder decoder_;
};

}  // namespace chat_client::terminal

template <>
struct fmt::formatter<chat_client::terminal::ReadError> : fmt::formatter<std::string_view> {
  auto format(const chat_client::terminal::ReadError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
