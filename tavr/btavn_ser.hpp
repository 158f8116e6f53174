/*
 * Encodes values into a writer sink W in a compact binary form, one sink call per number. Text and
 * byte blocks are a u32 length followed by the raw bytes. Arrays write a u32 count and return an
 * Elements handle, whose serialize_element calls ser::serialize back into the same Serializer.
 * Products write their fields in order with no count and no names, and variants write a one-byte
 * tag and then the payload. The sink calls return nothing, so the only error raised in this class
 * is a length beyond the u32 range.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>

#include "tavr/btavn_error.hpp"
#include "tavr/buffer.hpp"
#include "tavr/ser.hpp"

namespace tavr::btavn {

namespace detail {
BtavnError len_too_long();
}

// Writes values in the compact binary form to one sink.
template <class W>
class Serializer {
 public:
  using Error = BtavnError;
  using Result = std::expected<void, Error>;

  // Only a pointer to the sink is kept, so the sink must outlive the serializer and every Elements
  // handle it hands out.
  explicit Serializer(W& out) noexcept : out_(&out) {}

  // A bool is one byte, 0 for false and 1 for true.
  Result serialize_bool(bool v) { return put(&W::put_u8, std::uint8_t{v}); }
  Result serialize_u8(std::uint8_t v) { return put(&W::put_u8, v); }
  Result serialize_u16(std::uint16_t v) { return put(&W::put_u16, v); }
  Result serialize_u32(std::uint32_t v) { return put(&W::put_u32, v); }
  Result serialize_u64(std::uint64_t v) { return put(&W::put_u64, v); }
  Result serialize_u128(u128 v) { return put(&W::put_u128, v); }
  Result serialize_u256(const u256& v) { return put(&W::put_u256, v); }
  Result serialize_i8(std::int8_t v) { return put(&W::put_i8, v); }
  Result serialize_i16(std::int16_t v) { return put(&W::put_i16, v); }
  Result serialize_i32(std::int32_t v) { return put(&W::put_i32, v); }
  Result serialize_i64(std::int64_t v) { return put(&W::put_i64, v); }
  Result serialize_i128(i128 v) { return put(&W::put_i128, v); }
  Result serialize_i256(const i256& v) { return put(&W::put_i256, v); }
  // Floats go out as their raw bit pattern, so f32 and f64 share the u32 and u64 wire forms.
  Result serialize_f32(float v) { return put(&W::put_u32, std::bit_cast<std::uint32_t>(v)); }
  Result serialize_f64(double v) { return put(&W::put_u64, std::bit_cast<std::uint64_t>(v)); }

  Result serialize_str(std::string_view text) {
    // Text is written byte for byte as a byte block, and no encoding check is made on this side.
    return serialize_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  Result serialize_bytes(std::span<const std::uint8_t> bytes) {
    // The length is checked before any byte is written, so an over-long block leaves the sink
    // untouched.
    if (auto r = put_len(bytes.size()); !r) return r;
    out_->put_slice(bytes);
    return {};
  }

  class Elements {
   public:
    template <class T>
    Result serialize_element(const T& value) {
      return ser::serialize(*ser_, value);
    }
    Result end() { return {}; }

   private:
    friend class Serializer;
    explicit Elements(Serializer& s) noexcept : ser_(&s) {}
    Serializer* ser_;
  };

  // Writes the element count; the elements follow through the returned sink.
  std::expected<Elements, Error> serialize_array(std::size_t count) {
    // A count over the u32 range writes nothing and passes the error to the caller.
    if (auto r = put_len(count); !r) return std::unexpected(std::move(r.error()));
    return Elements(*this);
  }
  // Products carry no count and no names.
  Elements serialize_seq_product(std::size_t /*count*/) noexcept { return Elements(*this); }
  ser::ForwardNamedToSeqProduct<Elements> serialize_named_product(std::size_t count) noexcept {
    return ser::ForwardNamedToSeqProduct<Elements>(serialize_seq_product(count));
  }

  template <class P>
  Result serialize_variant(std::uint8_t tag, const char* /*name*/, const P& payload) {
    // The tag goes out as one raw byte before the payload; the variant name is never written.
    out_->put_u8(tag);
    return ser::serialize(*this, payload);
  }

 private:
  template <class Op, class V>
  Result put(Op op, const V& v) {
    (out_->*op)(v);
    return {};
  }
  Result put_len(std::size_t len) {
    // Lengths must fit in u32: 4294967295 is accepted, while 4294967296 is refused.
    if (len > std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
      return std::unexpected(detail::len_too_long());
    out_->put_u32(static_cast<std::uint32_t>(len));
    return {};
  }

  W* out_;
};

}  // namespace tavr::btavn
