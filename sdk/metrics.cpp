/*
 * Implements metric name checks, a concurrent histogram, label-keyed metric families, the client's
 * two websocket metrics and a text encoder for them. A family maps label-value lists to members
 * under a reader-writer lock and creates each member on first use; `collect()` copies every
 * member's value into a MetricFamilySnapshot, in label-value order. `encode_text` turns those
 * snapshots into HELP, TYPE and sample lines. In a histogram, observations and snapshots run at
 * the same time: each observation goes to one of two shards, and a snapshot switches shards, waits
 * for in-flight observations, reads the old shard and folds it into the new one.
 */
#include "sdk/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <ranges>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/mutex.hpp"
#include "support/panic.hpp"
#include "support/quoted.hpp"

namespace sdk::metrics {

namespace {

// A name starts with an ASCII letter or underscore; a colon is allowed only when colon_ok, which
// is set for metric names and clear for label names.
bool is_name_start(char c, bool colon_ok) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_ok && c == ':');
}

// Digits are allowed after the first character, so "2xx" fails and "x2" passes.
bool is_name_char(char c, bool colon_ok) noexcept {
  return is_name_start(c, colon_ok) || (c >= '0' && c <= '9');
}

// An empty name fails, and every character must pass is_name_char.
bool is_valid_name(std::string_view name, bool colon_ok) noexcept {
  if (name.empty() || !is_name_start(name.front(), colon_ok)) return false;
  return std::ranges::all_of(name, [colon_ok](char c) { return is_name_char(c, colon_ok); });
}

std::expected<void, MetricsError> check_names(const std::string& metric_name,
                                              const std::vector<std::string>& label_names, MetricType type) {
  // Checks stop at the first failure, in this order: metric name, then for each label its
  // validity, the reserved "le" for histograms, and a repeat of an earlier label.
  if (!is_valid_metric_name(metric_name))
    return std::unexpected(MetricsError{MetricsError::Kind::InvalidMetricName, metric_name});
  for (std::size_t i = 0; i < label_names.size(); ++i) {
    const std::string& label = label_names[i];
    if (!is_valid_label_name(label))
      return std::unexpected(MetricsError{MetricsError::Kind::InvalidLabelName, label});
    // The encoder adds its own le label to every bucket line, so a user label of that name would
    // clash.
    if (type == MetricType::Histogram && label == "le")
      return std::unexpected(MetricsError{MetricsError::Kind::ReservedLabelName, label});
    // Searches only the labels before i, so for {"db","db"} the error names the second one.
    if (std::find(label_names.begin(), label_names.begin() + static_cast<std::ptrdiff_t>(i), label) !=
        label_names.begin() + static_cast<std::ptrdiff_t>(i))
      return std::unexpected(MetricsError{MetricsError::Kind::DuplicateLabelName, label});
  }
  return {};
}

// Shortest text that reads back as the same double, in the spelling the exposition format expects for
// the non-finite values.
void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // Without a precision, to_chars writes the shortest text that reads back as the same value,
    // e.g. 0.1 as "0.1" and 5.0 as "5".
    if (ec != std::errc{}) support::panic("metrics: a double does not fit its text buffer");
    out.append(buffer, end);
  }
}

void append_uint(std::string& out, std::uint64_t value) {
  // 24 characters hold all 20 digits of the largest uint64, so this buffer always fits.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc{}) support::panic("metrics: an integer does not fit its text buffer");
  out.append(buffer, end);
}

// Backslash and newline are escaped in every text; the double quote is escaped only when
// escape_quote is set, which holds for label values but not for HELP text.
void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Writes `name{a="x",b="y"} ` (the braces only when there is a label), with an optional extra "le" label.
void append_series(std::string& out, std::string_view name, std::string_view suffix, const MetricDesc& desc,
                   const MetricSnapshot& member, const double* le) {
  // Example: name "x", suffix "_bucket", labels db and connection_id with values "a" and "b", and
  // le 5 give `x_bucket{db="a",connection_id="b",le="5"} `.
  out += name;
  out += suffix;
  if (!desc.label_names.empty() || le != nullptr) {
    out += '{';
    // label_values[i] pairs with label_names[i]; encode_text checks beforehand that the two
    // lengths are equal.
    for (std::size_t i = 0; i < desc.label_names.size(); ++i) {
      if (i > 0) out += ',';
      out += desc.label_names[i];
      out += "=\"";
      append_escaped(out, member.label_values[i], true);
      out += '"';
    }
    // le always comes last, after a comma when user labels precede it, e.g. le="0.5" or le="+Inf".
    if (le != nullptr) {
      if (!desc.label_names.empty()) out += ',';
      out += "le=\"";
      append_double(out, *le);
      out += '"';
    }
    out += '}';
  }
  // The trailing space separates the series from the value the caller appends.
  out += ' ';
}

