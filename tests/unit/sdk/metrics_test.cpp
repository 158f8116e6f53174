/*
 * Tests sdk::metrics. ClientMetrics records each received frame in a counter family and in a size
 * histogram family, both labelled by database name and connection id in hex, and collect() returns
 * their snapshots sorted by label values. Lower-level tests check bucket placement in Histogram,
 * snapshot consistency under concurrent observe calls, and bucket validation. They also check the
 * naming rules applied when a counter or histogram family is created, and how family members are
 * shared and removed. The text written by encode_text is compared exactly and then passed through
 * promtool, and that test fails when the tool cannot be found.
 */
#include "sdk/metrics.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/panic.hpp"

namespace {

using namespace sdk::metrics;
using lib::ConnectionId;

// Fixed ids with their label text written out, so the label is checked against the wire form.
const ConnectionId ID_A = *ConnectionId::from_hex("0123456789abcdef0011223344556677");
// ID_A is parsed from this hex, so the label text must be exactly these 32 lowercase digits.
constexpr std::string_view ID_A_HEX = "0123456789abcdef0011223344556677";
const ConnectionId ID_B = ConnectionId::from_u128(0xff);
// from_u128(0xff) is labelled as that value zero-padded to 32 hex digits.
constexpr std::string_view ID_B_HEX = "000000000000000000000000000000ff";

// Linear search for the member with exactly these label values; returns null if there is none.
// Tests on the process-wide group use it to ignore members that other tests added.
const MetricSnapshot* find_member(const MetricFamilySnapshot& family, std::vector<std::string> values) {
  for (const MetricSnapshot& m : family.members)
    if (m.label_values == values) return &m;
  return nullptr;
}

// std::get throws std::bad_variant_access if the member holds a histogram instead of a counter
// value.
std::uint64_t counter_of(const MetricSnapshot& m) {
  return std::get<std::uint64_t>(m.value);
}

// Returns a reference into m, which is valid only as long as the snapshot it came from.
const HistogramSnapshot& histogram_of(const MetricSnapshot& m) {
  return std::get<HistogramSnapshot>(m.value);
}

// ---- Recording

TEST(ClientMetrics, FramesCountAndTheirSizesFallIntoBuckets) {
  // Two frames of 100 and 0 bytes on one label pair give one member in each family. The counter
  // reaches 2, and the histogram has count 2 and sum 100.
  ClientMetrics metrics;
  metrics.record_received("chat", ID_A, 100);
  metrics.record_received("chat", ID_A, 0);

  const auto families = metrics.collect();
  ASSERT_EQ(families.size(), 2u);
  ASSERT_EQ(families[0].members.size(), 1u);
  ASSERT_EQ(families[1].members.size(), 1u);
  const std::vector<std::string> labels{"chat", std::string(ID_A_HEX)};
  EXPECT_EQ(families[0].members[0].label_values, labels);
  EXPECT_EQ(families[1].members[0].label_values, labels);
  EXPECT_EQ(counter_of(families[0].members[0]), 2u);

  const HistogramSnapshot& h = histogram_of(families[1].members[0]);
  EXPECT_EQ(h.count, 2u);
  EXPECT_EQ(h.sum, 100.0);
  // The empty frame is in every finite bucket from 0.005 up (cumulative); the 100-byte one only in +Inf.
  std::vector<HistogramBucket> expected;
  // The default bounds are eleven values from 0.005 to 10. Each entry stores a cumulative count,
  // and no +Inf entry is stored: its total is h.count.
  for (double bound : {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0})
    expected.push_back({bound, 1});
  EXPECT_EQ(h.buckets, expected);
}

// Four frames over three label pairs are recorded in mixed order. Within alpha, ID_B's hex starts
// with zeros and sorts before ID_A's, which shows members are ordered by label strings, not by
// first use.
TEST(ClientMetrics, EachDatabaseAndConnectionPairIsItsOwnMember) {
  ClientMetrics metrics;
  metrics.record_received("beta", ID_A, 7);
  metrics.record_received("alpha", ID_A, 3);
  metrics.record_received("alpha", ID_A, 4);
  metrics.record_received("alpha", ID_B, 5);

  const auto families = metrics.collect();
  // Sorted by label values, whatever the order of first use.
  const std::vector<std::vector<std::string>> order{
      {"alpha", std::string(ID_B_HEX)}, {"alpha", std::string(ID_A_HEX)}, {"beta", std::string(ID_A_HEX)}};
  const std::vector<std::uint64_t> counts{1, 2, 1};
  // alpha/ID_A adds its two frames, 3 + 4 = 7, which equals beta's single 7-byte frame.
  const std::vector<double> sums{5, 7, 7};
  for (const auto& family : families) {
    ASSERT_EQ(family.members.size(), 3u) << family.desc.name;
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(family.members[i].label_values, order[i]);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(counter_of(families[0].members[i]), counts[i]);
    EXPECT_EQ(histogram_of(families[1].members[i]).count, counts[i]);
    EXPECT_EQ(histogram_of(families[1].members[i]).sum, sums[i]);
  }
}

// Families are listed counter first, histogram second. An unused group still returns both with no
// members, so encode_text still writes their HELP and TYPE lines, as the idle_total case in the
// exposition test shows.
TEST(ClientMetrics, DescribesBothFamiliesAndCollectsNothingBeforeAnyFrame) {
  const std::vector<MetricDesc> expected{
      {"quillmere_client_received_total",
       "The cumulative number of received websocket messages",
       MetricType::Counter,
       {"db", "connection_id"}},
      {"quillmere_client_received_msg_size",
       "The size of received websocket messages",
       MetricType::Histogram,
       {"db", "connection_id"}},
  };
  ClientMetrics fresh;
  EXPECT_EQ(fresh.desc(), expected);
  const auto families = fresh.collect();
  ASSERT_EQ(families.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(families[i].desc, expected[i]);
    EXPECT_TRUE(families[i].members.empty()) << expected[i].name;
  }
  // The process-wide group is the same shape.
  EXPECT_EQ(client_metrics().desc(), expected);
}

// The free record_received writes to the single group returned by client_metrics(), and the
// address check shows it is the same object on every call. Other tests may write to that group
// too, so this one uses its own database name and finds its members by label, not by position. The
// 42 + 8 bytes give a sum of 50.
TEST(ClientMetrics, FreeRecordingGoesToTheProcessWideGroup) {
  const std::string db = "free-recording-test-db";
  record_received(db, ID_B, 42);
  record_received(db, ID_B, 8);
  EXPECT_EQ(&client_metrics(), &client_metrics());
  const auto families = client_metrics().collect();
  const MetricSnapshot* counter = find_member(families[0], {db, std::string(ID_B_HEX)});
  const MetricSnapshot* histogram = find_member(families[1], {db, std::string(ID_B_HEX)});
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(counter_of(*counter), 2u);
  EXPECT_EQ(histogram_of(*histogram).sum, 50.0);
  // A separate group does not see the process-wide one's members.
  EXPECT_TRUE(ClientMetrics().collect()[0].members.empty());
}

// Four threads, two per database, each record 20000 frames of sizes 0 to 9 on ID_A while a
// collector thread takes snapshots in a loop. The writer jthreads in the inner block join at its
// closing brace, so every frame is recorded before stop is set.
TEST(ClientMetrics, ConcurrentRecordingLosesNothing) {
  ClientMetrics metrics;
  constexpr int THREADS = 4;
  constexpr int FRAMES = 20000;
  std::atomic<bool> stop{false};
  // Collecting while frames arrive must neither block them nor see a half-made member.
  std::jthread collector([&] {
    while (!stop.load()) {
      const auto families = metrics.collect();
      for (const auto& m : families[1].members) {
        const auto& h = histogram_of(m);
        EXPECT_EQ(h.buckets.back().cumulative_count, h.count);  // every frame here is <= 10 bytes
      }
    }
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&metrics, t] {
        const std::string db = t % 2 == 0 ? "even" : "odd";
        for (int i = 0; i < FRAMES; ++i)
          metrics.record_received(db, ID_A, static_cast<std::size_t>(i % 10));
      });
    }
  }
  // stop is set only after all writers have joined, so the collector keeps checking for the whole
  // run.
  stop = true;
  collector.join();

  // Sizes 0..9 repeat, so each thread adds FRAMES / 10 * 45 bytes.
  constexpr std::uint64_t PER_DB = std::uint64_t{FRAMES} * THREADS / 2;
  // With two threads per database, PER_DB = 20000 * 4 / 2 = 40000 frames. For bytes, 20000 / 10 *
  // 45 = 90000 per thread, which gives 180000 per database.
  constexpr double BYTES_PER_DB = double(FRAMES) / 10 * 45 * THREADS / 2;
  const auto families = metrics.collect();
  // Index 7 of the default bounds is 1.0, the bucket checked below.
  for (const char* db : {"even", "odd"}) {
    const MetricSnapshot* counter = find_member(families[0], {db, std::string(ID_A_HEX)});
    const MetricSnapshot* histogram = find_member(families[1], {db, std::string(ID_A_HEX)});
    ASSERT_NE(counter, nullptr) << db;
    ASSERT_NE(histogram, nullptr) << db;
    EXPECT_EQ(counter_of(*counter), PER_DB) << db;
    EXPECT_EQ(histogram_of(*histogram).count, PER_DB) << db;
    EXPECT_EQ(histogram_of(*histogram).sum, BYTES_PER_DB) << db;
    // Sizes 0 and 1 are at most 1 byte: a fifth of the frames.
    EXPECT_EQ(histogram_of(*histogram).buckets[7].cumulative_count, PER_DB / 5) << db;
  }
}

