/*
 * Gives each SubscriptionServerState its variant name for log messages, and "Unknown" for a value
 * outside the five enumerators.
 */
#include "sdk/subscription_handle.hpp"

namespace sdk {

std::string_view debug(SubscriptionServerState state) noexcept {
  switch (state) {
    case SubscriptionServerState::Pending:
      return "Pending";
    case SubscriptionServerState::Sent:
      return "Sent";
    case SubscriptionServerState::Applied:
      return "Applied";
    case SubscriptionServerState::Ended:
      return "Ended";
    case SubscriptionServerState::Error:
      return "Error";
  }
  return "Unknown";
}

}  // namespace sdk
