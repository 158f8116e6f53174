/*
 * Implements DecodeError's constructors, its equality and its two text forms. custom wraps the
 * message in a shared const string, so copies of the error share one text. invalid_product_length
 * becomes such a custom text, while unknown_variant_tag keeps the tag and the sum name as an
 * InvalidTag. Equality, display and debug each dispatch on the active alternative through one
 * std::visit over an overload set.
 */
#include "tavr/decode_error.hpp"

#include <cstring>

#include "support/quoted.hpp"
#include "tavr/error_texts.hpp"

namespace tavr {

namespace {
// Merges several lambdas into one callable, so that std::visit picks the overload matching the
// active alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

bool same_text(const char* a, const char* b) {
  // Two null names are equal and a null name never equals a non-null one; otherwise the texts are
  // compared, since equal names may sit at different addresses.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}
}  // namespace

DecodeError DecodeError::custom(std::string message) {
  return {Other{std::make_shared<const std::string>(std::move(message))}};
}

DecodeError DecodeError::invalid_product_length(std::size_t length, const char* product_name,
                                                std::size_t field_count) {
  // The result is an Other, so it compares equal to a custom error that carries the same text.
  return custom(invalid_product_length_text(length, product_name, field_count));
}

DecodeError DecodeError::unknown_variant_tag(std::uint8_t tag, const char* sum_name) {
  return {InvalidTag{tag, sum_name}};
}

bool operator==(const DecodeError& a, const DecodeError& b) {
  // Different alternatives are never equal; after this check, each lambda below can std::get the
  // same alternative from b without it throwing.
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(Overloaded{
                        [&](const DecodeError::BufferLength& x) {
                          const auto& y = std::get<DecodeError::BufferLength>(b.kind);
                          return same_text(x.for_type, y.for_type) && x.expected == y.expected &&
                                 x.given == y.given;
                        },
                        [&](const DecodeError::InvalidLen& x) {
                          const auto& y = std::get<DecodeError::InvalidLen>(b.kind);
                          return x.expected == y.expected && x.given == y.given;
                        },
                        [&](const DecodeError::InvalidTag& x) {
                          const auto& y = std::get<DecodeError::InvalidTag>(b.kind);
                          return x.tag == y.tag && same_text(x.sum_name, y.sum_name);
                        },
                        [&](const DecodeError::InvalidUtf8&) { return true; },
                        [&](const DecodeError::InvalidBool& x) {
                          return x.byte == std::get<DecodeError::InvalidBool>(b.kind).byte;
                        },
                        [&](const DecodeError::Other& x) {
                          // Messages compare by their content, not by the shared pointer.
                          return *x.message == *std::get<DecodeError::Other>(b.kind).message;
                        },
                    },
                    a.kind);
}

// InvalidTag reuses the shared tag text, so every decoder error type reads the same for an unknown
// tag.
std::string to_string(const DecodeError& e) {
  return std::visit(Overloaded{
                        [](const DecodeError::BufferLength& x) {
                          return fmt::format("data too short for {}: Expected {}, given {}", x.for_type,
                                             x.expected, x.given);
                        },
                        [](const DecodeError::InvalidLen& x) {
                          return fmt::format("unexpected data length: Expected {}, given {}", x.expected,
                                             x.given);
                        },
                        [](const DecodeError::InvalidTag& x) { return unknown_tag_text(x.tag, x.sum_name); },
                        [](const DecodeError::InvalidUtf8&) { return std::string("invalid utf8"); },
                        [](const DecodeError::InvalidBool& x) {
                          return fmt::format("byte {} not valid as `bool` (must be 0 or 1)", x.byte);
                        },
                        [](const DecodeError::Other& x) { return *x.message; },
                    },
                    e.kind);
}

std::string debug(const DecodeError& e) {
  return std::visit(
      Overloaded{
          [](const DecodeError::BufferLength& x) {
            return fmt::format("BufferLength {{ for_type: {}, expected: {}, given: {} }}",
                               support::quoted(x.for_type), x.expected, x.given);
          },
          [](const DecodeError::InvalidLen& x) {
            return fmt::format("InvalidLen {{ expected: {}, given: {} }}", x.expected, x.given);
          },
          [](const DecodeError::InvalidTag& x) {
            // A null sum name prints as None, and a known one prints as Some with the name quoted.
            return fmt::format(
                "InvalidTag {{ tag: {}, sum_name: {} }}", x.tag,
                x.sum_name ? "Some(" + support::quoted(x.sum_name) + ")" : std::string("None"));
          },
          [](const DecodeError::InvalidUtf8&) { return std::string("InvalidUtf8"); },
          [](const DecodeError::InvalidBool& x) { return fmt::format("InvalidBool({})", x.byte); },
          [](const DecodeError::Other& x) { return "Other(" + support::quoted(*x.message) + ")"; },
      },
      e.kind);
}

}  // namespace tavr
