#pragma once

#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "sdk/error.hpp"

namespace sdk {

// Where the transport and the parse loop run.
using RuntimeHandle = boost::asio::any_io_executor;

// An I/O context with worker threads of its own. Destroying it stops the context and joins the workers;
// tasks still pending are dropped.
class Runtime {
 public:
  // The full name stays in reports; Linux keeps the first 15 bytes as the threads' OS name.
  static std::expected<std::unique_ptr<Runtime>, InternalError> create(std::string worker_name,
                                                                       unsigned workers = 1);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHandle handle() noexcept { return context_->get_executor(); }
  const std::string& worker_name() const noexcept { return worker_name_; }

  // The runtime whose worker runs the calling thread, or null.
  static Runtime* current() noexcept;

 private:
  explicit Runtime(std::string worker_name);

  std::string worker_name_;
  std::unique_ptr<boost::asio::io_context> context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// Makes `handle` the runtime of the calling thread while it lives, for applications that run their own
// I/O context: connections built meanwhile run on it instead of creating a runtime.
class EnterRuntime {
 public:
  explicit EnterRuntime(RuntimeHandle handle);
  ~EnterRuntime();
  EnterRuntime(const EnterRuntime&) = delete;
  EnterRuntime& operator=(const EnterRuntime&) = delete;

 private:
  std::optional<RuntimeHandle> previous_;
};

// The runtime of the calling context, or a new one-worker runtime named
// "quillmeredb-background-connection" that the caller then owns.
struct RuntimeChoice {
  std::unique_ptr<Runtime> owned;
  RuntimeHandle handle;
};
std::expected<RuntimeChoice, InternalError> enter_or_create_runtime();

namespace detail {
template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::promise<T>* done) {
  done->set_value(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on the runtime and waits for its result on the calling thread, which must not be one that
// runs the runtime.
template <class T>
T block_on(const RuntimeHandle& runtime, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  std::future<T> result = done.get_future();
  boost::asio::co_spawn(runtime, detail::fulfil(std::move(task), &done), boost::asio::detached);
  return result.get();
}

inline constexpr const char* BACKGROUND_WORKER_NAME = "quillmeredb-background-connection";

}  // namespace sdk
