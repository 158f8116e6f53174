// chat_consumer URI: connects to a chat server, sends one message, waits to see it come back, disconnects.
// Built only against the installed library, so it fails if the package is incomplete.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/module_bindings/contexts.hpp"

namespace mb = chat_client::module_bindings;

namespace {

// Checks an installed chat client library end to end. It builds a connection to the given URI,
// subscribes to users and messages, sends a message worded uniquely for this run, waits until that
// message comes back from the server with our identity as sender, then disconnects. Callbacks run
// on the processing thread started by run_threaded and only record facts in a shared Progress
// under its mutex, while the main thread waits for each fact in turn, at most ten seconds per
// step. The identity has to arrive first because the insert callback compares senders with it. Any
// failed step prints a reason and exits with status 1.
constexpr auto step_timeout = std::chrono::seconds(10);

// What the callbacks, on the processing thread, tell the main thread.
struct Progress {
  // Guards every field below, since callbacks and the main thread both read and write them.
  std::mutex mutex;
  std::condition_variable changed;
  // Set by on_connect. Until it is set, the insert callback counts no message as ours.
  std::optional<lib::Identity> identity;
  bool applied = false;
  bool own_message_seen = false;
  bool disconnected = false;
  // Once any callback assigns it, every later wait_for returns false.
  std::optional<std::string> error;

  template <class F>
  void update(F&& change) {
    {
      // The change runs under the lock and the notification comes after the lock is released, so a
      // woken waiter does not block on the mutex at once.
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // False on timeout or when a callback reported an error first.
  template <class P>
  bool wait_for(P&& done) {
    std::unique_lock lock(mutex);
    // The predicate also watches error, so a connect, subscription or disconnect error ends the
    // wait at once instead of after the full ten seconds.
    changed.wait_for(lock, step_timeout, [&] { return error || done(); });
    // Checked again because wait_for also returns on timeout. An error makes this false even if
    // done has also become true.
    return !error && done();
  }
};

// The processing thread may still be running callbacks, so leave without running destructors under it.
[[noreturn]] void fail(std::string_view what, Progress& progress) {
  std::string text(what);
  {
    std::lock_guard lock(progress.mutex);
    // Appends the reason a callback recorded, giving text such as "subscription not applied:
    // subscription error: ...".
    if (progress.error) text += ": " + *progress.error;
  }
  std::fprintf(stderr, "chat_consumer: FAILED: %s\n", text.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors, so nothing is torn down under the
  // processing thread. It does not flush stdio, which is why both streams are flushed above.
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: chat_consumer URI\n");
    // Status 2 for wrong usage, distinct from 1 for a failed check.
    return 2;
  }
  const std::string uri = argv[1];
  // Unique per run, so a message left by an earlier run against the same server cannot pass for ours.
  const std::string text = "consumer check " + std::to_string(::getpid()) + " " +
                           std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  Progress progress;

  // The callbacks capture progress and text by reference. That holds because main either joins the
  // processing thread before returning or leaves through _Exit.
  auto built = mb::DbConnection::builder()
                   .with_uri(uri)
                   .with_module_name("quillmere-chat")
                   .on_connect([&](const mb::DbConnection&, const lib::Identity& identity, std::string_view) {
                     progress.update([&] { progress.identity = identity; });
                   })
                   .on_connect_error([&](const mb::ErrorContext&, const sdk::Error& error) {
                     progress.update([&] { progress.error = "connect error: " + to_string(error); });
                   })
                   .on_disconnect([&](const mb::ErrorContext&, const std::optional<sdk::Error>& error) {
                     progress.update([&] {
                       progress.disconnected = true;
                       // A clean disconnect only sets the flag. A disconnect with an error also
                       // makes the pending wait fail.
                       if (error) progress.error = "disconnected with error: " + to_string(*error);
                     });
                   })
                   .build();
  if (!built) {
    std::fprintf(stderr, "chat_consumer: FAILED: cannot connect to %s: %s\n", uri.c_str(),
                 to_string(built.error()).c_str());
    return 1;
  }
  mb::DbConnection conn = std::move(*built);
  std::printf("chat_consumer: opened %s\n", uri.c_str());

  // Counts a row only when both text and sender match. A row with our text from another sender, or
  // one that arrives before our identity is known, does not count.
  conn.db.message().on_insert([&](const mb::EventContext&, const mb::Message& message) {
    progress.update([&] {
      if (message.text == text && progress.identity && message.sender == *progress.identity) {
        progress.own_message_seen = true;
      }
    });
  });
  conn.subscription_builder()
      .on_applied(
          [&](const mb::SubscriptionEventContext&) { progress.update([&] { progress.applied = true; }); })
      .on_error([&](const mb::ErrorContext&, const sdk::Error& error) {
        progress.update([&] { progress.error = "subscription error: " + to_string(error); });
      })
      .subscribe({"SELECT * FROM user", "SELECT * FROM message"});
  // From here on callbacks may run concurrently with main, and all shared state goes through
  // progress.
  sdk::ProcessingThread processing = conn.run_threaded();

  if (!progress.wait_for([&] { return progress.identity.has_value(); }))
    fail("no identity from the server", progress);
  std::printf("chat_consumer: connected as %s\n", std::string(progress.identity->to_hex().view()).c_str());

  if (!progress.wait_for([&] { return progress.applied; })) fail("subscription not applied", progress);
  std::printf("chat_consumer: subscription applied\n");

  // A failed call is reported through the returned value, not a callback. Its text is stored in
  // progress so that fail prints it.
  if (auto sent = conn.reducers.send_message(text); !sent) {
    progress.update([&] { progress.error = to_string(sent.error()); });
    fail("send_message", progress);
  }
  std::printf("chat_consumer: sent \"%s\"\n", text.c_str());

  if (!progress.wait_for([&] { return progress.own_message_seen; }))
    fail("own message never inserted", progress);
  std::printf("chat_consumer: own message inserted\n");

  if (auto closing = conn.disconnect(); !closing) {
    progress.update([&] { progress.error = to_string(closing.error()); });
    fail("disconnect", progress);
  }
  // Waiting for the callback before join means join only runs once the close has been applied. The
  // wait also fails if the disconnect carried an error.
  if (!progress.wait_for([&] { return progress.disconnected; })) fail("no disconnect callback", progress);
  // Only the success path joins. Every failure path leaves through _Exit without joining.
  processing.join();
  std::printf("chat_consumer: disconnected\n");
  return 0;
}
