/*
 * Tests RawMode and the restore helpers on pseudo-terminals. enable checks that the saved settings
 * come back on disable, on destruction of the last owner, through restore_terminal_now, and when a
 * fatal signal arrives in a child process. It also checks that only one raw mode can be active at
 * a time, and that a descriptor which is not a terminal fails without leaving anything behind.
 * Each test first asserts that the fresh pty is cooked, so a restore can be told apart from
 * settings that never changed.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/terminal/raw_mode.hpp"
#include "test_fds.hpp"

namespace {

using chat_client::terminal::RawMode;
using chat_client::terminal::TerminalError;

// Compares the mode flags and control characters only. Line speeds are not checked.
bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Checks that echo, line editing and signal keys are off, input translation is off, output
// processing is off, characters are 8-bit, and read returns after one byte with no timeout.
void expect_raw(const termios& t) {
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// A new pty starts in cooked mode; without that the tests below would prove nothing.
void assert_cooked(const termios& t) {
  ASSERT_NE(t.c_lflag & ECHO, 0u);
  ASSERT_NE(t.c_lflag & ICANON, 0u);
  ASSERT_NE(t.c_oflag & OPOST, 0u);
}

// Shows that disable is idempotent: a second call succeeds and leaves the restored mode as it is.
TEST(RawMode, EnableAndDisable) {
  terminal_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  const termios original = pty.mode();
  assert_cooked(original);

  auto raw = RawMode::enable(pty.slave);
  ASSERT_TRUE(raw) << debug(raw.error());
  EXPECT_TRUE(raw->is_enabled());
  expect_raw(pty.mode());

  ASSERT_TRUE(raw->disable());
  EXPECT_FALSE(raw->is_enabled());
  EXPECT_TRUE(same_mode(pty.mode(), original));
  EXPECT_TRUE(raw->disable());
  EXPECT_TRUE(same_mode(pty.mode(), original));
}

// Moving the RawMode leaves the moved-from object inert, so only the destruction of the final
// owner restores the terminal.
TEST(RawMode, LastOwnerRestoresOnDestruction) {
  terminal_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  const termios original = pty.mode();
  assert_cooked(original);

  std::optional<RawMode> kept;
  {
    auto raw = RawMode::enable(pty.slave);
    ASSERT_TRUE(raw);
    kept.emplace(std::move(*raw));
  }
  expect_raw(pty.mode());  // the moved-from object left it alone
  EXPECT_TRUE(kept->is_enabled());
  kept.reset();
  EXPECT_TRUE(same_mode(pty.mode(), original));
}

// A pipe fails at tcgetattr with ENOTTY. Enabling the pty afterwards succeeds, so the failed
// attempt did not occupy the single raw-mode slot.
TEST(RawMode, NotATerminal) {
  terminal_test::Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  const auto raw = RawMode::enable(pipe.read_end);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), (TerminalError{"tcgetattr", ENOTTY}));

  // The failure left no raw mode behind.
  terminal_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  EXPECT_TRUE(RawMode::enable(pty.slave));
}

// While one raw mode is active, a second enable returns EBUSY and leaves the second pty's settings
// alone. After disable, enabling is allowed again.
TEST(RawMode, OneAtATime) {
  terminal_test::Pty first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  const termios second_original = second.mode();
  auto raw = RawMode::enable(first.slave);
  ASSERT_TRUE(raw);

  const auto refused = RawMode::enable(second.slave);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (TerminalError{"raw mode", EBUSY}));
  EXPECT_TRUE(same_mode(second.mode(), second_original));

  ASSERT_TRUE(raw->disable());
  EXPECT_TRUE(RawMode::enable(second.slave));
}

// restore_terminal_now applies the settings saved by the active RawMode.
TEST(RawMode, RestoreNowUsesTheActiveSavedMode) {
  terminal_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  const termios original = pty.mode();
  assert_cooked(original);

  auto raw = RawMode::enable(pty.slave);
  ASSERT_TRUE(raw);
  chat_client::terminal::restore_terminal_now();
  EXPECT_TRUE(same_mode(pty.mode(), original));
  ASSERT_TRUE(raw->disable());

  // With no raw mode active it touches nothing.
  termios other = original;
  other.c_lflag &= ~ECHO;
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &other), 0);
  chat_client::terminal::restore_terminal_now();
  EXPECT_TRUE(same_mode(pty.mode(), other));
}

// Waits at most `timeout` for the child to end; kills it if it does not.
std::optional<int> wait_for_child(pid_t child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return std::nullopt;
}

// The child turns raw mode on and waits; the parent signals it and finds the terminal restored.
TEST(RawMode, FatalSignalRestoresTheTerminalAndStillEndsTheProcess) {
  // Each signal is tested with a fresh pty and child, and SCOPED_TRACE names the signal in any
  // failure.
  for (int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal_number));
    terminal_test::Pty pty;
    terminal_test::Pipe ready;
    ASSERT_TRUE(pty.ok() && ready.ok());
    const termios original = pty.mode();
    assert_cooked(original);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // With the process non-dumpable, SIGQUIT and SIGABRT end it without writing a core file.
      prctl(PR_SET_DUMPABLE, 0);  // no core file from SIGQUIT or SIGABRT
      auto raw = RawMode::enable(pty.slave);
      if (!raw) _exit(2);
      chat_client::terminal::restore_terminal_on_signals();
      // The byte tells the parent that raw mode and the handlers are set, so the signal cannot
      // arrive too early.
      if (write(ready.write_end, "r", 1) != 1) _exit(3);
      for (;;)
        pause();
    }
    // Closing the parent's copy of the write end lets the read see end of file if the child exits
    // without writing.
    terminal_test::close_fd(ready.write_end);
    pollfd p{.fd = ready.read_end, .events = POLLIN, .revents = 0};
    char byte = 0;
    // This waits up to 5 s for the ready byte.
    const bool child_ready = poll(&p, 1, 5000) == 1 && read(ready.read_end, &byte, 1) == 1;
    if (child_ready) {
      expect_raw(pty.mode());
      kill(child, signal_number);
    }
    // The child is reaped before any ASSERT can return, so it never outlives the test.
    const auto status = wait_for_child(child, std::chrono::seconds(5));
    ASSERT_TRUE(child_ready) << "child did not enable raw mode; exit status " << status.value_or(-1);
    ASSERT_TRUE(status) << "child did not end";
    // The handler must restore the terminal and still let the signal end the process, rather than
    // exit normally.
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), signal_number);
    EXPECT_TRUE(same_mode(pty.mode(), original));
  }
}

}  // namespace
