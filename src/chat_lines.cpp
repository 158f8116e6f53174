/*
 * Builds the chat's printed lines from users, messages and rejection reasons, and wraps names and
 * text in terminal colour codes through colored. The user lines name each user through
 * user_name_or_identity. The two rejection lines share one red template with a cyan subject and a
 * yellow reason.
 */
#include "src/chat_lines.hpp"

#include "src/terminal/ansi.hpp"

namespace chat_client {

namespace {

using terminal::Color;
using terminal::colored;

std::string cyan(std::string_view text) {
  return colored(text, Color::Cyan);
}

// The inner cyan and yellow parts reset to the default colour, not back to red: the line is built exactly
// this way on purpose.
std::string rejected_line(std::string_view what, std::string_view subject, std::string_view reason) {
  std::string inner(what);
  inner += " '";
  inner += cyan(subject);
  inner += "': ";
  inner += colored(reason, Color::Yellow);
  return colored(inner, Color::Red);
}

}  // namespace

std::string user_name_or_identity(const module_bindings::User& user) {
  if (user.name) return *user.name;
  // substr(0, 8) keeps at most 8 characters of the identity's hex text, so a nameless user still
  // gets a short, stable label.
  return std::string(user.identity.to_hex().view().substr(0, 8));
}

std::string user_connected_line(const module_bindings::User& user) {
  return colored("+", Color::Green) + " User " + cyan(user_name_or_identity(user)) + " connected.";
}

std::string user_disconnected_line(const module_bindings::User& user) {
  return colored("-", Color::Red) + " User " + cyan(user_name_or_identity(user)) + " disconnected.";
}

std::optional<std::string> user_renamed_line(const module_bindings::User& old_user,
                                             const module_bindings::User& new_user) {
  // The optional names are compared, so going from no name to a name counts as a rename. Equal
  // names, or both absent, print nothing.
  if (old_user.name == new_user.name) return std::nullopt;
  return "User " + cyan(user_name_or_identity(old_user)) + " renamed to " +
         cyan(user_name_or_identity(new_user)) + ".";
}

std::string chat_message_line(std::string_view sender_name, std::string_view text) {
  std::string line = cyan(sender_name);
  line += ": ";
  line += text;
  return line;
}

std::string name_rejected_line(std::string_view name, std::string_view reason) {
  return rejected_line("Failed to change name to", name, reason);
}

std::string message_rejected_line(std::string_view text, std::string_view reason) {
  return rejected_line("Failed to send message", text, reason);
}

}  // namespace chat_client
