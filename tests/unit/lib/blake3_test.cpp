#include "lib/blake3.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

std::string to_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : digest) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xf];
  }
  return s;
}

// splitmix64: deterministic on every platform, unlike std distributions.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint64_t seed) {
  std::vector<std::uint8_t> out(len);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(next_random(seed));
  return out;
}

bool b3sum_available() {
  return std::system("command -v b3sum >/dev/null 2>&1") == 0;
}

// Digest from the external tool, used as an independent oracle.
std::optional<std::string> b3sum_hex(const std::vector<std::uint8_t>& data) {
  char path[] = "/tmp/blake3_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  std::FILE* f = fdopen(fd, "wb");
  const bool written =
      f != nullptr && (data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size());
  if (f != nullptr) std::fclose(f);
  std::optional<std::string> result;
  if (written) {
    const std::string cmd = std::string("b3sum --no-names ") + path;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
      char line[128] = {};
      if (std::fgets(line, sizeof line, p) != nullptr) result = std::string(line, 64);
      if (pclose(p) != 0) result.reset();
    }
  }
  unlink(path);
  return result;
}

// Published digest of the empty input; needs no external tool.
TEST(Blake3, EmptyInputMatchesKnownDigest) {
  EXPECT_EQ(to_hex(lib::blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(lib::Blake3().finalize()), to_hex(lib::blake3({})));
}

TEST(Blake3, MatchesB3sumOnManyLengths) {
  if (!b3sum_available()) GTEST_SKIP() << "b3sum not on PATH";

  // Block (64) and chunk (1024) edges, several tree shapes, and a deep tree.
  std::vector<std::size_t> lengths = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3072, 8 * 1024 + 1, 1 << 20};
  std::uint64_t seed = 0xB1A4E3;
  for (int i = 0; i < 6; ++i)
    lengths.push_back(next_random(seed) % 300000);

  for (std::size_t len : lengths) {
    SCOPED_TRACE("length " + std::to_string(len));
    const auto data = random_bytes(len, len);
    const auto expected = b3sum_hex(data);
    ASSERT_TRUE(expected.has_value()) << "running b3sum failed";
    EXPECT_EQ(to_hex(lib::blake3(data)), *expected);
  }
}

TEST(Blake3, SplitUpdatesMatchOneShot) {
  // Nine chunks plus a partial one: merges at several tree levels and a ragged tail.
  const auto data = random_bytes(9 * 1024 + 100, 42);
  const std::string expected = to_hex(lib::blake3(data));

  // Piece sizes, repeated cyclically until the input is used up.
  const std::vector<std::vector<std::size_t>> patterns = {
      {1}, {63}, {64}, {65}, {1023}, {1024}, {1025}, {0, 7, 0, 200}, {3, 64, 1000, 5000}, {4096, 1}};
  for (const auto& pattern : patterns) {
    std::string label = "pattern";
    for (std::size_t n : pattern)
      label += " " + std::to_string(n);
    SCOPED_TRACE(label);

    lib::Blake3 h;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < data.size(); ++i) {
      const std::size_t n = std::min(pattern[i % pattern.size()], data.size() - pos);
      h.update(std::span(data).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(to_hex(h.finalize()), expected);
  }
}

TEST(Blake3, FinalizeMidStreamLeavesStateUsable) {
  const auto data = random_bytes(5000, 7);
  const std::string whole = to_hex(lib::blake3(data));

  // Cuts at exact block/chunk ends, where a full chunk is still pending in the hasher.
  for (std::size_t cut : {0, 64, 1000, 1024, 2048, 3000, 4096}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    const std::span<const std::uint8_t> all(data);
    lib::Blake3 h;
    h.update(all.first(cut));
    EXPECT_EQ(to_hex(h.finalize()), to_hex(lib::blake3(all.first(cut))));
    h.update(all.subspan(cut));
    EXPECT_EQ(to_hex(h.finalize()), whole);
  }
}

}  // namespace
