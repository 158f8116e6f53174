#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "support/utf8.hpp"
#include "tavr/buffer.hpp"
#include "tavr/de.hpp"
#include "tavr/decode_error.hpp"

namespace tavr::btavn {

namespace detail {
DecodeError invalid_bool(std::uint8_t byte) noexcept;
DecodeError invalid_utf8() noexcept;
}  // namespace detail

// Reads values in the compact binary form from one cursor, each straight into its destination.
class Deserializer {
 public:
  using Error = DecodeError;
  using Status = std::expected<void, Error>;

  explicit Deserializer(ReadCursor& in) noexcept : in_(&in) {}
  // Reading from inside `owner`: byte blocks decode as slices of it instead of copies.
  Deserializer(ReadCursor& in, const support::Bytes& owner) noexcept : in_(&in), owner_(&owner) {}

  // A shared buffer holding `bytes`: a slice of the owner when they lie inside it, else a copy.
  support::Bytes share(std::span<const std::uint8_t> bytes) const {
    if (owner_ && bytes.data() >= owner_->data() &&
        bytes.data() + bytes.size() <= owner_->data() + owner_->size()) {
      return owner_->slice(static_cast<std::size_t>(bytes.data() - owner_->data()), bytes.size());
    }
    return support::Bytes::copy_from(bytes);
  }

  Status deserialize_bool(bool& out) {
    std::uint8_t b = 0;
    if (auto r = read(b, "u8"); !r) return r;
    if (b > 1) [[unlikely]]
      return std::unexpected(detail::invalid_bool(b));
    out = b == 1;
    return {};
  }
  Status deserialize_u8(std::uint8_t& out) { return read(out, "u8"); }
  Status deserialize_u16(std::uint16_t& out) { return read(out, "u16"); }
  Status deserialize_u32(std::uint32_t& out) { return read(out, "u32"); }
  Status deserialize_u64(std::uint64_t& out) { return read(out, "u64"); }
  Status deserialize_u128(u128& out) { return read(out, "u128"); }
  Status deserialize_u256(u256& out) { return read_256(out, "u256"); }
  Status deserialize_i8(std::int8_t& out) { return read(out, "i8"); }
  Status deserialize_i16(std::int16_t& out) { return read(out, "i16"); }
  Status deserialize_i32(std::int32_t& out) { return read(out, "i32"); }
  Status deserialize_i64(std::int64_t& out) { return read(out, "i64"); }
  Status deserialize_i128(i128& out) { return read(out, "i128"); }
  Status deserialize_i256(i256& out) { return read_256(out, "i256"); }
  // Floats travel as their raw bits, read as the unsigned integer of the same width.
  Status deserialize_f32(float& out) { return read(out, "u32"); }
  Status deserialize_f64(double& out) { return read(out, "u64"); }

  // Borrowed from the input; the caller copies what it keeps.
  Status deserialize_bytes(std::span<const std::uint8_t>& out) {
    std::uint32_t len = 0;
    if (auto r = read(len, "u32"); !r) return r;
    auto bytes = in_->get_slice(len, "[u8]");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out = *bytes;
    return {};
  }
  Status deserialize_str(std::string_view& out) {
    std::span<const std::uint8_t> bytes;
    if (auto r = deserialize_bytes(bytes); !r) return r;
    if (!support::is_valid_utf8(bytes)) [[unlikely]]
      return std::unexpected(detail::invalid_utf8());
    out = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

  // Fields are always present: a short input fails inside the field's own read.
  class Fields {
   public:
    template <class T>
    std::expected<bool, Error> next_element(T& out) {
      if (auto r = de::deserialize_into(*de_, out); !r) return std::unexpected(std::move(r.error()));
      return true;
    }

   private:
    friend class Deserializer;
    explicit Fields(Deserializer& d) noexcept : de_(&d) {}
    Deserializer* de_;
  };

  class ArrayAccess {
   public:
    // Decodes the next element into `out`, or yields false once the announced count is used up.
    template <class T>
    std::expected<bool, Error> next_element(T& out) {
      if (left_ == 0) return false;
      --left_;
      if (auto r = de::deserialize_into(*de_, out); !r) return std::unexpected(std::move(r.error()));
      return true;
    }
    // All announced elements at once, for numbers whose wire form is their memory form. Fails like the
    // element-by-element read would: at the first element that does not fit.
    template <class V>
    requires(std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) || std::is_same_v<V, u128> ||
        std::is_same_v<V, i128> Status read_number_block(std::vector<V>& out) {
      const std::size_t count = std::exchange(left_, 0);
      const std::size_t remaining = de_->in_->remaining();
      if (remaining / sizeof(V) < count) [[unlikely]] {
        return std::unexpected(
            DecodeError{DecodeError::BufferLength{number_name<V>(), sizeof(V), remaining % sizeof(V)}});
      }
      auto bytes = de_->in_->get_slice(count * sizeof(V), number_name<V>());
      out.resize(count);
      if (count != 0) std::memcpy(out.data(), bytes->data(), count * sizeof(V));
      return {};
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
  std::expected<ArrayAccess, Error> deserialize_array() {
    std::uint32_t count = 0;
    if (auto r = read(count, "u32"); !r) return std::unexpected(std::move(r.error()));
    return ArrayAccess(*this, count);
  }
  // The tag byte of a sum; the sum's type checks it.
  Status deserialize_sum_tag(std::uint8_t& tag) { return read(tag, "u8"); }

 private:
  template <class V>
  Status read(V& out, const char* for_type) {
    auto bytes = in_->get_slice(sizeof(V), for_type);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::memcpy(&out, bytes->data(), sizeof(V));
    return {};
  }
  template <class V>
  Status read_256(V& out, const char* for_type) {
    auto bytes = in_->get_slice(32, for_type);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out = V::from_le_bytes(bytes->data());
    return {};
  }

  // What a short read of V names; floats are read as the unsigned integer of their width.
  template <class V>
  static constexpr const char* number_name() {
    if constexpr (std::is_same_v<V, float>)
      return "u32";
    else if constexpr (std::is_same_v<V, double>)
      return "u64";
    else if constexpr (std::is_same_v<V, u128>)
      return "u128";
    else if constexpr (std::is_same_v<V, i128>)
      return "i128";
    else if constexpr (std::is_unsigned_v<V>)
      return sizeof(V) == 1 ? "u8" : sizeof(V) == 2 ? "u16" : sizeof(V) == 4 ? "u32" : "u64";
    else
      return sizeof(V) == 1 ? "i8" : sizeof(V) == 2 ? "i16" : sizeof(V) == 4 ? "i32" : "i64";
  }

  ReadCursor* in_;
  const support::Bytes* owner_ = nullptr;
};

}  // namespace tavr::btavn
