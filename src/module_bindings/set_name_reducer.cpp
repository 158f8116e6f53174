/*
 * Binds reducer "set_name" to the generic reducer calls of `imp`, always under the name
 * SET_NAME_REDUCER. A call sends SetNameArgs, callbacks are added and removed by that name, and
 * flags are set for it. Each callback receives the name taken out of the event's reducer kind.
 */
#include "src/module_bindings/set_name_reducer.hpp"

#include "src/module_bindings/contexts.hpp"
#include "support/panic.hpp"

namespace chat_client::module_bindings {

std::expected<void, sdk::Error> RemoteReducers::set_name(std::string name) const {
  return imp.call_reducer(SET_NAME_REDUCER, SetNameArgs{std::move(name)});
}

sdk::CallbackId RemoteReducers::on_set_name(SetNameCallback callback) const {
  return imp.on_reducer(SET_NAME_REDUCER,
                        [callback = std::move(callback)](const ReducerEventContext& ctx) mutable {
                          // The callback is registered under the set_name name, so any other
                          // reducer kind in the event is treated as impossible and panics instead
                          // of calling back with the wrong arguments.
                          const auto* call = std::get_if<Reducer::SetName>(&ctx.event.reducer.kind);
                          if (!call) support::panic("internal error: entered unreachable code");
                          callback(ctx, call->name);
                        });
}

void RemoteReducers::remove_on_set_name(sdk::CallbackId id) const {
  imp.remove_on_reducer(SET_NAME_REDUCER, id);
}

void SetReducerFlags::set_name(client_api_messages::CallReducerFlags flags) const {
  imp.set_call_reducer_flags(SET_NAME_REDUCER, flags);
}

}  // namespace chat_client::module_bindings
