#pragma once

#include <string_view>

namespace support {

// The qualified name of T as the compiler spells it, e.g. "chat_client::module_bindings::User", taken from
// the function signature the compiler already has, so no type needs to announce its own name.
template <class T>
constexpr std::string_view type_name() noexcept {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  constexpr std::size_t start = signature.find(marker) + marker.size();
  constexpr std::size_t end = signature.find_first_of(";]", start);
  return signature.substr(start, end - start);
}

}  // namespace support
