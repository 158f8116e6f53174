#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/bytes.hpp"
#include "support/panic.hpp"
#include "tavr/btavn.hpp"

namespace client_api_messages {

using RowOffsets = std::shared_ptr<const std::vector<std::uint64_t>>;

// Where the rows of a row list begin and end: every row of a fixed size, or the start offset of each row.
struct RowSizeHint : std::variant<std::uint16_t, RowOffsets> {
  TAVR_SUM(RowSizeHint, "FixedSize", "RowOffsets");
};

// Encoded rows back to back in one shared buffer; each row handed out is a slice of it, never a copy.
// A decoded list always has boundaries that fit its data.
class BtavnRowList {
 public:
  // Zero rows: no offsets and no data.
  BtavnRowList();

  const RowSizeHint& size_hint() const noexcept { return size_hint_; }
  const support::Bytes& rows_data() const noexcept { return rows_data_; }

  std::size_t len() const noexcept;
  bool empty() const noexcept { return len() == 0; }
  std::optional<support::Bytes> get(std::size_t index) const;

  class Iterator {
   public:
    using value_type = support::Bytes;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    support::Bytes operator*() const { return *list_->get(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class BtavnRowList;
    Iterator(const BtavnRowList* list, std::size_t index) : list_(list), index_(index) {}
    const BtavnRowList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, len()); }

  // Why the boundaries do not fit the data, or nothing when they do.
  static std::optional<std::string> check_boundaries(const RowSizeHint& hint, std::size_t data_len);

  friend bool operator==(const BtavnRowList& a, const BtavnRowList& b);

 private:
  friend class BtavnRowListBuilder;
  friend struct tavr::Deserialize<BtavnRowList>;
  BtavnRowList(RowSizeHint hint, support::Bytes data) noexcept
      : size_hint_(std::move(hint)), rows_data_(std::move(data)) {}

  RowSizeHint size_hint_;
  support::Bytes rows_data_;
};

// The encoding side: rows are appended one by one, then frozen into a shared list.
class BtavnRowListBuilder {
 public:
  // Every row must be exactly `row_size` bytes; a row of another size is a caller error.
  static BtavnRowListBuilder fixed_size(std::uint16_t row_size);
  static BtavnRowListBuilder with_offsets();

  // Encodes one row.
  template <class Row>
  void push(const Row& row) {
    const std::size_t start = data_.size();
    if (auto r = tavr::btavn::serialize_into_btavn(row, data_); !r)
      support::panic("row too large: " + r.error().custom);
    end_row(start);
  }
  // Appends one already encoded row.
  void push_encoded(std::span<const std::uint8_t> row);

  BtavnRowList finish() &&;

 private:
  explicit BtavnRowListBuilder(std::optional<std::uint16_t> row_size) : row_size_(row_size) {}
  void end_row(std::size_t start);

  std::optional<std::uint16_t> row_size_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint64_t> offsets_;
};

}  // namespace client_api_messages

template <>
struct tavr::Serialize<client_api_messages::BtavnRowList> {
  template <class S>
  static tavr::ser::Result<S> serialize(S& s, const client_api_messages::BtavnRowList& list) {
    auto fields = s.serialize_named_product(2);
    if (auto r = fields.serialize_element("size_hint", list.size_hint()); !r) return r;
    if (auto r = fields.serialize_element("rows_data", list.rows_data()); !r) return r;
    return fields.end();
  }
};

// Rejects boundaries that do not fit the data when the list is decoded, so that no later reader can divide
// by zero or slice outside the buffer.
template <>
struct tavr::Deserialize<client_api_messages::BtavnRowList> {
  template <class D>
  static tavr::de::Status<D> deserialize(D& d, client_api_messages::BtavnRowList& out) {
    using E = typename D::Error;
    auto fields = d.deserialize_product();
    client_api_messages::RowSizeHint hint;
    std::span<const std::uint8_t> data;
    auto hint_read = fields.next_element(hint);
    if (!hint_read) return std::unexpected(std::move(hint_read.error()));
    if (!*hint_read) return std::unexpected(E::invalid_product_length(0, "BtavnRowList", 2));
    auto data_read = fields.next_element(data);  // borrowed; shared or copied once below
    if (!data_read) return std::unexpected(std::move(data_read.error()));
    if (!*data_read) return std::unexpected(E::invalid_product_length(1, "BtavnRowList", 2));
    if (auto wrong = client_api_messages::BtavnRowList::check_boundaries(hint, data.size())) {
      return std::unexpected(E::custom(std::move(*wrong)));
    }
    support::Bytes rows;
    if constexpr (requires { d.share(data); }) {
      rows = d.share(data);
    } else {
      rows = support::Bytes::copy_from(data);
    }
    out = client_api_messages::BtavnRowList(std::move(hint), std::move(rows));
    return {};
  }
};
