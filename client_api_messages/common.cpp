/*
 * Formats an energy cost as base-ten digits followed by "eV".
 */
#include "client_api_messages/common.hpp"

#include <algorithm>

namespace client_api_messages {

std::string debug(const EnergyQuanta& e) {
  std::string digits;
  tavr::u128 n = e.quanta;
  // Runs at least once, so zero prints as "0eV".
  do {
    digits += static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  std::reverse(digits.begin(), digits.end());
  return digits + "eV";
}

}  // namespace client_api_messages
