/*
 * Defines the table accessors and the constructors of the connection and callback contexts. The
 * explicit instantiations compile the library's context and builder templates for this module
 * here, matching the extern declarations in contexts.hpp.
 */
#include "src/module_bindings/contexts.hpp"

template class sdk::DbContextImpl<chat_client::module_bindings::RemoteModule>;
template class sdk::DbConnectionBuilder<chat_client::module_bindings::RemoteModule>;

namespace chat_client::module_bindings {

UserTableHandle RemoteTables::user() const {
  return UserTableHandle(imp.get_table<User>(user_table::TABLE_NAME));
}

MessageTableHandle RemoteTables::message() const {
  return MessageTableHandle(imp.get_table<Message>(message_table::TABLE_NAME));
}

// Each wrapper gets its own copy of imp before imp is moved into the last member. This relies on
// imp being declared after db, reducers and set_reducer_flags, because members initialise in
// declaration order.
DbConnection::DbConnection(DbContextImpl imp)
    : db{imp}, reducers{imp}, set_reducer_flags{imp}, imp(std::move(imp)) {}

EventContext::EventContext(DbContextImpl imp, sdk::Event<Reducer> event)
    : event(std::move(event)), db{imp}, reducers{imp}, set_reducer_flags{imp}, imp(std::move(imp)) {}

ReducerEventContext::ReducerEventContext(DbContextImpl imp, sdk::ReducerEvent<Reducer> event)
    : event(std::move(event)), db{imp}, reducers{imp}, set_reducer_flags{imp}, imp(std::move(imp)) {}

ErrorContext::ErrorContext(DbContextImpl imp, std::optional<sdk::Error> event)
    : db{imp}, reducers{imp}, set_reducer_flags{imp}, imp(std::move(imp)), event(std::move(event)) {}

SubscriptionEventContext::SubscriptionEventContext(DbContextImpl imp)
    : db{imp}, reducers{imp}, set_reducer_flags{imp}, imp(std::move(imp)) {}

}  // namespace chat_client::module_bindings
