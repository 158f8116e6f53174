#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "sdk/error.hpp"
#include "support/type_name.hpp"
#include "tavr/btavn.hpp"

namespace sdk {

// A reducer's argument record from the start of `bytes`; bytes after it are ignored.
template <class Args>
std::expected<Args, InternalError> parse_reducer_args(std::string_view reducer_name,
                                                      std::span<const std::uint8_t> bytes) {
  auto args = tavr::btavn::from_bytes<Args>(bytes);
  if (!args) {
    return std::unexpected(InternalError::failed_parse(support::type_name<Args>(), reducer_name)
                               .with_cause(std::move(args.error())));
  }
  return std::move(*args);
}

}  // namespace sdk
