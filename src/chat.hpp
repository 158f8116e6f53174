#pragma once

#include <string_view>

namespace chat_client {

// The whole chat program against the server at `server_uri`: connects, prints the banner, runs the key loop
// in raw mode until Esc and returns the exit status. Fatal errors and the connection's end stop the process
// from inside.
int run_chat(std::string_view server_uri);

}  // namespace chat_client