// ---- Building blocks

TEST(Histogram, ValuesGoToTheFirstBucketWhoseBoundIsNotBelowThem) {
  // Each case uses a fresh Histogram with bounds 1, 2 and 5, so a value is counted in every bucket
  // whose bound is at least that value. A bound equal to the value includes it, as 1 and 5 show.
  // Values above 5, infinity and NaN land in no finite bucket but still raise count to 1.
  struct Case {
    double value;
    std::vector<std::uint64_t> cumulative;  // for bounds 1, 2, 5
  };
  const std::vector<Case> cases{
      {-3, {1, 1, 1}},
      {0, {1, 1, 1}},
      {1, {1, 1, 1}},
      {1.5, {0, 1, 1}},
      {5, {0, 0, 1}},
      {5.0001, {0, 0, 0}},
      {std::numeric_limits<double>::infinity(), {0, 0, 0}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Histogram h({1, 2, 5});
    h.observe(c.value);
    const HistogramSnapshot s = h.snapshot();
    ASSERT_EQ(s.buckets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(s.buckets[i].cumulative_count, c.cumulative[i]) << c.value;
    EXPECT_EQ(s.count, 1u) << c.value;
  }
}

// Three threads each observe 1.0 thirty thousand times while the main thread takes snapshots. With
// bounds 0.5, 1 and 2, every observation falls only in buckets 1 and 2. A consistent snapshot
// therefore has sum equal to count and both of those buckets equal to count, and count never goes
// backwards. The loop takes at least one snapshot even if the workers finish first.
TEST(Histogram, SnapshotsKeepEverythingAndStayConsistentUnderLoad) {
  Histogram h({0.5, 1, 2});
  constexpr int THREADS = 3;
  constexpr int OBSERVATIONS = 30000;
  std::atomic<int> running{THREADS};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < OBSERVATIONS; ++i)
          h.observe(1.0);
        // Each worker decrements this when it finishes, and the snapshot loop ends once all three
        // are done.
        --running;
      });
    }
    // Each snapshot must describe one set of observations: sum, count and buckets agree.
    std::uint64_t last = 0;
    int snapshots = 0;
    while (running.load() > 0 || snapshots == 0) {
      const HistogramSnapshot s = h.snapshot();
      ++snapshots;
      ASSERT_EQ(s.sum, static_cast<double>(s.count));
      ASSERT_EQ(s.buckets[0].cumulative_count, 0u);
      ASSERT_EQ(s.buckets[1].cumulative_count, s.count);
      ASSERT_EQ(s.buckets[2].cumulative_count, s.count);
      ASSERT_GE(s.count, last);
      last = s.count;
    }
  }
  // Taking snapshots does not lose or double what was folded between shards.
  for (int i = 0; i < 2; ++i) {
    // After every thread has joined, two snapshots in a row must both show 90000 observations. A
    // first snapshot that moved or reset data would make the second one differ.
    const HistogramSnapshot s = h.snapshot();
    EXPECT_EQ(s.count, std::uint64_t{THREADS} * OBSERVATIONS);
    EXPECT_EQ(s.sum, double(THREADS) * OBSERVATIONS);
    EXPECT_EQ(s.buckets[1].cumulative_count, s.count);
  }
}

