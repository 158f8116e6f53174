#pragma once

#include <string_view>
#include <unordered_map>

#include "client_api_messages/client_message.hpp"

namespace sdk {

// The flags each reducer is called with; only reducers with other than the default flags have an entry.
class CallReducerFlagsMap {
 public:
  using Flags = client_api_messages::CallReducerFlags;

  Flags get_flags(std::string_view reducer) const {
    auto found = flags_.find(reducer);
    return found == flags_.end() ? Flags::Default : found->second;
  }
  void set_flags(std::string_view reducer, Flags flags) {
    if (flags == Flags::Default) {
      flags_.erase(reducer);
    } else {
      flags_[reducer] = flags;
    }
  }
  std::size_t size() const noexcept { return flags_.size(); }

 private:
  std::unordered_map<std::string_view, Flags> flags_;  // names with static storage
};

}  // namespace sdk
