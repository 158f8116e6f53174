/*
 * Binds reducer send_message to the library. Calls, callback registration and removal, and call
 * flags all go through imp, keyed by SEND_MESSAGE_REDUCER.
 */
#include "src/module_bindings/send_message_reducer.hpp"

#include "src/module_bindings/contexts.hpp"
#include "support/panic.hpp"

namespace chat_client::module_bindings {

std::expected<void, sdk::Error> RemoteReducers::send_message(std::string text) const {
  return imp.call_reducer(SEND_MESSAGE_REDUCER, SendMessageArgs{std::move(text)});
}

sdk::CallbackId RemoteReducers::on_send_message(SendMessageCallback callback) const {
  return imp.on_reducer(SEND_MESSAGE_REDUCER,
                        [callback = std::move(callback)](const ReducerEventContext& ctx) mutable {
                          // The callback is registered under the send_message name, so the event
                          // is expected to hold a SendMessage; any other kind panics.
                          const auto* call = std::get_if<Reducer::SendMessage>(&ctx.event.reducer.kind);
                          if (!call) support::panic("internal error: entered unreachable code");
                          // The callback receives the text that was sent, so on_message_sent can
                          // print it next to the failure reason.
                          callback(ctx, call->text);
                        });
}

void RemoteReducers::remove_on_send_message(sdk::CallbackId id) const {
  imp.remove_on_reducer(SEND_MESSAGE_REDUCER, id);
}

void SetReducerFlags::send_message(client_api_messages::CallReducerFlags flags) const {
  imp.set_call_reducer_flags(SEND_MESSAGE_REDUCER, flags);
}

}  // namespace chat_client::module_bindings
