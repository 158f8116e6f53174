// Table updates as a server may send them, one after another, parsed into the chat module's rows and
// applied to one client cache. An update the cache refuses must leave it exactly as it was; after every
// update each cached row must be the one its unique index finds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "client_api_messages/server_message.hpp"
#include "sdk/client_cache.hpp"
#include "sdk/erased_ref.hpp"
#include "src/module_bindings/message_table.hpp"
#include "src/module_bindings/remote_module.hpp"
#include "src/module_bindings/user_table.hpp"
#include "tavr/btavn.hpp"

namespace cam = client_api_messages;
namespace mb = chat_client::module_bindings;

namespace {

template <class R>
std::map<std::vector<std::uint8_t>, std::uint32_t> snapshot(const sdk::TableCache<R>& table) {
  std::map<std::vector<std::uint8_t>, std::uint32_t> counts;
  for (const auto& [bytes, entry] : table.entries()) {
    if (entry.ref_count == 0) std::abort();
    counts[std::vector<std::uint8_t>(bytes.begin(), bytes.end())] = entry.ref_count;
  }
  return counts;
}

void check_index(const sdk::TableCache<mb::User>& users) {
  const auto* index = users.unique_index(mb::user_table::IDENTITY_INDEX);
  for (const auto& [bytes, entry] : users.entries()) {
    const mb::User* found = index->find_row(sdk::ErasedRef::of(entry.row.identity));
    if (!found || !(*found == entry.row)) std::abort();
  }
}

template <class R, class Parse>
void apply(sdk::ClientCache& cache, std::string_view name, const cam::TableUpdate& raw, Parse parse) {
  auto update = parse(raw);
  if (!update) return;
  auto& table = cache.get_or_make_table<R>(name);
  const auto before = snapshot(table);
  auto diff = cache.apply_diff_to_table(name, *update);
  if (!diff && snapshot(table) != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sdk::ClientCache cache;
  mb::RemoteModule::register_tables(cache);
  tavr::ReadCursor cursor(std::span<const std::uint8_t>(data, size));
  for (int i = 0; i < 8; ++i) {
    auto raw = tavr::btavn::from_cursor<cam::TableUpdate>(cursor);
    if (!raw) break;
    apply<mb::User>(cache, mb::user_table::TABLE_NAME, *raw, mb::user_table::parse_table_update);
    apply<mb::Message>(cache, mb::message_table::TABLE_NAME, *raw, mb::message_table::parse_table_update);
    check_index(*cache.find_table<mb::User>(mb::user_table::TABLE_NAME));
  }
  return 0;
}
