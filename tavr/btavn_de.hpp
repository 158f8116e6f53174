#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "support/utf8.hpp"
#include "tavr/buffer.hpp"
#include "tavr/de.hpp"
#include "tavr/decode_error.hpp"

namespace tavr::btavn {

namespace detail {
DecodeError invalid_bool(std::uint8_t byte) noexcept;
DecodeError invalid_utf8() noexcept;
}  // namespace detail

// Reads values in the compact binary form from one cursor.
class Deserializer {
 public:
  using Error = DecodeError;
  template <class T>
  using Result = std::expected<T, Error>;

  explicit Deserializer(ReadCursor& in) noexcept : in_(&in) {}

  // A decoded element or field as the optional that element and field readers yield.
  template <class T>
  static Result<std::optional<T>> present(Result<T>&& r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }

  Result<bool> deserialize_bool() {
    auto b = in_->get<std::uint8_t>("u8");
    if (!b) return std::unexpected(std::move(b.error()));
    if (*b > 1) [[unlikely]]
      return std::unexpected(detail::invalid_bool(*b));
    return *b == 1;
  }
  Result<std::uint8_t> deserialize_u8() { return in_->get<std::uint8_t>("u8"); }
  Result<std::uint16_t> deserialize_u16() { return in_->get<std::uint16_t>("u16"); }
  Result<std::uint32_t> deserialize_u32() { return in_->get<std::uint32_t>("u32"); }
  Result<std::uint64_t> deserialize_u64() { return in_->get<std::uint64_t>("u64"); }
  Result<u128> deserialize_u128() { return in_->get<u128>("u128"); }
  Result<u256> deserialize_u256() {
    auto bytes = in_->get_slice(32, "u256");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return u256::from_le_bytes(bytes->data());
  }
  Result<std::int8_t> deserialize_i8() { return in_->get<std::int8_t>("i8"); }
  Result<std::int16_t> deserialize_i16() { return in_->get<std::int16_t>("i16"); }
  Result<std::int32_t> deserialize_i32() { return in_->get<std::int32_t>("i32"); }
  Result<std::int64_t> deserialize_i64() { return in_->get<std::int64_t>("i64"); }
  Result<i128> deserialize_i128() { return in_->get<i128>("i128"); }
  Result<i256> deserialize_i256() {
    auto bytes = in_->get_slice(32, "i256");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return i256::from_le_bytes(bytes->data());
  }
  // Floats travel as their raw bits, read as the unsigned integer of the same width.
  Result<float> deserialize_f32() {
    auto bits = in_->get<std::uint32_t>("u32");
    if (!bits) return std::unexpected(std::move(bits.error()));
    return std::bit_cast<float>(*bits);
  }
  Result<double> deserialize_f64() {
    auto bits = in_->get<std::uint64_t>("u64");
    if (!bits) return std::unexpected(std::move(bits.error()));
    return std::bit_cast<double>(*bits);
  }

  // Borrowed from the input; the caller copies what it keeps.
  Result<std::span<const std::uint8_t>> deserialize_bytes() {
    auto len = in_->get<std::uint32_t>("u32");
    if (!len) return std::unexpected(std::move(len.error()));
    return in_->get_slice(*len, "[u8]");
  }
  Result<std::string_view> deserialize_str() {
    auto bytes = deserialize_bytes();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!support::is_valid_utf8(*bytes)) [[unlikely]]
      return std::unexpected(detail::invalid_utf8());
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  // Fields are always present: a short input fails inside the field's own read.
  class Fields {
   public:
    template <class T>
    Result<std::optional<T>> next_element() {
      return present(de::deserialize<T>(*de_));
    }

   private:
    friend class Deserializer;
    explicit Fields(Deserializer& d) noexcept : de_(&d) {}
    Deserializer* de_;
  };

  class ArrayAccess {
   public:
    template <class T>
    Result<std::optional<T>> next_element() {
      if (left_ == 0) return std::optional<T>();
      --left_;
      return present(de::deserialize<T>(*de_));
    }
    // Elements still announced.
    std::size_t size_hint() const noexcept { return left_; }
    // Input bytes still unread, to bound what the announced count may reserve.
    std::size_t input_left() const noexcept { return de_->in_->remaining(); }

   private:
    friend class Deserializer;
    ArrayAccess(Deserializer& d, std::uint32_t count) noexcept : de_(&d), left_(count) {}
    Deserializer* de_;
    std::uint32_t left_;
  };

  Fields deserialize_product() noexcept { return Fields(*this); }
  Result<ArrayAccess> deserialize_array() {
    auto count = in_->get<std::uint32_t>("u32");
    if (!count) return std::unexpected(std::move(count.error()));
    return ArrayAccess(*this, *count);
  }
  // The tag byte of a sum; the sum's type checks it.
  Result<std::uint8_t> deserialize_sum_tag() { return in_->get<std::uint8_t>("u8"); }

 private:
  ReadCursor* in_;
};

}  // namespace tavr::btavn
