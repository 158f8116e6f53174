/*
 * Runs a program on a new pseudo-terminal so that tests can type into it, collect everything it
 * writes, and watch its terminal mode and its exit. spawn sets up a cooked-mode, 100 by 30
 * terminal with forkpty and makes the master descriptor non-blocking. All reading goes through
 * read_some, which appends to output_ and returns false once the terminal reports end of output.
 * Each wait loops on short polls against a steady-clock deadline, so a silent program cannot hang
 * a test. The destructor kills and reaps the child unless wait_exit has already reaped it.
 */
#include "pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The mode a terminal window starts in: line editing, echo, signals from keys, LF sent as CR LF.
termios cooked_mode() {
  // Starts from all zeros, so only the flags named here are set.
  termios mode{};
  mode.c_iflag = ICRNL | IXON | IUTF8;
  mode.c_oflag = OPOST | ONLCR;
  mode.c_cflag = CS8 | CREAD | HUPCL;
  mode.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
  // Only the control characters of this raw termios are copied. The keys that matter are then set
  // one by one below.
  const termios defaults = [] {
    termios t{};
    cfmakeraw(&t);
    return t;
  }();
  std::memcpy(mode.c_cc, defaults.c_cc, sizeof mode.c_cc);
  // Ctrl+C, Ctrl+\, DEL, Ctrl+U, Ctrl+D and Ctrl+Z, as a usual terminal assigns them.
  mode.c_cc[VINTR] = 0x03;
  mode.c_cc[VQUIT] = 0x1c;
  mode.c_cc[VERASE] = 0x7f;
  mode.c_cc[VKILL] = 0x15;
  mode.c_cc[VEOF] = 0x04;
  mode.c_cc[VSUSP] = 0x1a;
  // With VMIN 1 and VTIME 0, a non-canonical read waits for at least one byte and uses no timer.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  cfsetispeed(&mode, B38400);
  cfsetospeed(&mode, B38400);
  return mode;
}

}  // namespace

std::expected<PtyProcess, std::string> PtyProcess::spawn(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env) {
  // execve takes non-const char pointers, but the strings are not modified through them.
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Prepared before the fork: the child may only make async-signal-safe calls until exec.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    environment.emplace_back(*entry);
  // The env entries are appended after the inherited ones, not merged, so a name that is already
  // set appears twice.
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  termios mode = cooked_mode();
  // A fixed window size, so the program's layout does not depend on the terminal the tests run in.
  winsize size{.ws_row = 30, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &mode, &size);
  if (pid < 0) return std::unexpected(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    // argv[0] must be a path because execve does not search PATH. Status 127 tells the parent that
    // exec failed.
    execve(args[0], args.data(), envp.data());
    // _exit skips atexit handlers and does not flush the stdio buffers the child inherited from
    // the parent.
    _exit(127);
  }
  // Non-blocking so that reads and writes never stall: read_some polls before reading, and type
  // retries on EAGAIN.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return PtyProcess(pid, master);
}

PtyProcess::PtyProcess(PtyProcess&& other) noexcept
    : pid_(other.pid_), master_(other.master_), exited_(other.exited_), output_(std::move(other.output_)) {
  // The moved-from object holds no child and no descriptor, so its destructor does nothing.
  other.pid_ = -1;
  other.master_ = -1;
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie is left.
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyProcess::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      // EAGAIN means the terminal's input buffer is full, and the loop retries at once.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PtyProcess::read_some(Timeout timeout) {
  pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
  // A timeout or a poll error returns true, meaning not ended yet, so callers simply loop again.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // EIO once the program and everything it started have closed the terminal.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

bool PtyProcess::wait_for_output(std::string_view text, Timeout timeout, std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  // `from` is clamped to the output size, so a start past the end finds nothing instead of going
  // out of range.
  while (output_.find(text, std::min(from, output_.size())) == std::string::npos) {
    const auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Reads in slices of at most 50 ms. At end of output the text gets one last check and the wait
    // stops, even before the deadline.
    if (!read_some(std::min(left, Timeout(50)))) {
      return output_.find(text, std::min(from, output_.size())) != std::string::npos;
    }
  }
  return true;
}

void PtyProcess::drain(Timeout duration) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    // Stops early once the output has ended.
    if (!read_some(Timeout(20))) return;
  }
}

termios PtyProcess::mode() const {
  termios mode{};
  // The master shares the terminal's settings, so this is the mode the program last set. If the
  // call fails, the all-zero termios is returned, which fails in_cooked_mode.
  tcgetattr(master_, &mode);
  return mode;
}

bool PtyProcess::wait_for_raw_mode(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const termios m = mode();
    // If either flag is still set, the terminal is not yet raw.
    if (!(m.c_lflag & (ECHO | ICANON))) return true;
    // Reading meanwhile keeps the program from blocking on a full terminal output buffer.
    read_some(Timeout(10));
  }
  return false;
}

std::expected<int, std::string> PtyProcess::wait_exit(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      // After reaping, output still buffered in the terminal is collected for up to 100 ms.
      drain(Timeout(100));
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // For example, death by SIGTERM (15) gives 143.
      return 128 + WTERMSIG(status);
    }
    read_some(Timeout(20));
  }
  return std::unexpected("the program did not end within " + std::to_string(timeout.count()) + " ms");
}

}  // namespace e2e
