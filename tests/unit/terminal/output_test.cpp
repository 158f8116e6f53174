#include <cerrno>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/terminal/output.hpp"
#include "test_fds.hpp"

namespace {

using chat_client::terminal::TerminalError;
using chat_client::terminal::write_all;

// A small non-blocking pipe takes only some of each write and then refuses more until drained.
TEST(WriteAll, DeliversEverythingThroughPartialWrites) {
  terminal_test::Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  ASSERT_GE(fcntl(pipe.write_end, F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(fcntl(pipe.write_end, F_SETFL, fcntl(pipe.write_end, F_GETFL) | O_NONBLOCK), 0);

  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i)
    text += std::to_string(i) + ',';

  std::string received;
  std::thread reader([&] {
    char buffer[1024];
    for (;;) {
      const ssize_t n = read(pipe.read_end, buffer, sizeof buffer);
      if (n <= 0) break;  // end once the writer closes
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const auto result = write_all(pipe.write_end, text);
  terminal_test::close_fd(pipe.write_end);
  reader.join();

  ASSERT_TRUE(result) << debug(result.error());
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
}

TEST(WriteAll, ReportsTheFailedWrite) {
  terminal_test::Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  // The read end cannot be written.
  const auto result = write_all(pipe.read_end, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (TerminalError{"write", EBADF}));

  EXPECT_EQ(write_all(-1, "x").error(), (TerminalError{"write", EBADF}));
  EXPECT_TRUE(write_all(-1, ""));  // nothing to write, no call made
}

}  // namespace
