/*
 * Writes a whole byte string to a descriptor, retrying after partial writes and EINTR. On a
 * non-blocking descriptor it waits in poll until the descriptor can be written again.
 */
#include "src/terminal/output.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace chat_client::terminal {

std::expected<void, TerminalError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      // A partial write leaves the rest for the next pass.
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    // Someone else may have made the descriptor non-blocking; block here instead.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      // An interrupted poll only retries the write; any other poll failure is returned.
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(TerminalError{"poll", errno});
      continue;
    }
    return std::unexpected(TerminalError{"write", errno});
  }
  return {};
}

}  // namespace chat_client::terminal
