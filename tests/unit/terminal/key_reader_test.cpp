/*
 * Tests KeyReader, which reads a file descriptor and returns one key event per read call. It
 * resolves a lone ESC once its wait runs out, and wakes as soon as the rest of a sequence arrives.
 * Pipes supply the input for the timing, end-of-input and error tests, and a pseudo-terminal in
 * raw mode checks keys that only arrive as bytes in raw mode.
 */
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/terminal/key_reader.hpp"
#include "src/terminal/raw_mode.hpp"
#include "test_fds.hpp"

namespace {

using namespace std::chrono_literals;
using chat_client::terminal::KeyCode;
using chat_client::terminal::KeyEvent;
using chat_client::terminal::KeyReader;
using chat_client::terminal::RawMode;
using chat_client::terminal::ReadError;
using Clock = std::chrono::steady_clock;

// True only when the whole text went out in one write call.
bool write_text(int fd, std::string_view text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

KeyEvent key(KeyCode code) {
  return KeyEvent{.code = code};
}
KeyEvent ch(char32_t c) {
  return KeyEvent{.code = KeyCode::Char, .ch = c};
}

TEST(KeyReader, LoneEscAfterTheWait) {
  terminal_test::Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  // A 30 ms escape wait is short enough that the lone ESC below resolves quickly.
  KeyReader reader(pipe.read_end, 30ms);
  ASSERT_TRUE(write_text(pipe.write_end, "\x1b"));
  const auto start = Clock::now();
  EXPECT_EQ(reader.read(), key(KeyCode::Esc));
  // The ESC is returned only after the full wait has passed.
  EXPECT_GE(Clock::now() - start, 30ms);

  ASSERT_TRUE(write_text(pipe.write_end, "x"));
  EXPECT_EQ(reader.read(), ch('x'));
}

TEST(KeyReader, RestOfSequenceArrivingWithinTheWait) {
  terminal_test::Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  // A 10 s wait, so a result that came from the timer would fail the 5 s check below.
  KeyReader reader(pipe.read_end, 10s);
  ASSERT_TRUE(write_text(pipe.write_end, "\x1b"));
  std::thread late_writer([&] {
    std::this_thread::sleep_for(20ms);
    (void)write_text(pipe.write_end, "[A");
  });
  const auto start = Clock::now();
  const auto event = reader.read();
  const auto waited = Clock::now() - start;
  late_writer.join();
  EXPECT_EQ(event, key(KeyCode::Up));
  EXPECT_LT(waited, 5s);  // woken by the bytes, not by the end of the wait
}

TEST(KeyReader, EndOfInputAfterTheLastKeys) {
  terminal_test::Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  KeyReader reader(pipe.read_end, 10s);
  ASSERT_TRUE(write_text(pipe.write_end, "a\x1b"));
  // Closing the write end makes the reader see end of input after the buffered "a\x1b".
  terminal_test::close_fd(pipe.write_end);

  const auto start = Clock::now();
  EXPECT_EQ(reader.read(), ch('a'));
  EXPECT_EQ(reader.read(), key(KeyCode::Esc));  // nothing can follow it any more
  EXPECT_LT(Clock::now() - start, 5s);
  const ReadError end{ReadError::Kind::EndOfInput, "end of input"};
  // End of input is reported again on every later read.
  EXPECT_EQ(reader.read(), std::unexpected(end));
  EXPECT_EQ(reader.read(), std::unexpected(end));
  EXPECT_EQ(fmt::format("{}", end), "end of input");
}

TEST(KeyReader, ReadFailureIsIoError) {
  // Descriptor -1 makes the first read fail with EBADF.
  KeyReader reader(-1);
  const auto result = reader.read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ReadError{ReadError::Kind::Io, "Bad file descriptor (os error 9)", EBADF}));
  EXPECT_EQ(fmt::format("{}", result.error()), "Bad file descriptor (os error 9)");
}

TEST(KeyReader, KeysFromARawTerminal) {
  terminal_test::Pty pty;
  ASSERT_TRUE(pty.ok());
  auto raw = RawMode::enable(pty.slave);
  ASSERT_TRUE(raw) << debug(raw.error());
  KeyReader reader(pty.slave, 10s);
  // Ctrl+C and CR come through as bytes only in raw mode.
  ASSERT_TRUE(write_text(pty.master, "\x1b[Ah\xc3\xa9\x03\r"));
  EXPECT_EQ(reader.read(), key(KeyCode::Up));
  EXPECT_EQ(reader.read(), ch('h'));
  EXPECT_EQ(reader.read(), ch(U'\u00e9'));
  EXPECT_EQ(reader.read(), (KeyEvent{.code = KeyCode::Char, .ch = 'c', .modifiers = {.ctrl = true}}));
  EXPECT_EQ(reader.read(), key(KeyCode::Enter));
}

}  // namespace
