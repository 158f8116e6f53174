#include "src/terminal/raw_mode.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

#include <unistd.h>

namespace chat_client::terminal {

namespace {

// Owned by the one active RawMode.
std::atomic<bool> slot_claimed{false};
// The terminal to restore, or -1; published only after slot_mode holds its saved mode.
std::atomic<int> slot_fd{-1};
termios slot_mode{};

static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

void restore_and_reraise(int signal_number) {
  const int saved_errno = errno;
  restore_terminal_now();
  // SA_RESETHAND has put back the default action; the signal stays blocked until this handler
  // returns, and then ends the process.
  raise(signal_number);
  errno = saved_errno;
}

}  // namespace

std::expected<RawMode, TerminalError> RawMode::enable(int fd) {
  bool expected = false;
  if (!slot_claimed.compare_exchange_strong(expected, true)) {
    return std::unexpected(TerminalError{"raw mode", EBUSY});
  }
  termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    const int error = errno;
    slot_claimed.store(false);
    return std::unexpected(TerminalError{"tcgetattr", error});
  }
  termios raw = saved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  // Published before the switch, so a signal right after it already finds the mode to go back to.
  slot_mode = saved;
  slot_fd.store(fd, std::memory_order_release);
  if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    const int error = errno;
    slot_fd.store(-1, std::memory_order_release);
    slot_claimed.store(false);
    return std::unexpected(TerminalError{"tcsetattr", error});
  }
  return RawMode(fd, saved);
}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(other.fd_), saved_(other.saved_), enabled_(std::exchange(other.enabled_, false)) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    (void)disable();
    fd_ = other.fd_;
    saved_ = other.saved_;
    enabled_ = std::exchange(other.enabled_, false);
  }
  return *this;
}

RawMode::~RawMode() {
  (void)disable();
}

std::expected<void, TerminalError> RawMode::disable() {
  if (!enabled_) return {};
  enabled_ = false;
  const int result = tcsetattr(fd_, TCSAFLUSH, &saved_);
  const int error = errno;
  // Cleared after the restore: a signal in between restores once more, which is harmless.
  slot_fd.store(-1, std::memory_order_release);
  slot_claimed.store(false);
  if (result != 0) return std::unexpected(TerminalError{"tcsetattr", error});
  return {};
}

void restore_terminal_now() noexcept {
  const int fd = slot_fd.load(std::memory_order_acquire);
  // TCSANOW: waiting for output to drain could hang a dying process.
  if (fd >= 0) tcsetattr(fd, TCSANOW, &slot_mode);
}

void restore_terminal_on_signals() {
  struct sigaction action {};
  action.sa_handler = restore_and_reraise;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGABRT})
    sigaction(signal_number, &action, nullptr);
}

}  // namespace chat_client::terminal
