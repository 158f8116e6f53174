/*
 * Provides pseudo-terminal and pipe descriptor pairs for the terminal tests. Each object owns its
 * descriptors, closes them on destruction and cannot be copied.
 */
#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

// Descriptor pairs for tests, closed on destruction.
namespace terminal_test {

// Sets the descriptor to -1 after closing, so a second call or a destructor does nothing.
inline void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    // On failure both ends are -1, so ok() is false and the destructor closes nothing.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) master = slave = -1;
  }
  ~Pty() {
    close_fd(master);
    close_fd(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return master >= 0; }
  termios mode() const {
    termios t{};
    // If tcgetattr fails, the zero-initialised settings are returned.
    tcgetattr(slave, &t);
    return t;
  }
};

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    close_fd(read_end);
    close_fd(write_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return read_end >= 0; }
};

}  // namespace terminal_test
