#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/terminal/key_event.hpp"

namespace chat_client::terminal {

// Turns the bytes a terminal sends for keys into key events. No I/O: bytes go in through `feed`, in
// chunks of any size, and events come out of `next`.
//
// A lone ESC is ambiguous: it is the Esc key, or the start of a sequence whose rest is still on its way.
// While `pending_escape` is true the caller waits a moment for more bytes; if none come, `flush_escape`
// settles the sequence as it stands.
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  void feed(std::span<const std::byte> bytes);

  // The next complete event; nothing while the buffered bytes end in an unfinished sequence.
  std::optional<KeyEvent> next();

  // True when `next` is held up by an unfinished escape sequence.
  bool pending_escape() const;

  // The wait for the rest of an escape sequence is over: the event it stands for as it is (a lone ESC is
  // Esc). Nothing if no escape sequence was pending, or if the one pending was an overlong one being
  // dropped. Call it only once `next` has nothing left.
  std::optional<KeyEvent> flush_escape();

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // bytes before it are decoded
  // The rest of an overlong control sequence, up to its final byte, is dropped.
  bool skipping_sequence_ = false;
};

}  // namespace chat_client::terminal
