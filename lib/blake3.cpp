#include "lib/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lib {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Message word order for each round, so the block is never physically permuted.
constexpr auto kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i)
    s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i)
      s[r][i] = s[r - 1][kPermutation[i]];
  }
  return s;
}();

using Words = std::array<std::uint32_t, 16>;
using Cv = std::array<std::uint32_t, 8>;

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline Words load_block(const std::uint8_t* block) noexcept {
  Words m;
  for (std::size_t i = 0; i < 16; ++i)
    m[i] = load_le32(block + 4 * i);
  return m;
}

inline void g(Words& v, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t x,
              std::uint32_t y) noexcept {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// Returns the first half of the output state, which is all a 32-byte digest or a CV needs.
Cv compress(const Cv& cv, const Words& m, std::uint64_t counter, std::uint32_t block_len,
            std::uint32_t flags) noexcept {
  Words v = {cv[0],
             cv[1],
             cv[2],
             cv[3],
             cv[4],
             cv[5],
             cv[6],
             cv[7],
             kIv[0],
             kIv[1],
             kIv[2],
             kIv[3],
             static_cast<std::uint32_t>(counter),
             static_cast<std::uint32_t>(counter >> 32),
             block_len,
             flags};
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  Cv out;
  for (std::size_t i = 0; i < 8; ++i)
    out[i] = v[i] ^ v[i + 8];
  return out;
}

// A node whose compression is deferred until we know whether it is the root.
struct Node {
  Cv cv;
  Words block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Cv chaining_value() const noexcept { return compress(cv, block, counter, block_len, flags); }
  // The root is compressed with output block counter 0, not the chunk counter.
  Cv root_value() const noexcept { return compress(cv, block, 0, block_len, flags | kRoot); }
};

Node parent_node(const Cv& left, const Cv& right) noexcept {
  Node n{kIv, {}, 0, kBlockLen, kParent};
  std::copy(left.begin(), left.end(), n.block.begin());
  std::copy(right.begin(), right.end(), n.block.begin() + 8);
  return n;
}

}  // namespace

Blake3::Blake3() noexcept : chunk_cv_(kIv) {}

void Blake3::compress_buffered_block() noexcept {
  const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0;
  chunk_cv_ = compress(chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, flags);
  ++blocks_compressed_;
  block_len_ = 0;
}

void Blake3::push_chunk_cv(Cv cv, std::uint64_t total_chunks) noexcept {
  // Each trailing zero bit of the chunk count is a completed subtree to merge with.
  while ((total_chunks & 1) == 0) {
    cv = parent_node(cv_stack_[--cv_stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3::update(std::span<const std::uint8_t> input) noexcept {
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  while (n > 0) {
    // A full chunk is only closed once more input arrives, since the last chunk may be the root.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      const Node last{chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, kChunkEnd};
      ++chunk_counter_;
      push_chunk_cv(last.chaining_value(), chunk_counter_);
      chunk_cv_ = kIv;
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    // Likewise a full block is only compressed once more input arrives.
    if (block_len_ == kBlockLen) compress_buffered_block();

    // Fast path: compress whole blocks straight from the input when nothing is buffered and
    // more input follows them within this chunk.
    while (block_len_ == 0 && n > kBlockLen && blocks_compressed_ < kChunkLen / kBlockLen - 1) {
      const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0;
      chunk_cv_ = compress(chunk_cv_, load_block(p), chunk_counter_, kBlockLen, flags);
      ++blocks_compressed_;
      p += kBlockLen;
      n -= kBlockLen;
    }

    const std::size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ += take;
    p += take;
    n -= take;
  }
}

std::array<std::uint8_t, 32> Blake3::finalize() const noexcept {
  // Bytes past block_len_ may hold stale data from an earlier block; the final block is zero-padded.
  std::array<std::uint8_t, 64> padded{};
  std::memcpy(padded.data(), block_.data(), block_len_);
  const Words last = load_block(padded.data());
  const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
  Node node{chunk_cv_, last, chunk_counter_, static_cast<std::uint32_t>(block_len_), start | kChunkEnd};
  for (std::size_t i = cv_stack_len_; i > 0; --i)
    node = parent_node(cv_stack_[i - 1], node.chaining_value());

  const Cv root = node.root_value();
  std::array<std::uint8_t, 32> out;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b)
      out[4 * i + b] = static_cast<std::uint8_t>(root[i] >> (8 * b));
  }
  return out;
}

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> input) noexcept {
  Blake3 h;
  h.update(input);
  return h.finalize();
}

}  // namespace lib