std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Histogram:
      return "histogram";
  }
  // Reached only for a value outside the two enum cases; the panic keeps the function from running
  // off its end.
  support::panic("metrics: unknown metric type");
}

}  // namespace

// Names are quoted; the InvalidBuckets subject is an already joined list of bounds and goes in
// bare.
std::string to_string(const MetricsError& e) {
  switch (e.kind) {
    case MetricsError::Kind::InvalidMetricName:
      return fmt::format("invalid metric name {}", support::quoted(e.subject));
    case MetricsError::Kind::InvalidLabelName:
      return fmt::format("invalid label name {}", support::quoted(e.subject));
    case MetricsError::Kind::ReservedLabelName:
      return fmt::format("label name {} is reserved", support::quoted(e.subject));
    case MetricsError::Kind::DuplicateLabelName:
      return fmt::format("duplicate label name {}", support::quoted(e.subject));
    case MetricsError::Kind::InvalidBuckets:
      return fmt::format("histogram bucket bounds {} are not strictly increasing", e.subject);
  }
  support::panic("metrics: unknown error kind");
}

std::string debug(const MetricsError& e) {
  // Wraps the display text, e.g. MetricsError(invalid metric name "2x").
  return fmt::format("MetricsError({})", to_string(e));
}

bool is_valid_metric_name(std::string_view name) noexcept {
  return is_valid_name(name, true);
}

bool is_valid_label_name(std::string_view name) noexcept {
  // Besides the colon, label names must not begin with "__".
  return is_valid_name(name, false) && !name.starts_with("__");
}

// Takes the bounds by value and returns them with a trailing +Inf dropped, since the encoder
// always writes its own +Inf bucket; e.g. [1, 2, +Inf] gives [1, 2].
std::expected<std::vector<double>, MetricsError> validate_buckets(std::vector<double> upper_bounds) {
  // Only one +Inf is dropped: [1, +Inf, +Inf] keeps one and then fails the check below.
  if (!upper_bounds.empty() && upper_bounds.back() == std::numeric_limits<double>::infinity())
    upper_bounds.pop_back();
  // The implicit +Inf bucket must come after every bound.
  bool ok = std::ranges::none_of(
      upper_bounds, [](double b) { return std::isnan(b) || b == std::numeric_limits<double>::infinity(); });
  // The bounds must be strictly increasing: [1, 1] and [2, 1] fail, while an empty or single-bound
  // list passes.
  for (std::size_t i = 1; ok && i < upper_bounds.size(); ++i)
    ok = upper_bounds[i - 1] < upper_bounds[i];
  // The error lists the bounds after the +Inf drop, e.g. "2, 1".
  if (!ok)
    return std::unexpected(
        MetricsError{MetricsError::Kind::InvalidBuckets, fmt::format("{}", fmt::join(upper_bounds, ", "))});
  return upper_bounds;
}

// ---- Histogram

Histogram::Shard::Shard(std::size_t buckets) : counts(buckets) {}

// Each shard has one count per bound plus one for the implicit +Inf bucket; bounds [1, 5] give
// three counts.
Histogram::Histogram(std::vector<double> upper_bounds)
    : upper_bounds_(std::move(upper_bounds)),
      shards_{Shard(upper_bounds_.size() + 1), Shard(upper_bounds_.size() + 1)} {
  // The bounds must already be validated and free of a trailing +Inf, because validate_buckets
  // would drop it and the size check would then panic.
  auto checked = validate_buckets(upper_bounds_);
  if (!checked || checked->size() != upper_bounds_.size())
    support::panic(
        fmt::format("metrics: histogram made with bad upper bounds {}", fmt::join(upper_bounds_, ", ")));
}

