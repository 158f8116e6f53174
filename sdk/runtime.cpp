/*
 * Implements a Runtime that owns an asio io_context, run by worker threads that a work guard keeps
 * from returning early, plus a thread-local choice of which executor a new connection uses. Each
 * worker stores its Runtime in a thread-local, which is how Runtime::current finds it.
 * EnterRuntime installs a handle in a second thread-local and restores the previous one when
 * destroyed, so scopes nest. enter_or_create_runtime prefers the entered handle, then the calling
 * worker's own runtime, and only otherwise creates a runtime the caller owns.
 */
#include "sdk/runtime.hpp"

#include <pthread.h>

#include <system_error>

#include "support/panic.hpp"

namespace sdk {

namespace {
thread_local Runtime* CURRENT_RUNTIME = nullptr;
thread_local std::optional<RuntimeHandle> ENTERED_HANDLE;
}  // namespace

Runtime::Runtime(std::string worker_name)
    : worker_name_(std::move(worker_name)),
      context_(std::make_unique<boost::asio::io_context>()),
      work_(context_->get_executor()) {}

std::expected<std::unique_ptr<Runtime>, InternalError> Runtime::create(std::string worker_name,
                                                                       unsigned workers) {
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(worker_name)));
  try {
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([r = runtime.get()] {
        // Linux limits a thread name to 16 bytes including the terminator and rejects longer
        // names, so the name is cut to 15; the background name becomes "quillmeredb-bac".
        const std::string os_name = r->worker_name_.substr(0, 15);
        pthread_setname_np(pthread_self(), os_name.c_str());
        CURRENT_RUNTIME = r;
        r->context_->run();
      });
    }
  } catch (const std::system_error& e) {
    // Only threads that actually started are in workers_, so returning here destroys the runtime
    // and its destructor joins just those threads.
    return std::unexpected(
        InternalError("Failed to create the asynchronous runtime").with_cause(std::string(e.what())));
  }
  return runtime;
}

Runtime::~Runtime() {
  // Dropping the guard and stopping the context makes run() return in every worker, so the joins
  // below can finish.
  work_.reset();
  context_->stop();
  for (std::thread& worker : workers_) {
    if (worker.get_id() != std::this_thread::get_id()) {
      worker.join();
      continue;
    }
    // The last owner let go from inside a task: this worker cannot join itself, and the context it is
    // still running must outlive it.
    worker.detach();
    (void)context_.release();
  }
}

Runtime* Runtime::current() noexcept {
  return CURRENT_RUNTIME;
}

// The outer scope's handle is saved here and put back by the destructor.
EnterRuntime::EnterRuntime(RuntimeHandle handle) : previous_(std::move(ENTERED_HANDLE)) {
  ENTERED_HANDLE = std::move(handle);
}

EnterRuntime::~EnterRuntime() {
  ENTERED_HANDLE = std::move(previous_);
}

std::expected<RuntimeChoice, InternalError> enter_or_create_runtime() {
  // An entered handle wins even on a worker thread of another runtime.
  if (ENTERED_HANDLE) return RuntimeChoice{nullptr, *ENTERED_HANDLE};
  if (Runtime* current = Runtime::current()) return RuntimeChoice{nullptr, current->handle()};
  auto created = Runtime::create(BACKGROUND_WORKER_NAME);
  if (!created) return std::unexpected(std::move(created.error()));
  RuntimeHandle handle = (*created)->handle();
  return RuntimeChoice{std::move(*created), std::move(handle)};
}

}  // namespace sdk
