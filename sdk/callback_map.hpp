#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "sdk/callback_id.hpp"

namespace sdk {

// Callbacks by id, called in id order, which is registration order. Ids grow, so registering appends.
template <class F>
class CallbackMap {
 public:
  // Stores `callback` under `id`, replacing (and dropping) one already there.
  void insert(CallbackId id, F callback) {
    auto at = lower_bound(id);
    if (at != entries_.end() && at->first == id) {
      at->second = std::move(callback);
    } else {
      entries_.emplace(at, id, std::move(callback));
    }
  }

  // Drops the callback under `id`; false when there is none.
  bool remove(CallbackId id) {
    auto at = lower_bound(id);
    if (at == entries_.end() || at->first != id) return false;
    entries_.erase(at);
    return true;
  }

  template <class... Args>
  void call_all(const Args&... args) {
    for (auto& [id, callback] : entries_)
      callback(args...);
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  auto lower_bound(CallbackId id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const auto& entry, CallbackId key) { return entry.first < key; });
  }

  std::vector<std::pair<CallbackId, F>> entries_;
};

}  // namespace sdk
