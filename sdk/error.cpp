/*
 * Builds the texts of the library's errors. The two canned InternalError constructors write a
 * fixed message and then a blank line with advice to regenerate the bindings. `to_string` and
 * `debug` render an InternalError by chaining its message with its cause, and render an Error by
 * visiting its variant, giving a display text or a struct-like debug text with quoted strings.
 */
#include "sdk/error.hpp"

#include "support/quoted.hpp"

namespace sdk {

namespace {
// Merges the lambdas into one visitor, so `std::visit` picks a lambda by the kind's type. C++20
// aggregate deduction lets `Overloaded{...}` deduce Fs without a deduction guide.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Follows a blank line in both lookup-failure messages below.
constexpr std::string_view REGENERATE_ADVICE =
    "This is often caused by outdated bindings; try re-running `quillmere generate`.";
}  // namespace

InternalError InternalError::failed_parse(std::string_view type_name, std::string_view container_name) {
  // Example: `failed_parse("Player", "players")` gives "Failed to parse Player from players.", a
  // blank line, then the advice.
  return InternalError(
      fmt::format("Failed to parse {} from {}.\n\n{}", type_name, container_name, REGENERATE_ADVICE));
}

InternalError InternalError::unknown_name_text(std::string_view category, std::string_view name,
                                               std::string_view container) {
  // The name arrives already formatted to text by the header's `unknown_name` template.
  return InternalError(
      fmt::format("Unknown {} {} in {}\n\n{}", category, name, container, REGENERATE_ADVICE));
}

std::string to_string(const InternalError& e) {
  // Without a cause the display is the bare message.
  if (!e.cause()) return e.description();
  return e.description() + ": " + e.cause()->display();
}

std::string debug(const InternalError& e) {
  return fmt::format("InternalError {{ message: {}, cause: {} }}", support::quoted(e.description()),
                     e.cause() ? "Some(" + e.cause()->debug() + ")" : std::string("None"));
}

const InternalError* Error::source() const noexcept {
  // Only FailedToConnect carries a source, so Internal and every other kind give null.
  const auto* failed = std::get_if<FailedToConnect>(&kind);
  return failed ? &failed->source : nullptr;
}

std::string to_string(const Error& e) {
  return std::visit(
      Overloaded{
          [](const Error::Disconnected&) {
            // Every branch returns std::string so that `std::visit` sees one return type; the
            // literals are wrapped for that reason.
            return std::string("Connection is already disconnected or has terminated normally");
          },
          [](const Error::FailedToConnect& x) { return "Failed to connect: " + to_string(x.source); },
          [](const Error::SubscriptionError& x) {
            return "Host returned error when processing subscription query: " + x.error;
          },
          [](const Error::AlreadyEnded&) { return std::string("Subscription has already ended"); },
          [](const Error::AlreadyUnsubscribed&) {
            return std::string("Unsubscribe already called on subscription");
          },
          [](const Error::Internal& x) { return to_string(x.error); },
      },
      e.kind);
}

std::string debug(const Error& e) {
  return std::visit(Overloaded{
                        [](const Error::Disconnected&) { return std::string("Disconnected"); },
                        [](const Error::FailedToConnect& x) {
                          return "FailedToConnect { source: " + debug(x.source) + " }";
                        },
                        [](const Error::SubscriptionError& x) {
                          return "SubscriptionError { error: " + support::quoted(x.error) + " }";
                        },
                        [](const Error::AlreadyEnded&) { return std::string("AlreadyEnded"); },
                        [](const Error::AlreadyUnsubscribed&) { return std::string("AlreadyUnsubscribed"); },
                        [](const Error::Internal& x) { return "Internal(" + debug(x.error) + ")"; },
                    },
                    e.kind);
}

}  // namespace sdk
