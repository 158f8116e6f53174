#pragma once

#include <string_view>

namespace chat_client {

// Ends the process at once with `status`: the terminal gets its mode back, and no static destructor runs,
// because the other threads may still be using what they would destroy. Every output of this program is
// written straight to its file descriptor, so nothing is left in a buffer.
[[noreturn]] void end_process(int status) noexcept;

// Writes `message` and a line break to the error output, then ends the process with status 1.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace chat_client
