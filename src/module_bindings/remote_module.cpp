/*
 * Registers both of the module's tables in the client cache, message before user.
 */
#include "src/module_bindings/remote_module.hpp"

#include "src/module_bindings/message_table.hpp"
#include "src/module_bindings/user_table.hpp"

namespace chat_client::module_bindings {

void RemoteModule::register_tables(sdk::ClientCache& cache) {
  message_table::register_table(cache);
  user_table::register_table(cache);
}

}  // namespace chat_client::module_bindings
