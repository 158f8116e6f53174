#pragma once

#include <string>

#include "support/display.hpp"

namespace tavr {

// Why an encode failed; its display text is `custom`.
struct BtavnError {
  std::string custom;
  static BtavnError from_message(std::string message) { return {std::move(message)}; }
  friend bool operator==(const BtavnError&, const BtavnError&) = default;
};

inline const std::string& to_string(const BtavnError& e) {
  return e.custom;
}
std::string debug(const BtavnError& e);

}  // namespace tavr

template <>
struct fmt::formatter<tavr::BtavnError> : support::DisplayFormatter<tavr::BtavnError> {};
