#pragma once

// A chat_server in-process and clients of the library connected to it, each with a log of its callbacks.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "server/server.hpp"
#include "src/module_bindings/contexts.hpp"

namespace connection_test {

namespace mb = chat_client::module_bindings;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds WAIT{5000};

// What a client's callbacks saw, one line each, in order.
class EventLog {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until a line starting with `prefix` is there; false after WAIT.
  bool wait_for(std::string_view prefix) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] {
      for (const auto& line : lines_) {
        if (line.starts_with(prefix)) return true;
      }
      return false;
    });
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_)
      n += line.starts_with(prefix);
    return n;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string describe(const sdk::Event<mb::Reducer>& event);
std::string describe(const sdk::Status& status);

// A connected client whose every callback writes to its log.
struct Client {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::optional<mb::DbConnection> connection;
  std::optional<sdk::Error> build_error;
  sdk::ProcessingThread thread{std::thread()};

  // Registers row and reducer callbacks, subscribes to both tables, and starts the processing thread.
  void subscribe_and_run();
  // Leaves nothing behind: disconnects, waits for the disconnect callback, then for the processing thread, so
  // the connection's runtime and sockets are gone before the test ends.
  ~Client();
  const mb::DbConnection& conn() const { return *connection; }
};

struct ClientOptions {
  std::string uri;
  client_api_messages::Compression compression = client_api_messages::Compression::Brotli;
  bool light = false;
  std::optional<std::string> token = std::nullopt;
};

std::unique_ptr<Client> connect(const ClientOptions& options);

class ConnectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { spdlog::set_level(spdlog::level::off); }

  void start_server(bool tls = false);
  std::string uri() const;

  std::unique_ptr<chat_server::Server> server_;
  std::filesystem::path ca_file_;
  bool tls_ = false;
};

}  // namespace connection_test
