#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lib {

// Incremental BLAKE3 hasher, default hash mode, 32-byte output. Portable (no SIMD).
class Blake3 {
 public:
  Blake3() noexcept;

  void update(std::span<const std::uint8_t> input) noexcept;

  // Pure: the hasher can keep absorbing input afterwards.
  std::array<std::uint8_t, 32> finalize() const noexcept;

 private:
  using Cv = std::array<std::uint32_t, 8>;

  // 2^64 bytes of input is at most 2^54 chunks, so the stack never grows deeper.
  static constexpr std::size_t kMaxDepth = 54;

  void push_chunk_cv(Cv cv, std::uint64_t total_chunks) noexcept;
  void compress_buffered_block() noexcept;

  // Current chunk.
  Cv chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, 64> block_{};
  std::size_t block_len_ = 0;
  std::size_t blocks_compressed_ = 0;

  // Chaining values of completed subtrees, one per set bit of the finished-chunk count.
  std::array<Cv, kMaxDepth> cv_stack_{};
  std::size_t cv_stack_len_ = 0;
};

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> input) noexcept;

}  // namespace lib
