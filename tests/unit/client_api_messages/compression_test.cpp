/*
 * Tests how query updates are compressed and opened again. into_query_update leaves updates of up
 * to 1024 encoded bytes uncompressed and uses the requested codec above that. maybe_decompress
 * gives back the original update, while bad or oversized payloads come back as error values. The
 * codecs must also read and write streams the brotli and gzip command-line tools accept. Helpers
 * build updates of an exact encoded length and repetitive text that compresses well.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../hex_bytes.hpp"
#include "client_api_messages/query_update.hpp"

namespace {

namespace cam = client_api_messages;

// A query update whose encoding is exactly `encoded_len` bytes (at least 16): no deletes, one fixed-size row.
cam::QueryUpdate update_of_len(std::size_t encoded_len) {
  // The 16 bytes left over surround the single row, so a request of 1024 gives a 1008-byte row.
  // encoded_len below 16 would wrap, and a row over 65535 bytes would be cut by the cast.
  const std::size_t row = encoded_len - 16;
  auto inserts = cam::BtavnRowListBuilder::fixed_size(static_cast<std::uint16_t>(row));
  std::vector<std::uint8_t> bytes(row);
  for (std::size_t i = 0; i < row; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  inserts.push_encoded(bytes);
  cam::QueryUpdate update{cam::BtavnRowList(), std::move(inserts).finish()};
  // Checks that the length arithmetic really produces the requested size.
  EXPECT_EQ(tavr::btavn::to_len(update).value(), encoded_len);
  return update;
}

std::vector<std::uint8_t> text_bytes(std::size_t n) {
  // The fixed seed makes the text identical on every run.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out)
    b = static_cast<std::uint8_t>("the quick brown fox "[rng() % 20]);
  return out;
}

TEST(Compression, ThresholdIsInclusiveAt1024Bytes) {
  for (auto compression : {cam::Compression::Brotli, cam::Compression::Gzip}) {
    // 1024 bytes stays uncompressed while 1025 gets the requested codec, so the limit is
    // inclusive. Compression::None stays uncompressed even at 5000 bytes.
    EXPECT_EQ(cam::into_query_update(update_of_len(1024), compression).index(),
              cam::CompressableQueryUpdate::UNCOMPRESSED);
    const auto big = cam::into_query_update(update_of_len(1025), compression);
    EXPECT_EQ(big.index(), compression == cam::Compression::Brotli ? cam::CompressableQueryUpdate::BROTLI
                                                                   : cam::CompressableQueryUpdate::GZIP);
  }
  EXPECT_EQ(cam::into_query_update(update_of_len(5000), cam::Compression::None).index(),
            cam::CompressableQueryUpdate::UNCOMPRESSED);
}

TEST(Compression, CompressedUpdatesOpenToWhatTheyWereMadeFrom) {
  for (auto compression : {cam::Compression::None, cam::Compression::Brotli, cam::Compression::Gzip}) {
    const auto original = update_of_len(4000);
    auto packed = cam::into_query_update(original, compression);
    // Through the wire form too: decoding leaves compressed payloads closed.
    auto decoded =
        tavr::btavn::from_bytes<cam::CompressableQueryUpdate>(tavr::btavn::to_vec(packed).value()).value();
    EXPECT_EQ(decoded.index(), packed.index());
    auto opened = std::move(decoded).maybe_decompress();
    ASSERT_TRUE(opened.has_value()) << fmt::to_string(opened.error());
    // The None case must also equal the original, through the uncompressed variant.
    EXPECT_EQ(*opened, original);
  }
  EXPECT_EQ(cam::compression_name(cam::Compression::Gzip), "Gzip");
}

TEST(Compression, BadPayloadsEndInErrorValues) {
  std::vector<std::uint8_t> not_an_update;
  // This payload opens as valid gzip but holds one byte that is no update, so the error comes from
  // decoding the row list rather than from gzip.
  cam::gzip_compress(hex_bytes("07"), not_an_update);
  std::vector<std::uint8_t> truncated;
  cam::brotli_compress(text_bytes(5000), truncated);
  // Halving the stream keeps a valid start that simply stops before its end.
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* what;
    std::size_t variant;
    std::vector<std::uint8_t> payload;
    std::string error_start;
  };
  const Case cases[] = {
      {"garbage brotli", cam::CompressableQueryUpdate::BROTLI, hex_bytes("ff ff ff ff 00 01"),
       "invalid Brotli stream"},
      {"truncated brotli", cam::CompressableQueryUpdate::BROTLI, truncated, "Brotli stream ends early"},
      {"garbage gzip", cam::CompressableQueryUpdate::GZIP,
       hex_bytes("1f 8b 08 00 00 00 00 00 00 03 ff ff ff ff"), "invalid gzip stream"},
      {"not gzip at all", cam::CompressableQueryUpdate::GZIP, hex_bytes("00 01 02 03"),
       "invalid gzip stream"},
      {"empty gzip", cam::CompressableQueryUpdate::GZIP, {}, "gzip stream ends early"},
      {"gzip of a byte that is no update", cam::CompressableQueryUpdate::GZIP, not_an_update,
       "unknown tag 0x7 for sum type RowSizeHint"},
  };
  for (const auto& c : cases) {
    // Variant index 1 holds Brotli bytes and index 2 gzip bytes, chosen by c.variant.
    cam::CompressableQueryUpdate update =
        c.variant == cam::CompressableQueryUpdate::BROTLI
            ? cam::CompressableQueryUpdate(std::in_place_index<1>, support::Bytes(c.payload))
            : cam::CompressableQueryUpdate(std::in_place_index<2>, support::Bytes(c.payload));
    auto opened = std::move(update).maybe_decompress();
    ASSERT_FALSE(opened.has_value()) << c.what;
    // Only the start of the error text is compared, so any detail after it is free to vary.
    EXPECT_TRUE(fmt::to_string(opened.error()).starts_with(c.error_start))
        << c.what << ": " << fmt::to_string(opened.error());
  }
}

TEST(Compression, SmallPayloadCannotExhaustMemory) {
  // 65 MiB of zeros compresses to a few hundred KiB; opening it must stop at the 64 MiB limit.
  const std::vector<std::uint8_t> zeros(cam::MAX_DECOMPRESSED_SIZE + (1 << 20), 0);
  std::vector<std::uint8_t> brotli, gzip;
  cam::brotli_compress(zeros, brotli);
  cam::gzip_compress(zeros, gzip);
  // Checks that the gzip input is under 1 MiB while its output would pass the cap.
  ASSERT_LT(gzip.size(), 1u << 20);
  auto b = cam::brotli_decompress(brotli);
  auto g = cam::gzip_decompress(gzip);
  ASSERT_FALSE(b.has_value());
  ASSERT_FALSE(g.has_value());
  // Both codecs report the same cap, 67108864 bytes, which is 64 × 2^20.
  EXPECT_EQ(b.error().message, "Brotli payload decompresses to more than 67108864 bytes");
  EXPECT_EQ(g.error().message, "gzip payload decompresses to more than 67108864 bytes");
  // Exactly at the limit is fine.
  const std::vector<std::uint8_t> small(1000, 1);
  std::vector<std::uint8_t> packed;
  cam::gzip_compress(small, packed);
  EXPECT_TRUE(cam::gzip_decompress(packed, 1000).has_value());
  // The second argument sets the cap: 1000 bytes opens under a cap of 1000 but fails under 999.
  EXPECT_FALSE(cam::gzip_decompress(packed, 999).has_value());
}

// The command-line tools are independent codecs: each side must read what the other wrote.
class CommandLineCodecs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when either tool is missing.
    if (std::system("command -v brotli >/dev/null 2>&1 && command -v gzip >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "brotli or gzip tool not installed";
    }
    // mkdtemp replaces the X's in place with a unique name and creates that directory.
    char dir[] = "/tmp/compression_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // dir_ stays empty when SetUp skipped before creating the directory, so nothing is removed in
    // that case.
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  static void write(const std::string& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  static std::vector<std::uint8_t> read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as raw bytes.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static int run(const std::string& command) { return std::system(command.c_str()); }
  std::string dir_;
};

TEST_F(CommandLineCodecs, StreamsCrossBothWays) {
  const auto data = text_bytes(300'000);
  write(path("data"), data);
  // The tools compress first and our code decompresses; the second half reverses the roles.
  ASSERT_EQ(run("brotli -q 5 -c " + path("data") + " > " + path("tool.br")), 0);
  ASSERT_EQ(run("gzip -6 -c " + path("data") + " > " + path("tool.gz")), 0);
  EXPECT_EQ(cam::brotli_decompress(read(path("tool.br"))).value(), data);
  EXPECT_EQ(cam::gzip_decompress(read(path("tool.gz"))).value(), data);

  std::vector<std::uint8_t> ours_br, ours_gz;
  cam::brotli_compress(data, ours_br);
  cam::gzip_compress(data, ours_gz);
  write(path("ours.br"), ours_br);
  write(path("ours.gz"), ours_gz);
  ASSERT_EQ(run("brotli -d -c " + path("ours.br") + " > " + path("back_br")), 0);
  ASSERT_EQ(run("gzip -d -c " + path("ours.gz") + " > " + path("back_gz")), 0);
  EXPECT_EQ(read(path("back_br")), data);
  EXPECT_EQ(read(path("back_gz")), data);
}

}  // namespace
