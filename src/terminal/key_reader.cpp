/*
 * Reads key events from a descriptor by combining read(2) and poll(2) with KeyDecoder. `read`
 * first takes events already decoded. When the decoder holds an unfinished escape, it polls for at
 * most `escape_wait`, and if nothing arrives it flushes the escape as it stands. Otherwise it
 * blocks in one read and feeds whatever arrives, until an event, end of input or an error ends the
 * loop.
 */
#include "src/terminal/key_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>

#include <poll.h>
#include <unistd.h>

#include "src/terminal/terminal_error.hpp"

namespace chat_client::terminal {

namespace {

ReadError io_error(int error_number) {
  return ReadError{ReadError::Kind::Io,
                   fmt::format("{} (os error {})", error_text(error_number), error_number), error_number};
}

// True once `fd` is readable, false when `timeout` passes first; no timeout waits for good.
std::expected<bool, ReadError> wait_readable(int fd, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // Without a timeout the deadline goes unused, and poll waits with -1.
  const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      // The time left is worked out again on each pass, so a retry after EINTR waits only for what
      // remains. Rounding up keeps a wait of under 1 ms from turning into an immediate
      // zero-timeout poll.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready > 0) return true;  // also on hang-up or error: the read reports it
    if (ready == 0) return false;
    // EINTR retries the poll; any other failure becomes an Io error.
    if (errno != EINTR) return std::unexpected(io_error(errno));
  }
}

}  // namespace

const std::string& to_string(const ReadError& e) {
  return e.text;
}

KeyReader::KeyReader(int fd, std::chrono::milliseconds escape_wait) : fd_(fd), escape_wait_(escape_wait) {}

std::expected<KeyEvent, ReadError> KeyReader::read() {
  for (;;) {
    if (auto event = decoder_.next()) return *event;
    if (decoder_.pending_escape()) {
      auto readable = wait_readable(fd_, escape_wait_);
      if (!readable) return std::unexpected(readable.error());
      if (!*readable) {
        if (auto event = decoder_.flush_escape()) return *event;
        // The flush gave no event because an overlong sequence's skip ended, so decoding starts
        // again.
        continue;
      }
    }
    auto count = read_some();
    if (!count) return std::unexpected(count.error());
    // read returned 0, meaning end of input.
    if (*count == 0) {
      // Nothing more can complete the sequence.
      if (auto event = decoder_.flush_escape()) return *event;
      return std::unexpected(ReadError{ReadError::Kind::EndOfInput, "end of input"});
    }
  }
}

std::expected<std::size_t, ReadError> KeyReader::read_some() {
  std::array<std::byte, 256> buffer;
  for (;;) {
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count >= 0) {
      const auto size = static_cast<std::size_t>(count);
      // Every byte read goes into the decoder before returning, so `read` finds it through `next`.
      decoder_.feed(std::span<const std::byte>(buffer.data(), size));
      return size;
    }
    if (errno == EINTR) continue;
    // Someone else may have made the descriptor non-blocking; block here instead.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto readable = wait_readable(fd_, std::nullopt);
      if (!readable) return std::unexpected(readable.error());
      continue;
    }
    return std::unexpected(io_error(errno));
  }
}

}  // namespace chat_client::terminal
