#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "support/display.hpp"

namespace tavr {

// Why a decode failed. Names (`for_type`, sum names) point at static texts, which keeps the error small on
// the hot path; only `Other` owns text.
struct DecodeError {
  struct BufferLength {
    const char* for_type;
    std::size_t expected;
    std::size_t given;
  };
  struct InvalidLen {
    std::size_t expected;
    std::size_t given;
  };
  struct InvalidTag {
    std::uint8_t tag;
    const char* sum_name;  // null when the sum's type is not known
  };
  struct InvalidUtf8 {};
  struct InvalidBool {
    std::uint8_t byte;
  };
  struct Other {
    std::shared_ptr<const std::string> message;
  };

  std::variant<BufferLength, InvalidLen, InvalidTag, InvalidUtf8, InvalidBool, Other> kind;

  // The generic error operations of a decoder.
  static DecodeError custom(std::string message);
  static DecodeError invalid_product_length(std::size_t length, const char* product_name,
                                            std::size_t field_count);
  static DecodeError unknown_variant_tag(std::uint8_t tag, const char* sum_name);

  friend bool operator==(const DecodeError& a, const DecodeError& b);
};

std::string to_string(const DecodeError& e);
std::string debug(const DecodeError& e);

}  // namespace tavr

template <>
struct fmt::formatter<tavr::DecodeError> : support::DisplayFormatter<tavr::DecodeError> {};