void Histogram::observe(double value) noexcept {
  // First bucket whose bound is >= value; NaN compares false everywhere and falls through to +Inf.
  const auto bound = std::partition_point(upper_bounds_.begin(), upper_bounds_.end(),
                                          [value](double b) { return !(value <= b); });
  // With bounds [1, 5, 10], the value 5 lands in index 1 (le=5) since 5 <= 5, while 11 and NaN
  // land in index 3, the +Inf bucket.
  const auto bucket = static_cast<std::size_t>(bound - upper_bounds_.begin());
  // The previous value's top bit names this observation's shard. An observation whose add comes
  // before a snapshot's flip is counted in that snapshot's started and goes to the cold shard it
  // waits on; one after the flip goes to the hot shard.
  const std::uint64_t started = count_and_hot_.fetch_add(1, std::memory_order_acq_rel);
  Shard& shard = shards_[started >> 63];
  shard.counts[bucket].fetch_add(1, std::memory_order_relaxed);
  shard.sum.fetch_add(value, std::memory_order_relaxed);
  // Last, and releasing: a snapshot that sees this count sees the writes above.
  shard.count.fetch_add(1, std::memory_order_release);
}

HistogramSnapshot Histogram::snapshot() const {
  // The mutex serialises snapshots; two at once would flip the shard bit twice and fold the shards
  // into each other concurrently.
  const std::lock_guard lock(snapshot_mutex_);
  // Send new observations to the other shard; the old one only has the stragglers left to finish.
  const std::uint64_t before = count_and_hot_.fetch_add(HOT_BIT, std::memory_order_acq_rel);
  // The low bits count all observations started so far. Each of them went to the cold shard or to
  // an earlier shard already folded into it.
  const std::uint64_t started = before & ~HOT_BIT;
  Shard& cold = shards_[before >> 63];
  Shard& hot = shards_[(before >> 63) ^ 1];
  // The cold shard holds every observation so far once its stragglers are done: each snapshot folds it
  // into the hot one below.
  while (cold.count.load(std::memory_order_acquire) != started)
    std::this_thread::yield();

  HistogramSnapshot out;
  // count includes the observations above every bound; encode_text writes it as the +Inf bucket
  // line and as _count.
  out.count = started;
  out.sum = cold.sum.load(std::memory_order_relaxed);
  out.buckets.reserve(upper_bounds_.size());
  // Buckets become cumulative here: counts 2, 3, 1 for bounds [1, 5] and +Inf give 2, then 5, with
  // the total 6 coming from count.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < upper_bounds_.size(); ++i) {
    cumulative += cold.counts[i].load(std::memory_order_relaxed);
    out.buckets.push_back({upper_bounds_[i], cumulative});
  }

  // The hot shard, which may already hold new observations, receives the old totals so that the
  // next snapshot, for which it is cold, sees everything. The cold shard is zeroed for reuse after
  // the next flip.
  for (std::size_t i = 0; i < cold.counts.size(); ++i) {
    hot.counts[i].fetch_add(cold.counts[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    cold.counts[i].store(0, std::memory_order_relaxed);
  }
  hot.sum.fetch_add(cold.sum.load(std::memory_order_relaxed), std::memory_order_relaxed);
  cold.sum.store(0, std::memory_order_relaxed);
  // hot.count grows by started so that the next snapshot's wait target, its own started, equals
  // the folded count plus later observations. Example: 4 observations, a snapshot, then 2 more
  // give hot.count 4 + 2 = 6, and the next started is 6.
  hot.count.fetch_add(started, std::memory_order_release);
  // No observation writes to the cold shard until the next flip, and the lock keeps that next
  // snapshot behind this one.
  cold.count.store(0, std::memory_order_relaxed);
  return out;
}

// ---- Families

namespace detail {

// Members are keyed by their label values; lookups go by views so a hit allocates nothing.
struct LabelValuesHash {
  using is_transparent = void;
  // Hashes each element as a string_view, so a vector<string> key and a span of views with the
  // same values hash alike, which transparent lookup requires.
  template <std::ranges::input_range R>
  std::size_t operator()(const R& values) const noexcept {
    std::size_t seed = 0;
    for (const auto& v : values)
      seed ^= std::hash<std::string_view>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

struct LabelValuesEqual {
  using is_transparent = void;
  template <std::ranges::input_range A, std::ranges::input_range B>
  bool operator()(const A& a, const B& b) const noexcept {
    // Compares element by element; lists of different lengths are unequal.
    return std::ranges::equal(a, b, [](std::string_view x, std::string_view y) { return x == y; });
  }
};

// Holds one member per distinct label-value list, created by make_ on first use and handed out as
// shared_ptr, so callers holding a member keep it alive after remove.
template <class M>
class Family {
 public:
  using Key = std::vector<std::string>;
  using Members = std::unordered_map<Key, std::shared_ptr<M>, LabelValuesHash, LabelValuesEqual>;

  Family(MetricDesc desc, std::function<std::shared_ptr<M>()> make)
      : desc_(std::move(desc)), make_(std::move(make)) {}

  const MetricDesc& desc() const noexcept { return desc_; }

  // Double-checked lookup: a hit needs only the read lock, and a miss takes the write lock and
  // looks again.
  std::shared_ptr<M> get_or_create(std::span<const std::string_view> values) {
    check_arity(values);
    {
      const auto members = members_.read();
      if (auto it = members->find(values); it != members->end()) return it->second;
    }
    auto members = members_.write();
    // Another thread may have made it between the two locks.
    if (auto it = members->find(values); it != members->end()) return it->second;
    // make_ runs under the write lock, so every other lookup in this family waits for it.
    auto member = make_();
    // The key copies the views into owned strings, because the span's storage belongs to the
    // caller.
    members->emplace(Key(values.begin(), values.end()), member);
    return member;
  }

  // Returns false when no member has these values; a wrong number of values still panics.
  bool remove(std::span<const std::string_view> values) {
    check_arity(values);
    auto members = members_.write();
    const auto it = members->find(values);
    if (it == members->end()) return false;
    members->erase(it);
    return true;
  }

  // Sorted by label values.
  std::vector<std::pair<Key, std::shared_ptr<M>>> members() const {
    std::vector<std::pair<Key, std::shared_ptr<M>>> out;
    {
      const auto members = members_.read();
      // Copies the pairs under the read lock and sorts after releasing it; the copied shared_ptrs
      // keep the members alive while collect reads them.
      out.assign(members->begin(), members->end());
    }
    // Lexicographic by label values, e.g. ["a","z"] before ["b","a"], which gives collect a stable
    // order.
    std::ranges::sort(out, {}, &std::pair<Key, std::shared_ptr<M>>::first);
    return out;
  }

 private:
  // A count of values that differs from the label count is a caller bug: two values for labels db
  // and connection_id pass, and one panics.
  void check_arity(std::span<const std::string_view> values) const {
    if (values.size() != desc_.label_names.size())
      support::panic(fmt::format("metrics: {} has {} labels, given {} values", desc_.name,
                                 desc_.label_names.size(), values.size()));
  }

  MetricDesc desc_;
  std::function<std::shared_ptr<M>()> make_;
  support::RwLock<Members> members_;
};

template <class M>
std::shared_ptr<M> LabelledFamily<M>::with_label_values(std::span<const std::string_view> values) const {
  return family_->get_or_create(values);
}

template <class M>
bool LabelledFamily<M>::remove_label_values(std::span<const std::string_view> values) const {
  return family_->remove(values);
}

template <class M>
const MetricDesc& LabelledFamily<M>::desc() const noexcept {
  return family_->desc();
}

// These explicit instantiations emit the LabelledFamily members defined in this file, so only
// these two member types can use them.
template class LabelledFamily<IntCounter>;
template class LabelledFamily<Histogram>;

}  // namespace detail

std::expected<IntCounterVec, MetricsError> IntCounterVec::create(Opts opts,
                                                                 std::vector<std::string> label_names) {
  // Names are checked before anything is built.
  if (auto ok = check_names(opts.name, label_names, MetricType::Counter); !ok)
    return std::unexpected(std::move(ok.error()));
  MetricDesc desc{std::move(opts.name), std::move(opts.help), MetricType::Counter, std::move(label_names)};
  // Each new label-value list gets a fresh IntCounter from this factory.
  return IntCounterVec(std::make_shared<detail::Family<IntCounter>>(
      std::move(desc), [] { return std::make_shared<IntCounter>(); }));
}

MetricFamilySnapshot IntCounterVec::collect() const {
  MetricFamilySnapshot out{family_->desc(), {}};
  for (auto& [values, counter] : family_->members())
    out.members.emplace_back(std::move(values), counter->get());
  return out;
}

std::expected<HistogramVec, MetricsError> HistogramVec::create(HistogramOpts opts,
                                                               std::vector<std::string> label_names) {
  if (auto ok = check_names(opts.name, label_names, MetricType::Histogram); !ok)
    return std::unexpected(std::move(ok.error()));
  // Bounds are checked after the names, so a bad name is reported first.
  auto buckets = validate_buckets(std::move(opts.buckets));
  if (!buckets) return std::unexpected(std::move(buckets.error()));
  MetricDesc desc{std::move(opts.name), std::move(opts.help), MetricType::Histogram, std::move(label_names)};
  // The validated bounds are captured once and copied into each new histogram, because the
  // Histogram constructor takes them by value.
  return HistogramVec(std::make_shared<detail::Family<Histogram>>(
      std::move(desc), [bounds = std::move(*buckets)] { return std::make_shared<Histogram>(bounds); }));
}

MetricFamilySnapshot HistogramVec::collect() const {
  MetricFamilySnapshot out{family_->desc(), {}};
  for (auto& [values, histogram] : family_->members())
    out.members.emplace_back(std::move(values), histogram->snapshot());
  return out;
}

// ---- The client's families

namespace {

std::vector<std::string> websocket_label_names() {
  // The order matters: with_label_values below passes db first and the connection id second.
  return {"db", "connection_id"};
}

}  // namespace

std::expected<WebsocketReceivedIntCounterVec, MetricsError> WebsocketReceivedIntCounterVec::with_opts(
    Opts opts) {
  auto inner = IntCounterVec::create(std::move(opts), websocket_label_names());
  if (!inner) return std::unexpected(std::move(inner.error()));
  return WebsocketReceivedIntCounterVec(std::move(*inner));
}

std::shared_ptr<IntCounter> WebsocketReceivedIntCounterVec::with_label_values(
    std::string_view db, const lib::ConnectionId& id) const {
  // The connection id goes in as its hex text.
  return inner_.with_label_values(db, id.to_hex());
}

bool WebsocketReceivedIntCounterVec::remove_label_values(std::string_view db,
                                                         const lib::ConnectionId& id) const {
  return inner_.remove_label_values(db, id.to_hex());
}

std::expected<WebsocketReceivedMsgSizeHistogramVec, MetricsError>
WebsocketReceivedMsgSizeHistogramVec::with_opts(HistogramOpts opts) {
  auto inner = HistogramVec::create(std::move(opts), websocket_label_names());
  if (!inner) return std::unexpected(std::move(inner.error()));
  return WebsocketReceivedMsgSizeHistogramVec(std::move(*inner));
}

std::shared_ptr<Histogram> WebsocketReceivedMsgSizeHistogramVec::with_label_values(
    std::string_view db, const lib::ConnectionId& id) const {
  return inner_.with_label_values(db, id.to_hex());
}

bool WebsocketReceivedMsgSizeHistogramVec::remove_label_values(std::string_view db,
                                                               const lib::ConnectionId& id) const {
  return inner_.remove_label_values(db, id.to_hex());
}

namespace {

// The names are fixed, so a failure here is a bug in this file.
template <class T>
T expect_valid(std::expected<T, MetricsError> made) {
  // Reached only if the fixed names in the ClientMetrics constructor fail the checks.
  if (!made) support::panic(fmt::format("metrics: client metrics: {}", made.error()));
  return std::move(*made);
}

}  // namespace

ClientMetrics::ClientMetrics()
    : websocket_received(expect_valid(WebsocketReceivedIntCounterVec::with_opts(
          {.name = "quillmere_client_received_total",
           .help = "The cumulative number of received websocket messages"}))),
      websocket_received_msg_size(expect_valid(WebsocketReceivedMsgSizeHistogramVec::with_opts(
          {.name = "quillmere_client_received_msg_size",
           .help = "The size of received websocket messages"}))) {}

std::vector<MetricDesc> ClientMetrics::desc() const {
  // Same order as collect(): the counter family first, then the message-size histogram.
  return {websocket_received.desc(), websocket_received_msg_size.desc()};
}

std::vector<MetricFamilySnapshot> ClientMetrics::collect() const {
  std::vector<MetricFamilySnapshot> out;
  out.push_back(websocket_received.collect());
  out.push_back(websocket_received_msg_size.collect());
  return out;
}

void ClientMetrics::record_received(std::string_view db, const lib::ConnectionId& id,
                                    std::size_t size) const {
  // A 512-byte message adds 1 to its counter and observes 512.0. Both calls create members for a
  // new db and connection pair, and those members stay until remove_label_values drops them.
  websocket_received.with_label_values(db, id)->inc();
  websocket_received_msg_size.with_label_values(db, id)->observe(static_cast<double>(size));
}

const ClientMetrics& client_metrics() {
  // The object is created once, even with concurrent first callers, and is never deleted, so calls
  // made while other statics are being destroyed still find it.
  static const ClientMetrics* const CLIENT_METRICS = new ClientMetrics();
  return *CLIENT_METRICS;
}

void record_received(std::string_view db, const lib::ConnectionId& id, std::size_t size) {
  // Records on the single shared instance.
  client_metrics().record_received(db, id, size);
}

// ---- Text exposition

std::string encode_text(std::span<const MetricFamilySnapshot> families) {
  std::string out;
  for (const MetricFamilySnapshot& family : families) {
    const MetricDesc& desc = family.desc;
    // Every family gets its HELP and TYPE lines, even one with no members.
    out += "# HELP ";
    out += desc.name;
    out += ' ';
    append_escaped(out, desc.help, false);
    out += "\n# TYPE ";
    out += desc.name;
    out += ' ';
    out += type_name(desc.type);
    out += '\n';
    for (const MetricSnapshot& member : family.members) {
      // A snapshot with the wrong number of label values would make append_series index past the
      // end, so it panics first.
      if (member.label_values.size() != desc.label_names.size())
        support::panic(fmt::format("metrics: a member of {} has {} label values for {} labels", desc.name,
                                   member.label_values.size(), desc.label_names.size()));
      // A counter writes one line; a histogram writes a line per bound, the +Inf bucket, _sum and
      // _count.
      if (desc.type == MetricType::Counter) {
        const auto* value = std::get_if<std::uint64_t>(&member.value);
        if (value == nullptr)
          support::panic(fmt::format("metrics: counter {} has a histogram member", desc.name));
        append_series(out, desc.name, "", desc, member, nullptr);
        append_uint(out, *value);
        out += '\n';
      } else {
        const auto* value = std::get_if<HistogramSnapshot>(&member.value);
        if (value == nullptr)
          support::panic(fmt::format("metrics: histogram {} has a counter member", desc.name));
        for (const HistogramBucket& bucket : value->buckets) {
          // Example line: `x_bucket{db="a",connection_id="b",le="1"} 2`.
          append_series(out, desc.name, "_bucket", desc, member, &bucket.upper_bound);
          append_uint(out, bucket.cumulative_count);
          out += '\n';
        }
        // The +Inf bucket's cumulative count is the total count, since every observation falls at
        // or below +Inf.
        constexpr double inf = std::numeric_limits<double>::infinity();
        append_series(out, desc.name, "_bucket", desc, member, &inf);
        append_uint(out, value->count);
        out += '\n';
        append_series(out, desc.name, "_sum", desc, member, nullptr);
        append_double(out, value->sum);
        out += '\n';
        append_series(out, desc.name, "_count", desc, member, nullptr);
        append_uint(out, value->count);
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace sdk::metrics
