// Decodes arbitrary bytes as a nested record. A successful decode must re-encode to exactly the bytes it
// consumed; a failed one must end in an error value, never a crash or an oversized allocation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/connection_id.hpp"
#include "lib/identity.hpp"
#include "tavr/btavn.hpp"
#include "tavr/timestamp.hpp"

namespace fuzz {

struct Leaf {
  bool flag;
  std::int16_t small;
  tavr::u128 wide;
  float ratio;
  std::optional<std::string> label;
};
TAVR_PRODUCT(Leaf, flag, small, wide, ratio, label)

struct Choice : std::variant<Leaf, std::string, tavr::Unit, std::vector<std::uint8_t>, tavr::i256> {
  TAVR_SUM(Choice, "Leaf", "Text", "Nothing", "Blob", "Big");
};

struct Record {
  lib::Identity id;
  std::optional<lib::ConnectionId> connection;
  tavr::Timestamp sent;
  tavr::TimeDuration took;
  std::vector<Choice> choices;
  std::optional<std::vector<std::optional<std::string>>> names;
  std::unique_ptr<Leaf> boxed;
  double value;
  std::vector<std::vector<std::int64_t>> grid;
};
TAVR_PRODUCT(Record, id, connection, sent, took, choices, names, boxed, value, grid)

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavr::ReadCursor cursor({data, size});
  auto decoded = tavr::btavn::from_cursor<fuzz::Record>(cursor);
  if (!decoded) return 0;
  const std::size_t consumed = size - cursor.remaining();
  auto encoded = tavr::btavn::to_vec(*decoded);
  if (!encoded || encoded->size() != consumed || std::memcmp(encoded->data(), data, consumed) != 0)
    std::abort();
  if (tavr::btavn::to_len(*decoded).value() != consumed) std::abort();
  return 0;
}
