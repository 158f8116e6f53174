// The chat program against the server named by its one argument, for tests that start their own server.

#include <cstdio>

#include "src/chat.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: chat_client_at URI\n", stderr);
    return 2;
  }
  return chat_client::run_chat(argv[1]);
}