// validate_buckets drops a trailing infinity and returns the finite bounds. It returns
// InvalidBuckets when a bound is not strictly above the one before, which covers equal bounds, NaN
// and a repeated infinity; an empty list is valid. The Histogram constructor throws support::Panic
// on bad bounds instead.
TEST(Histogram, BucketsMustIncreaseAndATrailingInfinityIsImplicit) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(validate_buckets({1, 2, inf}), (std::vector<double>{1, 2}));
  EXPECT_EQ(validate_buckets({}), std::vector<double>{});
  for (const std::vector<double>& bad :
       {std::vector<double>{1, 1}, {2, 1}, {1, std::nan(""), 3}, {inf, inf}}) {
    const auto r = validate_buckets(bad);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(bad);
    EXPECT_EQ(r.error().kind, MetricsError::Kind::InvalidBuckets);
  }
  EXPECT_THROW(Histogram({3, 2}), support::Panic);
}

// As the cases show, a metric name may start with a letter or an underscore and may contain
// colons. A label name must not be empty, start with a digit or with two underscores, contain a
// colon, or repeat. "le" is refused only for histograms, as ReservedLabelName, because it labels
// their bucket bounds in the exposition.
TEST(MetricVec, NamesAreCheckedWhenAFamilyIsMade) {
  using Kind = MetricsError::Kind;
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::optional<Kind> counter_error;
    std::optional<Kind> histogram_error;
  };
  const std::vector<Case> cases{
      {"ok_name:sub_total", {"db", "_x", "Label9"}, {}, {}},
      {"_lead", {}, {}, {}},
      {"", {}, Kind::InvalidMetricName, Kind::InvalidMetricName},
      {"9starts_with_digit", {}, Kind::InvalidMetricName, Kind::InvalidMetricName},
      {"has-dash", {}, Kind::InvalidMetricName, Kind::InvalidMetricName},
      {"has space", {}, Kind::InvalidMetricName, Kind::InvalidMetricName},
      {"m", {"colon:label"}, Kind::InvalidLabelName, Kind::InvalidLabelName},
      {"m", {"1db"}, Kind::InvalidLabelName, Kind::InvalidLabelName},
      {"m", {""}, Kind::InvalidLabelName, Kind::InvalidLabelName},
      {"m", {"__reserved"}, Kind::InvalidLabelName, Kind::InvalidLabelName},
      {"m", {"db", "db"}, Kind::DuplicateLabelName, Kind::DuplicateLabelName},
      {"m", {"le"}, {}, Kind::ReservedLabelName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + ::testing::PrintToString(c.labels));
    const auto counter = IntCounterVec::create({c.name, "help"}, c.labels);
    const auto histogram = HistogramVec::create({.name = c.name, .help = "help"}, c.labels);
    if (c.counter_error) {
      ASSERT_FALSE(counter.has_value());
      EXPECT_EQ(counter.error().kind, *c.counter_error);
    } else {
      EXPECT_TRUE(counter.has_value()) << to_string(counter.error());
    }
    if (c.histogram_error) {
      ASSERT_FALSE(histogram.has_value());
      EXPECT_EQ(histogram.error().kind, *c.histogram_error);
    } else {
      EXPECT_TRUE(histogram.has_value()) << to_string(histogram.error());
    }
  }
  // create reports bad bucket bounds as InvalidBuckets instead of throwing.
  const auto bad_buckets = HistogramVec::create({.name = "m", .help = "h", .buckets = {2, 1}}, {});
  ASSERT_FALSE(bad_buckets.has_value());
  EXPECT_EQ(bad_buckets.error().kind, Kind::InvalidBuckets);
  // A MetricsError formats as its kind's text followed by the offending name in quotes.
  EXPECT_EQ(fmt::format("{}", MetricsError{Kind::InvalidLabelName, "1db"}), "invalid label name \"1db\"");
}

