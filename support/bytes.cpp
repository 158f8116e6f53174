/*
 * Builds Bytes views over shared storage, either a moved-in vector or a fresh copy, which owner_
 * keeps alive. Slices point into the same storage under the same owner.
 */
#include "support/bytes.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "support/panic.hpp"

namespace support {

Bytes::Bytes(std::vector<std::uint8_t> owned) {
  auto vec = std::make_shared<const std::vector<std::uint8_t>>(std::move(owned));
  // Read the pointer and size before vec is moved into owner_.
  data_ = vec->data();
  size_ = vec->size();
  owner_ = std::move(vec);
}

Bytes Bytes::copy_from(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Bytes();
  auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  const std::uint8_t* data = buf.get();
  return Bytes(std::move(buf), data, bytes.size());
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  // Written this way so offset + length cannot overflow: with size 10, offset 8 and length 3 it
  // fails, since 3 > 10 - 8.
  if (offset > size_ || length > size_ - offset) {
    panic("slice [" + std::to_string(offset) + ", +" + std::to_string(length) + ") out of range for " +
          std::to_string(size_) + " bytes");
  }
  return Bytes(owner_, data_ + offset, length);
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  return a.size_ == b.size_ && (a.data_ == b.data_ || std::equal(a.begin(), a.end(), b.begin()));
}

}  // namespace support
