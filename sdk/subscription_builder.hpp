#pragma once

// Included by db_context.hpp.

#include <string>
#include <utility>
#include <vector>

#include "sdk/db_context.hpp"
#include "sdk/process_ids.hpp"
#include "sdk/subscription_handle.hpp"

namespace sdk {

// Collects a subscription's callbacks, then subscribes to a list of queries.
template <class M>
class SubscriptionBuilder {
 public:
  explicit SubscriptionBuilder(DbContextImpl<M> imp) : imp_(std::move(imp)) {}

  SubscriptionBuilder on_applied(SubscriptionCallback<M> callback) && {
    on_applied_ = std::move(callback);
    return std::move(*this);
  }
  SubscriptionBuilder on_error(SubscriptionErrorCallback<M> callback) && {
    on_error_ = std::move(callback);
    return std::move(*this);
  }

  // Queues the subscription; it is sent when the processing thread reaches it.
  SubscriptionHandleImpl<M> subscribe(std::vector<std::string> queries) && {
    auto handle =
        SubscriptionHandleImpl<M>::make(next_subscription_id(), std::move(queries), std::move(on_applied_),
                                        std::move(on_error_), imp_.mutation_sender);
    imp_.queue(typename PendingMutation<M>::Subscribe{handle.query_id(), handle});
    return handle;
  }

  // The older whole-set form: one request for all the queries, which the server answers once with every
  // matching row. It cannot be unsubscribed; its error callback is never called.
  std::uint32_t subscribe_whole_set(std::vector<std::string> queries) && {
    const std::uint32_t query_id = next_subscription_id();
    imp_.queue(typename PendingMutation<M>::SubscribeLegacy{query_id, std::move(queries),
                                                            std::move(on_applied_), std::move(on_error_)});
    return query_id;
  }

 private:
  DbContextImpl<M> imp_;
  SubscriptionCallback<M> on_applied_;
  SubscriptionErrorCallback<M> on_error_;
};

template <class M>
SubscriptionBuilder<M> DbContextImpl<M>::subscription_builder() const {
  return SubscriptionBuilder<M>(*this);
}

}  // namespace sdk
