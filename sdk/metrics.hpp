#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "lib/connection_id.hpp"
#include "support/display.hpp"

namespace sdk::metrics {

// The upper bounds every histogram gets unless told otherwise; +Inf is always added on top.
inline constexpr std::array<double, 11> DEFAULT_BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1.0,  2.5,   5.0,  10.0};

// What a scrape of `encode_text` output should be served as.
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsError {
  enum class Kind {
    InvalidMetricName,   // not [a-zA-Z_:][a-zA-Z0-9_:]*
    InvalidLabelName,    // not [a-zA-Z_][a-zA-Z0-9_]*, or starting with "__"
    ReservedLabelName,   // "le" on a histogram, which its buckets use
    DuplicateLabelName,  // the same label name twice in one family
    InvalidBuckets,      // upper bounds not strictly increasing, or NaN
  };
  Kind kind;
  std::string subject;  // the offending name, or the bounds as text
  friend bool operator==(const MetricsError&, const MetricsError&) = default;
};
std::string to_string(const MetricsError& e);
std::string debug(const MetricsError& e);

bool is_valid_metric_name(std::string_view name) noexcept;
bool is_valid_label_name(std::string_view name) noexcept;

enum class MetricType { Counter, Histogram };

struct MetricDesc {
  std::string name;
  std::string help;
  MetricType type;
  std::vector<std::string> label_names;
  friend bool operator==(const MetricDesc&, const MetricDesc&) = default;
};

struct HistogramBucket {
  double upper_bound;
  std::uint64_t cumulative_count;  // observations <= upper_bound
  friend bool operator==(const HistogramBucket&, const HistogramBucket&) = default;
};

// The finite buckets only: the +Inf bucket always holds `count`.
struct HistogramSnapshot {
  std::vector<HistogramBucket> buckets;
  std::uint64_t count = 0;
  double sum = 0;
  friend bool operator==(const HistogramSnapshot&, const HistogramSnapshot&) = default;
};

struct MetricSnapshot {
  std::vector<std::string> label_values;  // in the order of the family's label names
  std::variant<std::uint64_t, HistogramSnapshot> value;
  friend bool operator==(const MetricSnapshot&, const MetricSnapshot&) = default;
};

struct MetricFamilySnapshot {
  MetricDesc desc;
  std::vector<MetricSnapshot> members;  // sorted by label values
  friend bool operator==(const MetricFamilySnapshot&, const MetricFamilySnapshot&) = default;
};

// Text exposition format 0.0.4, families and members in the order given. A member whose value kind does not
// match its family's type panics.
std::string encode_text(std::span<const MetricFamilySnapshot> families);

