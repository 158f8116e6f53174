/*
 * Builds BtavnError's debug text, showing the custom message quoted.
 */
#include "tavr/btavn_error.hpp"

#include "support/quoted.hpp"

namespace tavr {

std::string debug(const BtavnError& e) {
  return "BtavnError { custom: " + support::quoted(e.custom) + " }";
}

}  // namespace tavr
