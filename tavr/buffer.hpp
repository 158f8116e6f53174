#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <vector>

#include "tavr/decode_error.hpp"
#include "tavr/int256.hpp"

namespace tavr {

static_assert(std::endian::native == std::endian::little, "the wire is little-endian; add byte swaps here");

namespace detail {
[[noreturn]] void panic_buffer_space();
DecodeError buffer_length_error(const char* for_type, std::size_t expected, std::size_t given) noexcept;
}  // namespace detail

// A forward-only cursor over borrowed bytes. A read that fails consumes nothing.
class ReadCursor {
 public:
  explicit ReadCursor(std::span<const std::uint8_t> bytes) noexcept
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
  const std::uint8_t* position() const noexcept { return pos_; }

  // Hands out the next n bytes, or BufferLength naming `for_type`.
  std::expected<std::span<const std::uint8_t>, DecodeError> get_slice(std::size_t n,
                                                                      const char* for_type) noexcept {
    if (remaining() < n) [[unlikely]]
      return std::unexpected(detail::buffer_length_error(for_type, n, remaining()));
    std::span<const std::uint8_t> out(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

// Writer operations shared by every sink; `Sink` supplies put_slice.
template <class Sink>
class BufWriter {
 public:
  void put_u8(std::uint8_t v) { put_raw(v); }
  void put_u16(std::uint16_t v) { put_raw(v); }
  void put_u32(std::uint32_t v) { put_raw(v); }
  void put_u64(std::uint64_t v) { put_raw(v); }
  void put_u128(u128 v) { put_raw(v); }
  void put_u256(const u256& v) { put_raw(v.to_le_bytes()); }
  void put_i8(std::int8_t v) { put_raw(v); }
  void put_i16(std::int16_t v) { put_raw(v); }
  void put_i32(std::int32_t v) { put_raw(v); }
  void put_i64(std::int64_t v) { put_raw(v); }
  void put_i128(i128 v) { put_raw(v); }
  void put_i256(const i256& v) { put_raw(v.to_le_bytes()); }

 private:
  template <class T>
  void put_raw(const T& v) {
    static_cast<Sink*>(this)->put_slice({reinterpret_cast<const std::uint8_t*>(&v), sizeof(T)});
  }
};

// Appends to a growable vector; never fails.
class VecWriter : public BufWriter<VecWriter> {
 public:
  explicit VecWriter(std::vector<std::uint8_t>& out) noexcept : out_(&out) {}
  void put_slice(std::span<const std::uint8_t> bytes) {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
  }

 private:
  std::vector<std::uint8_t>* out_;
};

// Fills a fixed span; overrunning it is a caller error and panics with "not enough buffer space".
class SpanWriter : public BufWriter<SpanWriter> {
 public:
  explicit SpanWriter(std::span<std::uint8_t> out) noexcept : out_(out) {}
  void put_slice(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > out_.size() - written_) [[unlikely]]
      detail::panic_buffer_space();
    if (!bytes.empty()) std::memcpy(out_.data() + written_, bytes.data(), bytes.size());
    written_ += bytes.size();
  }
  std::size_t written() const noexcept { return written_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t written_ = 0;
};

// Counts the bytes that would be written.
class CountWriter : public BufWriter<CountWriter> {
 public:
  void put_slice(std::span<const std::uint8_t> bytes) noexcept { count_ += bytes.size(); }
  std::size_t count() const noexcept { return count_; }

 private:
  std::size_t count_ = 0;
};

}  // namespace tavr
