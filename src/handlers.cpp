#include "src/handlers.hpp"

#include <unistd.h>

#include <variant>

#include "src/chat_lines.hpp"
#include "src/line_editor.hpp"
#include "src/process_end.hpp"
#include "src/terminal/output.hpp"
#include "src/terminal/raw_mode.hpp"

namespace chat_client {

namespace mb = module_bindings;

namespace {

// Writes the line to the error output; failing to is fatal as well. The terminal gets its mode back first,
// so the shell's prompt that follows starts on a line of its own.
void print_error_line(std::string line) {
  terminal::restore_terminal_now();
  line += '\n';
  if (!terminal::write_all(STDERR_FILENO, line)) end_process(1);
}

// The server's failure message, when the reducer call failed.
const std::string* failure_of(const mb::ReducerEventContext& ctx) {
  const auto* failed = std::get_if<sdk::Status::Failed>(&ctx.event.status.kind);
  return failed ? &failed->message : nullptr;
}

}  // namespace

void on_connect_error(const mb::ErrorContext&, const sdk::Error& error) {
  print_error_line("Connection error: " + debug(error));
  end_process(1);
}

void on_disconnected(const mb::ErrorContext&, const std::optional<sdk::Error>& error) {
  if (error) {
    print_error_line("Disconnected: " + to_string(*error));
    end_process(1);
  }
  line_editor().print_message_fn("Disconnected.");
  end_process(0);
}

void on_user_inserted(const mb::EventContext&, const mb::User& user) {
  line_editor().print_message_fn(user_connected_line(user));
}

void on_user_updated(const mb::EventContext&, const mb::User& old_user, const mb::User& new_user) {
  if (auto line = user_renamed_line(old_user, new_user)) line_editor().print_message_fn(std::move(*line));
}

void on_user_deleted(const mb::EventContext&, const mb::User& user) {
  line_editor().print_message_fn(user_disconnected_line(user));
}

void on_message_inserted(const mb::EventContext& ctx, const mb::Message& message) {
  // Only messages sent while we are here: the initial subscription's history stays unprinted.
  if (!std::holds_alternative<sdk::ReducerEvent<mb::Reducer>>(ctx.event.kind)) return;
  auto sender = ctx.db.user().identity().find(message.sender);
  const std::string name = sender ? user_name_or_identity(*sender) : std::string("unknown");
  line_editor().print_message_fn(chat_message_line(name, message.text));
}

void on_name_set(const mb::ReducerEventContext& ctx, const std::string& name) {
  if (const std::string* reason = failure_of(ctx))
    line_editor().print_message_fn(name_rejected_line(name, *reason));
}

void on_message_sent(const mb::ReducerEventContext& ctx, const std::string& text) {
  if (const std::string* reason = failure_of(ctx)) {
    line_editor().print_message_fn(message_rejected_line(text, *reason));
  }
}

}  // namespace chat_client
