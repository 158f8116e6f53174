#include "src/chat.hpp"

// The chat against the server chosen at build time (CMake cache variable CHAT_SERVER_URI).
int main() {
  return chat_client::run_chat(CHAT_SERVER_URI);
}
