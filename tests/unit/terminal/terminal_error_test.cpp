/*
 * Checks the display form "operation: strerror text (os error N)" and the debug form of
 * TerminalError.
 */
#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/terminal/terminal_error.hpp"

namespace {

using chat_client::terminal::TerminalError;

TEST(TerminalError, DisplayAndDebugForms) {
  const TerminalError e{"tcsetattr", ENOTTY};
  EXPECT_EQ(fmt::format("{}", e), "tcsetattr: Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(debug(e), R"(TerminalError { operation: "tcsetattr", code: 25 })");
  EXPECT_EQ(fmt::format("{}", TerminalError{"write", EBADF}), "write: Bad file descriptor (os error 9)");
}

}  // namespace
