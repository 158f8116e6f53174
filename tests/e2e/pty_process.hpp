#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// A program running in a pseudo-terminal of its own, as if a user had started it in a terminal window. The
// test types into it and reads back everything it wrote, escape sequences included. Every wait is bounded.
class PtyProcess {
 public:
  using Timeout = std::chrono::milliseconds;

  // Starts `argv` (a path and its arguments) on a fresh terminal in the usual cooked mode; `env` entries
  // ("NAME=value") are added to the inherited environment.
  static std::expected<PtyProcess, std::string> spawn(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env = {});
  PtyProcess(PtyProcess&& other) noexcept;
  PtyProcess& operator=(PtyProcess&&) = delete;
  // Kills the program if it still runs.
  ~PtyProcess();

  pid_t pid() const { return pid_; }

  // Types `bytes` as if from the keyboard.
  bool type(std::string_view bytes);
  // Reads output until it contains `text` past byte `from` of the output; false after the timeout.
  bool wait_for_output(std::string_view text, Timeout timeout, std::size_t from = 0);
  // Everything the program wrote so far.
  const std::string& output() const { return output_; }
  // Reads whatever comes during `duration`.
  void drain(Timeout duration);

  // Waits until the terminal is in raw mode (no echo, no line editing); false after the timeout.
  bool wait_for_raw_mode(Timeout timeout);
  // The terminal's current mode.
  termios mode() const;

  // Waits for the program to end and reads its last output: the exit status, or 128 + the signal that
  // ended it, or an error text after the timeout.
  std::expected<int, std::string> wait_exit(Timeout timeout);

 private:
  PtyProcess(pid_t pid, int master) : pid_(pid), master_(master) {}
  // Reads what is there within `timeout`; false at the end of output.
  bool read_some(Timeout timeout);

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string output_;
};

}  // namespace e2e