// with_label_values returns the same shared member for equal label values, whatever string types
// are passed, and copies of the family handle see the same members. remove_label_values returns
// true only when the member existed. Asking for the removed labels again creates a fresh member at
// 0. A wrong number of label values throws support::Panic.
TEST(MetricVec, MembersAreSharedUntilRemoved) {
  const auto vec = IntCounterVec::create({"requests_total", "h"}, {"a", "b"}).value();
  const auto first = vec.with_label_values("x", "y");
  first->inc_by(5);
  EXPECT_EQ(vec.with_label_values(std::string("x"), std::string_view("y")), first);
  // Copies of the family handle see the same members.
  const IntCounterVec copy = vec;
  EXPECT_EQ(copy.with_label_values("x", "y")->get(), 5u);
  // Label values are compared whole, not as their concatenation.
  EXPECT_NE(vec.with_label_values("xy", ""), first);

  EXPECT_TRUE(vec.remove_label_values("x", "y"));
  EXPECT_FALSE(vec.remove_label_values("x", "y"));
  first->inc();  // a handle given out earlier stays usable
  const auto collected = vec.collect();
  ASSERT_EQ(collected.members.size(), 1u);
  EXPECT_EQ(collected.members[0].label_values, (std::vector<std::string>{"xy", ""}));
  EXPECT_EQ(vec.with_label_values("x", "y")->get(), 0u);

  EXPECT_THROW(vec.with_label_values("only one"), support::Panic);
  EXPECT_THROW(vec.remove_label_values("a", "b", "c"), support::Panic);
}

