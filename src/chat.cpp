/*
 * Runs the terminal chat client: connect, register table and reducer callbacks, subscribe to the
 * user and message tables, and process server messages on a thread of their own while the main
 * thread reads keys in raw mode. A submitted line becomes a name change or a message; Esc restores
 * the terminal, starts a clean disconnect and ends the process, waiting at most CLOSE_GRACE for
 * the close. Failures along this path end the program through fatal.
 */
#include "src/chat.hpp"

#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/handlers.hpp"
#include "src/key_loop.hpp"
#include "src/line_editor.hpp"
#include "src/module_bindings/contexts.hpp"
#include "src/process_end.hpp"
#include "src/terminal/ansi.hpp"
#include "src/terminal/key_reader.hpp"
#include "src/terminal/output.hpp"
#include "src/terminal/raw_mode.hpp"
#include "support/panic.hpp"

namespace chat_client {

namespace mb = module_bindings;

namespace {

constexpr std::string_view MODULE_NAME = "quillmere-chat";
// How long, after Esc, the connection gets to close cleanly before the program ends anyway.
constexpr std::chrono::seconds CLOSE_GRACE{5};

mb::DbConnection connect(std::string_view server_uri) {
  auto built = mb::DbConnection::builder()
                   .on_connect([](const mb::DbConnection&, const lib::Identity&, std::string_view) {})
                   .on_connect_error(on_connect_error)
                   .on_disconnect(on_disconnected)
                   .with_module_name(std::string(MODULE_NAME))
                   .with_uri(server_uri)
                   .build();
  if (!built) fatal("Failed to connect: " + debug(built.error()));
  return std::move(*built);
}

// Runs before run_threaded, so the handlers are in place before the processing thread starts.
void register_callbacks(const mb::DbConnection& conn) {
  conn.db.user().on_insert(on_user_inserted);
  conn.db.user().on_update(on_user_updated);
  conn.db.user().on_delete(on_user_deleted);
  conn.db.message().on_insert(on_message_inserted);
  conn.reducers.on_set_name(on_name_set);
  conn.reducers.on_send_message(on_message_sent);
}

void print(std::string_view bytes) {
  auto written = terminal::write_all(STDOUT_FILENO, bytes);
  if (!written) fatal(fmt::format("{}", written.error()));
}

void submit(const mb::DbConnection& conn, std::string line) {
  LineCommand command = line_command(std::move(line));
  // line_command decides from the line which reducer runs; only a failure to queue the call is
  // fatal here, and its outcome is left to the callbacks registered in register_callbacks.
  auto queued = command.kind == LineCommand::Kind::SetName
                    ? conn.reducers.set_name(std::move(command.text))
                    : conn.reducers.send_message(std::move(command.text));
  if (!queued) fatal(to_string(queued.error()));
}

// Reads keys until Esc.
void key_loop(const mb::DbConnection& conn) {
  terminal::KeyReader reader(STDIN_FILENO);
  LineEditor& editor = line_editor();
  while (true) {
    auto key = reader.read();
    if (!key) fatal(fmt::format("Failed to read from stdin: {}", key.error()));
    // Each key is classified by key_action and applied to the shared line editor; Exit returns to
    // run, which handles the shutdown.
    switch (key_action(*key)) {
      case KeyAction::Append:
        editor.append_char(key->ch);
        break;
      case KeyAction::RemoveLast:
        editor.remove_last_char();
        break;
      case KeyAction::Submit:
        submit(conn, editor.take_line());
        break;
      case KeyAction::Exit:
        return;
      case KeyAction::Ignore:
        break;
    }
  }
}

// The disconnect handler ends the process once the server has answered the close; this only bounds the
// wait for a server that never does.
[[noreturn]] void wait_for_close_then_end(sdk::ProcessingThread processing) {
  std::promise<void> ended;
  auto done = ended.get_future();
  // The join runs on a detached thread so the wait below can give up after CLOSE_GRACE; that
  // thread owns the processing handle and the promise.
  std::thread([processing = std::move(processing), ended = std::move(ended)]() mutable {
    processing.join();
    ended.set_value();
  }).detach();
  done.wait_for(CLOSE_GRACE);
  // Reached after the processing thread ended or after CLOSE_GRACE, whichever comes first; the
  // exit status is 0 either way.
  end_process(0);
}

[[noreturn]] void run(std::string_view server_uri) {
  mb::DbConnection conn = connect(server_uri);
  register_callbacks(conn);
  (void)conn.subscription_builder().subscribe({"SELECT * FROM user", "SELECT * FROM message"});

  // optional because the ProcessingThread is built only inside the try, where run_threaded may
  // throw std::system_error when it cannot start a thread.
  std::optional<sdk::ProcessingThread> processing;
  try {
    processing.emplace(conn.run_threaded());
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }

  print(terminal::bold("Connected.") + "\n" +
        terminal::bold("Use /name to set your name, type a message, or press Esc to exit.") + "\n");

  // Raw mode starts after the banner is printed, and the terminal is set to be restored on signals
  // before any key is read.
  auto raw = terminal::RawMode::enable(STDIN_FILENO);
  if (!raw) fatal(fmt::format("{}", raw.error()));
  terminal::restore_terminal_on_signals();

  key_loop(conn);

  // The terminal leaves raw mode before the disconnect, so output printed while the connection
  // closes appears normally.
  if (auto restored = raw->disable(); !restored) fatal(fmt::format("{}", restored.error()));
  print("\n");
  if (auto closing = conn.disconnect(); !closing) fatal(to_string(closing.error()));
  wait_for_close_then_end(std::move(*processing));
}

}  // namespace

int run_chat(std::string_view server_uri) {
  try {
    run(server_uri);
  } catch (const support::Panic& panic) {
    fatal("thread 'main' panicked: " + panic.message());
  }
}

}  // namespace chat_client
