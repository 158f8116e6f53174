#pragma once

#include <expected>

#include <termios.h>

#include "src/terminal/terminal_error.hpp"

namespace chat_client::terminal {

// Raw mode on a terminal for as long as the object lives: keys arrive byte by byte, unechoed, with
// Ctrl+C, Ctrl+S and friends as plain bytes, and output goes out untranslated.
//
// Only one raw mode exists per process at a time, because the mode it saved is also kept in a
// process-wide slot for `restore_terminal_now`. A second `enable` while one is active fails with EBUSY.
class RawMode {
 public:
  static std::expected<RawMode, TerminalError> enable(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // Restores the saved mode if still enabled; a failure there has nobody left to report to.
  ~RawMode();

  // Restores the saved mode. Later calls do nothing and succeed.
  std::expected<void, TerminalError> disable();

  bool is_enabled() const noexcept { return enabled_; }

 private:
  RawMode(int fd, const termios& saved) noexcept : fd_(fd), saved_(saved), enabled_(true) {}

  int fd_ = -1;
  termios saved_{};
  bool enabled_ = false;
};

// Puts back the mode saved by the active RawMode, if any. Async-signal-safe: meant for signal handlers
// and for the last moment before std::_Exit. The RawMode stays active and may restore once more.
void restore_terminal_now() noexcept;

// For SIGTERM, SIGHUP, SIGQUIT, SIGINT and SIGABRT (std::terminate, failed assertions): restore the
// terminal, then end the process by that same signal through its default action.
void restore_terminal_on_signals();

}  // namespace chat_client::terminal
