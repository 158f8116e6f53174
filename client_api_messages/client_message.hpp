#pragma once

// Everything the client sends: one ClientMessage per binary frame, with no envelope.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "client_api_messages/common.hpp"
#include "support/bytes.hpp"
#include "tavr/btavn.hpp"

namespace client_api_messages {

struct CallReducer {
  std::string reducer;
  // The argument record, already encoded; shared so a queued call is not copied again.
  support::Bytes args;
  std::uint32_t request_id = 0;
  CallReducerFlags flags = CallReducerFlags::Default;
};
TAVR_PRODUCT(CallReducer, reducer, args, request_id, flags)

// The older whole-set subscription, answered by InitialSubscription.
struct Subscribe {
  std::vector<std::string> query_strings;
  std::uint32_t request_id = 0;
};
TAVR_PRODUCT(Subscribe, query_strings, request_id)

struct OneOffQuery {
  support::Bytes message_id;
  std::string query_string;
};
TAVR_PRODUCT(OneOffQuery, message_id, query_string)

struct SubscribeSingle {
  std::string query;
  std::uint32_t request_id = 0;
  QueryId query_id;
};
TAVR_PRODUCT(SubscribeSingle, query, request_id, query_id)

struct SubscribeMulti {
  std::vector<std::string> query_strings;
  std::uint32_t request_id = 0;
  QueryId query_id;
};
TAVR_PRODUCT(SubscribeMulti, query_strings, request_id, query_id)

struct Unsubscribe {
  std::uint32_t request_id = 0;
  QueryId query_id;
};
TAVR_PRODUCT(Unsubscribe, request_id, query_id)

struct UnsubscribeMulti {
  std::uint32_t request_id = 0;
  QueryId query_id;
};
TAVR_PRODUCT(UnsubscribeMulti, request_id, query_id)

struct ClientMessage : std::variant<CallReducer, Subscribe, OneOffQuery, SubscribeSingle, SubscribeMulti,
                                    Unsubscribe, UnsubscribeMulti> {
  TAVR_SUM(ClientMessage, "CallReducer", "Subscribe", "OneOffQuery", "SubscribeSingle", "SubscribeMulti",
           "Unsubscribe", "UnsubscribeMulti");
};

}  // namespace client_api_messages