class IntCounter {
 public:
  void inc() noexcept { inc_by(1); }
  void inc_by(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Checks upper bounds for a histogram and drops a trailing +Inf, which is implicit.
std::expected<std::vector<double>, MetricsError> validate_buckets(std::vector<double> upper_bounds);

// Observations are lock-free. A snapshot sees count, sum and buckets of the same set of observations:
// observers write to a hot shard while a snapshot waits for the other one to settle, then merges it.
class Histogram {
 public:
  // `upper_bounds` must pass validate_buckets; anything else panics.
  explicit Histogram(std::vector<double> upper_bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // NaN counts in the +Inf bucket.
  void observe(double value) noexcept;
  HistogramSnapshot snapshot() const;
  std::span<const double> upper_bounds() const noexcept { return upper_bounds_; }

 private:
  struct Shard {
    explicit Shard(std::size_t buckets);
    std::vector<std::atomic<std::uint64_t>> counts;  // per bucket, not cumulative; last is +Inf
    std::atomic<double> sum{0};
    std::atomic<std::uint64_t> count{0};  // observations finished in this shard
  };

  static constexpr std::uint64_t HOT_BIT = std::uint64_t{1} << 63;

  std::vector<double> upper_bounds_;
  // Top bit: index of the hot shard. The rest: observations started.
  mutable std::atomic<std::uint64_t> count_and_hot_{0};
  mutable Shard shards_[2];
  mutable std::mutex snapshot_mutex_;
};

struct Opts {
  std::string name;
  std::string help;
};

struct HistogramOpts {
  std::string name;
  std::string help;
  std::vector<double> buckets{DEFAULT_BUCKETS.begin(), DEFAULT_BUCKETS.end()};
};

namespace detail {
template <class M>
class Family;

template <class... Values>
concept LabelValues = (std::convertible_to<const Values&, std::string_view> && ...);
}  // namespace detail

namespace detail {
// What every labelled family offers: its members by label values and its description. Copies share the
// family. Defined for IntCounter and Histogram only.
template <class M>
class LabelledFamily {
 public:
  // The member for these values, created on first use. A wrong number of values panics.
  std::shared_ptr<M> with_label_values(std::span<const std::string_view> values) const;
  template <class... Values>
  requires LabelValues<Values...> std::shared_ptr<M> with_label_values(const Values&... values)
  const {
    const std::array<std::string_view, sizeof...(Values)> view{std::string_view(values)...};
    return with_label_values(std::span<const std::string_view>(view));
  }

  // Whether there was such a member. Handles already given out keep working but are no longer collected.
  bool remove_label_values(std::span<const std::string_view> values) const;
  template <class... Values>
  requires LabelValues<Values...>
  bool remove_label_values(const Values&... values) const {
    const std::array<std::string_view, sizeof...(Values)> view{std::string_view(values)...};
    return remove_label_values(std::span<const std::string_view>(view));
  }

  const MetricDesc& desc() const noexcept;

 protected:
  explicit LabelledFamily(std::shared_ptr<Family<M>> family) : family_(std::move(family)) {}
  std::shared_ptr<Family<M>> family_;
};
extern template class LabelledFamily<IntCounter>;
extern template class LabelledFamily<Histogram>;
}  // namespace detail

// A family of counters, one per distinct tuple of label values.
class IntCounterVec : public detail::LabelledFamily<IntCounter> {
 public:
  static std::expected<IntCounterVec, MetricsError> create(Opts opts, std::vector<std::string> label_names);
  MetricFamilySnapshot collect() const;

 private:
  explicit IntCounterVec(std::shared_ptr<detail::Family<IntCounter>> family)
      : LabelledFamily(std::move(family)) {}
};

// A family of histograms with the same buckets, one per distinct tuple of label values.
class HistogramVec : public detail::LabelledFamily<Histogram> {
 public:
  static std::expected<HistogramVec, MetricsError> create(HistogramOpts opts,
                                                          std::vector<std::string> label_names);
  MetricFamilySnapshot collect() const;

 private:
  explicit HistogramVec(std::shared_ptr<detail::Family<Histogram>> family)
      : LabelledFamily(std::move(family)) {}
};

// Counters labelled "db" (database name) and "connection_id" (its 32 hex digits).
class WebsocketReceivedIntCounterVec {
 public:
  static std::expected<WebsocketReceivedIntCounterVec, MetricsError> with_opts(Opts opts);

  std::shared_ptr<IntCounter> with_label_values(std::string_view db, const lib::ConnectionId& id) const;
  bool remove_label_values(std::string_view db, const lib::ConnectionId& id) const;

  const MetricDesc& desc() const noexcept { return inner_.desc(); }
  MetricFamilySnapshot collect() const { return inner_.collect(); }

 private:
  explicit WebsocketReceivedIntCounterVec(IntCounterVec inner) : inner_(std::move(inner)) {}
  IntCounterVec inner_;
};

// Histograms labelled "db" (database name) and "connection_id" (its 32 hex digits).
class WebsocketReceivedMsgSizeHistogramVec {
 public:
  static std::expected<WebsocketReceivedMsgSizeHistogramVec, MetricsError> with_opts(HistogramOpts opts);

  std::shared_ptr<Histogram> with_label_values(std::string_view db, const lib::ConnectionId& id) const;
  bool remove_label_values(std::string_view db, const lib::ConnectionId& id) const;

  const MetricDesc& desc() const noexcept { return inner_.desc(); }
  MetricFamilySnapshot collect() const { return inner_.collect(); }

 private:
  explicit WebsocketReceivedMsgSizeHistogramVec(HistogramVec inner) : inner_(std::move(inner)) {}
  HistogramVec inner_;
};

// The client's metrics. The process has one (`client_metrics()`); tests may make their own.
class ClientMetrics {
 public:
  ClientMetrics();
  ClientMetrics(const ClientMetrics&) = delete;
  ClientMetrics& operator=(const ClientMetrics&) = delete;

  // The counter's first.
  std::vector<MetricDesc> desc() const;
  std::vector<MetricFamilySnapshot> collect() const;

  // One received frame of `size` bytes.
  void record_received(std::string_view db, const lib::ConnectionId& id, std::size_t size) const;

  const WebsocketReceivedIntCounterVec websocket_received;
  const WebsocketReceivedMsgSizeHistogramVec websocket_received_msg_size;
};

// Created on first use and never destroyed, so threads still running at exit can record.
const ClientMetrics& client_metrics();

// Records in `client_metrics()`.
void record_received(std::string_view db, const lib::ConnectionId& id, std::size_t size);

}  // namespace sdk::metrics

template <>
struct fmt::formatter<sdk::metrics::MetricsError> : support::DisplayFormatter<sdk::metrics::MetricsError> {};