// The typed families take a database name and a ConnectionId and label the member with the id's
// hex form. Removal takes the same two arguments and returns false for a pair that was never used,
// and a bad name still comes back as an error from with_opts.
TEST(MetricVec, TypedFamiliesLabelByDatabaseAndConnectionHex) {
  const auto counters = WebsocketReceivedIntCounterVec::with_opts({"c_total", "h"}).value();
  const auto histograms = WebsocketReceivedMsgSizeHistogramVec::with_opts({.name = "h", .help = "h"}).value();
  counters.with_label_values("db1", ID_A)->inc();
  histograms.with_label_values("db1", ID_A)->observe(3);
  const std::vector<std::string> labels{"db1", std::string(ID_A_HEX)};
  EXPECT_EQ(counters.collect().members.at(0).label_values, labels);
  EXPECT_EQ(histograms.collect().members.at(0).label_values, labels);
  EXPECT_EQ(counters.desc().label_names, (std::vector<std::string>{"db", "connection_id"}));

  EXPECT_FALSE(counters.remove_label_values("db1", ID_B));
  EXPECT_TRUE(counters.remove_label_values("db1", ID_A));
  EXPECT_TRUE(histograms.remove_label_values("db1", ID_A));
  EXPECT_TRUE(counters.collect().members.empty());
  EXPECT_TRUE(histograms.collect().members.empty());

  EXPECT_EQ(WebsocketReceivedIntCounterVec::with_opts({"bad-name", "h"}).error().kind,
            MetricsError::Kind::InvalidMetricName);
}

// ---- Text exposition

TEST(EncodeText, WritesTheExpositionFormat) {
  // The snapshots are built by hand, so encoding is tested apart from collection. They cover help
  // text with a backslash and a line feed, and label values with quotes, backslashes and line
  // feeds. They also cover the largest uint64 counter, a histogram with three bounds, a family
  // with no members and a histogram without labels.
  const std::vector<MetricFamilySnapshot> families{
      {{"frames_total", "Frames seen, per \\ db\nand link", MetricType::Counter, {"db", "link"}},
       {{{"a\"b", "x\\y\nz"}, std::uint64_t{3}}, {{"b", ""}, std::uint64_t{18446744073709551615u}}}},
      {{"frame_bytes", "Frame \"sizes\"", MetricType::Histogram, {"db"}},
       {{{"a"}, HistogramSnapshot{{{0.005, 1}, {1, 1}, {10, 2}}, 3, 100.5}}}},
      {{"idle_total", "Nothing yet", MetricType::Counter, {"db"}}, {}},
      {{"plain", "No labels", MetricType::Histogram, {}}, {{{}, HistogramSnapshot{{{2.5, 0}}, 1, 1e21}}}},
  };
  // Escaping depends on where the text goes: HELP text escapes backslash and line feed but leaves
  // quotes, while label values escape all three. Each histogram member writes its finite buckets,
  // then an le="+Inf" bucket equal to count, then _sum and _count. A family with no members still
  // gets its HELP and TYPE lines, and a sum of 1e21 is written in exponent form.
  EXPECT_EQ(encode_text(families),
            "# HELP frames_total Frames seen, per \\\\ db\\nand link\n"
            "# TYPE frames_total counter\n"
            "frames_total{db=\"a\\\"b\",link=\"x\\\\y\\nz\"} 3\n"
            "frames_total{db=\"b\",link=\"\"} 18446744073709551615\n"
            "# HELP frame_bytes Frame \"sizes\"\n"
            "# TYPE frame_bytes histogram\n"
            "frame_bytes_bucket{db=\"a\",le=\"0.005\"} 1\n"
            "frame_bytes_bucket{db=\"a\",le=\"1\"} 1\n"
            "frame_bytes_bucket{db=\"a\",le=\"10\"} 2\n"
            "frame_bytes_bucket{db=\"a\",le=\"+Inf\"} 3\n"
            "frame_bytes_sum{db=\"a\"} 100.5\n"
            "frame_bytes_count{db=\"a\"} 3\n"
            "# HELP idle_total Nothing yet\n"
            "# TYPE idle_total counter\n"
            "# HELP plain No labels\n"
            "# TYPE plain histogram\n"
            "plain_bucket{le=\"2.5\"} 0\n"
            "plain_bucket{le=\"+Inf\"} 1\n"
            "plain_sum 1e+21\n"
            "plain_count 1\n");
}

