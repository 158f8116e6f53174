// A client frame as the server receives it: one ClientMessage, no envelope. A decoded message must re-encode
// to the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client_api_messages/client_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavr::ReadCursor cursor({data, size});
  auto message = tavr::btavn::from_cursor<client_api_messages::ClientMessage>(cursor);
  if (!message) return 0;
  const std::size_t consumed = size - cursor.remaining();
  auto again = tavr::btavn::to_vec(*message);
  if (!again || again->size() != consumed || std::memcmp(again->data(), data, consumed) != 0) std::abort();
  return 0;
}
