#pragma once

#include <exception>
#include <string>

namespace support {

// A broken invariant or a caller error. Only thread entry points catch it.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

}  // namespace support