// encode_text throws support::Panic when a member's value kind does not match the family type, or
// when the number of label values differs from the number of label names.
TEST(EncodeText, RefusesMembersOfTheWrongKind) {
  const std::vector<MetricFamilySnapshot> counter_with_histogram{
      {{"c_total", "h", MetricType::Counter, {}}, {{{}, HistogramSnapshot{}}}}};
  const std::vector<MetricFamilySnapshot> wrong_label_count{
      {{"c_total", "h", MetricType::Counter, {"a"}}, {{{"x", "y"}, std::uint64_t{1}}}}};
  EXPECT_THROW(encode_text(counter_with_histogram), support::Panic);
  EXPECT_THROW(encode_text(wrong_label_count), support::Panic);
}

// Searches each PATH entry in order for an executable promtool, treating an empty entry as the
// current directory, and falls back to one fixed install location.
std::optional<std::string> find_promtool() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "promtool";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  if (::access("/opt/quillmere-tools/bin/promtool", X_OK) == 0) return "/opt/quillmere-tools/bin/promtool";
  return std::nullopt;
}

struct CommandResult {
  int status;
  std::string output;
};

// Runs the command through the shell with stderr merged into stdout, reads all output until EOF,
// and returns the exit code. status stays -1 when popen fails or when the process did not exit
// normally, for example when a signal killed it.
CommandResult run(const std::string& command) {
  CommandResult result{-1, {}};
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// Encodes an empty and a populated group and writes each text to a temp file. It then runs
// promtool check metrics on that file. The file is removed before the result is checked, so a
// failure leaves nothing behind, and on failure both promtool's output and the exposition are
// printed.
TEST(EncodeText, PromtoolAcceptsTheClientExposition) {
  const auto promtool = find_promtool();
  ASSERT_TRUE(promtool.has_value())
      << "promtool is neither on PATH nor at /opt/quillmere-tools/bin/promtool; run scripts/install-deps";

  ClientMetrics empty;
  ClientMetrics populated;
  populated.record_received("chat", ID_A, 100);
  populated.record_received("chat", ID_A, 0);
  populated.record_received("chat", ID_B, 5);
  // 1 << 20 is 1048576 bytes, far above the largest finite bound of 10. Only the +Inf bucket, the
  // count and the sum include it.
  populated.record_received("quote\" back\\slash\nnewline", ID_B, 1 << 20);

  const auto dir = std::filesystem::temp_directory_path();
  for (const auto& [name, metrics] : {std::pair{"empty", &empty}, std::pair{"populated", &populated}}) {
    const std::string text = encode_text(metrics->collect());
    // The process id in the file name keeps concurrent test runs from writing to the same file.
    const auto file = dir / ("quillmere-metrics-" + std::to_string(::getpid()) + "-" + name + ".prom");
    std::ofstream(file) << text;
    const CommandResult r = run(*promtool + " check metrics < " + file.string());
    std::filesystem::remove(file);
    EXPECT_EQ(r.status, 0) << name << ": " << r.output << "\n--- exposition:\n" << text;
  }
}

}  // namespace
