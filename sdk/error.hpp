#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/display.hpp"
#include "support/quoted.hpp"

namespace sdk {

// An error value with a display text (`to_string`, found by argument-dependent lookup) and a debug text
// (`debug`), the two things a cause has to offer.
template <class E>
concept DisplayableError = std::copy_constructible<E> && requires(const E& e) {
  { to_string(e) } -> std::convertible_to<std::string>;
  { debug(e) } -> std::convertible_to<std::string>;
};

// The cause of an InternalError, with its concrete type erased. Immutable once made, so copies of an error
// can share it across threads.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

namespace detail {
// Outside ErrorCauseOf, whose own members would hide the free functions.
template <class E>
std::string display_text(const E& e) {
  return to_string(e);
}
template <class E>
std::string debug_text(const E& e) {
  return debug(e);
}
}  // namespace detail

// A plain text is a cause too: it displays as itself and debugs quoted.
template <class E>
requires DisplayableError<E> || std::same_as<E, std::string>
class ErrorCauseOf final : public ErrorCause {
 public:
  explicit ErrorCauseOf(E error) : error_(std::move(error)) {}
  const E& error() const noexcept { return error_; }

  std::string display() const override {
    if constexpr (std::same_as<E, std::string>) {
      return error_;
    } else {
      return detail::display_text(error_);
    }
  }
  std::string debug() const override {
    if constexpr (std::same_as<E, std::string>) {
      return support::quoted(error_);
    } else {
      return detail::debug_text(error_);
    }
  }

 private:
  E error_;
};

template <class E>
requires DisplayableError<std::remove_cvref_t<E>> std::shared_ptr<const ErrorCause> make_cause(E&& error) {
  return std::make_shared<const ErrorCauseOf<std::remove_cvref_t<E>>>(std::forward<E>(error));
}

inline std::shared_ptr<const ErrorCause> make_cause(std::string text) {
  return std::make_shared<const ErrorCauseOf<std::string>>(std::move(text));
}

// Any failure of the library that an application is not expected to tell apart: a message and an optional
// cause. Copies share the cause.
class InternalError {
 public:
  explicit InternalError(std::string message) : message_(std::move(message)) {}

  // "Failed to parse <type> from <container>." and the advice to regenerate the bindings.
  static InternalError failed_parse(std::string_view type_name, std::string_view container_name);

  // "Unknown <category> <name> in <container>" and the advice to regenerate the bindings.
  template <class Name>
  static InternalError unknown_name(std::string_view category, const Name& name, std::string_view container) {
    return unknown_name_text(category, fmt::format("{}", name), container);
  }

  // Replaces any earlier cause.
  InternalError with_cause(std::shared_ptr<const ErrorCause> cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }
  template <class E>
  requires DisplayableError<std::remove_cvref_t<E>> || std::convertible_to<E, std::string> InternalError
  with_cause(E&& cause) && {
    return std::move(*this).with_cause(make_cause(std::forward<E>(cause)));
  }

  // The message alone, without the cause.
  const std::string& description() const noexcept { return message_; }
  const std::shared_ptr<const ErrorCause>& cause() const noexcept { return cause_; }

  // The cause as its concrete type, or null when there is none or it has another type.
  template <class E>
  const E* cause_as() const noexcept {
    const auto* typed = dynamic_cast<const ErrorCauseOf<E>*>(cause_.get());
    return typed ? &typed->error() : nullptr;
  }

 private:
  static InternalError unknown_name_text(std::string_view category, std::string_view name,
                                         std::string_view container);

  std::string message_;
  std::shared_ptr<const ErrorCause> cause_;
};

// The message, then ": " and the cause's display when there is a cause.
std::string to_string(const InternalError& e);
// `InternalError { message: "...", cause: None }`, or `cause: Some(<cause debug>)`.
std::string debug(const InternalError& e);

// What every fallible operation of the library returns on failure.
struct Error {
  struct Disconnected {};
  struct FailedToConnect {
    InternalError source;
  };
  struct SubscriptionError {
    std::string error;
  };
  struct AlreadyEnded {};
  struct AlreadyUnsubscribed {};
  struct Internal {
    InternalError error;
  };

  using Kind = std::variant<Disconnected, FailedToConnect, SubscriptionError, AlreadyEnded,
                            AlreadyUnsubscribed, Internal>;

  Error(Disconnected v) : kind(v) {}
  Error(FailedToConnect v) : kind(std::move(v)) {}
  Error(SubscriptionError v) : kind(std::move(v)) {}
  Error(AlreadyEnded v) : kind(v) {}
  Error(AlreadyUnsubscribed v) : kind(v) {}
  Error(Internal v) : kind(std::move(v)) {}
  // Internal errors pass through wherever an Error is expected.
  Error(InternalError e) : kind(Internal{std::move(e)}) {}

  // The error this one wraps: only FailedToConnect has one. An Internal error's cause is reached through the
  // InternalError itself.
  const InternalError* source() const noexcept;

  Kind kind;
};

std::string to_string(const Error& e);
std::string debug(const Error& e);

}  // namespace sdk

template <>
struct fmt::formatter<sdk::InternalError> : support::DisplayFormatter<sdk::InternalError> {};

template <>
struct fmt::formatter<sdk::Error> : support::DisplayFormatter<sdk::Error> {};
