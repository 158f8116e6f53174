#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace support {

// An immutable, reference-counted byte buffer seen through a slice. Copies and slices share the buffer;
// hash and equality look at the bytes of the slice only.
class Bytes {
 public:
  Bytes() noexcept = default;
  // Takes the vector's storage without copying it.
  explicit Bytes(std::vector<std::uint8_t> owned);
  static Bytes copy_from(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  // The bytes [offset, offset + length) of this slice, sharing the buffer. Panics when out of range.
  Bytes slice(std::size_t offset, std::size_t length) const;
  // True when both share one buffer (a slice of a slice, or a copy).
  bool shares_buffer_with(const Bytes& other) const noexcept { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace support

template <>
struct std::hash<support::Bytes> {
  std::size_t operator()(const support::Bytes& b) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
