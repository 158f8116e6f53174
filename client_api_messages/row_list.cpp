/*
 * Implements row lookup over a shared byte buffer, and the builder that produces such lists. A
 * list finds its rows either by cutting the data into equal fixed-size pieces or from a vector of
 * start offsets, where each row ends at the next offset or at the end of the data.
 * check_boundaries states the rule len and get rely on. The builder appends encoded rows to one
 * vector, then freezes it into a list.
 */
#include "client_api_messages/row_list.hpp"

#include <fmt/format.h>

namespace client_api_messages {

namespace {
// One empty offsets vector shared by every default-constructed list.
const RowOffsets& no_offsets() {
  static const RowOffsets empty = std::make_shared<const std::vector<std::uint64_t>>();
  return empty;
}
}  // namespace

BtavnRowList::BtavnRowList() : size_hint_(std::in_place_index<1>, no_offsets()) {}

std::size_t BtavnRowList::len() const noexcept {
  if (size_hint_.index() == 0) {
    const std::uint16_t size = std::get<0>(size_hint_);
    // Size 8 over 24 bytes gives 3 rows; size zero counts as empty.
    return size == 0 ? 0 : rows_data_.size() / size;
  }
  return std::get<1>(size_hint_)->size();
}

std::optional<support::Bytes> BtavnRowList::get(std::size_t index) const {
  if (size_hint_.index() == 0) {
    const std::size_t size = std::get<0>(size_hint_);
    if (size == 0 || index >= rows_data_.size() / size) return std::nullopt;
    return rows_data_.slice(index * size, size);
  }
  const auto& offsets = *std::get<1>(size_hint_);
  if (index >= offsets.size()) return std::nullopt;
  const std::size_t start = offsets[index];
  // With offsets 0, 5, 9 over 12 bytes, row 2 spans bytes 9 to 12.
  const std::size_t end = index + 1 < offsets.size() ? offsets[index + 1] : rows_data_.size();
  return rows_data_.slice(start, end - start);
}

std::optional<std::string> BtavnRowList::check_boundaries(const RowSizeHint& hint, std::size_t data_len) {
  if (hint.index() == 0) {
    const std::uint16_t size = std::get<0>(hint);
    if (size == 0 && data_len != 0) {
      return fmt::format("row list of fixed row size 0 has {} bytes of row data", data_len);
    }
    if (size != 0 && data_len % size != 0) {
      return fmt::format(
          "row list of fixed row size {} has {} bytes of row data, which is no whole number of rows", size,
          data_len);
    }
    return std::nullopt;
  }
  const auto& offsets = std::get<1>(hint);
  if (!offsets) return std::string("row list has no offsets");
  // Starting at 0 and requiring each offset to be at least the one before keeps end minus start in
  // get from going negative; equal offsets make empty rows.
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < offsets->size(); ++i) {
    const std::uint64_t offset = (*offsets)[i];
    if (offset < previous) {
      return fmt::format("row list offset {} at index {} is below the offset before it ({})", offset, i,
                         previous);
    }
    if (offset > data_len) {
      return fmt::format("row list offset {} at index {} points past the end of {} bytes of row data", offset,
                         i, data_len);
    }
    previous = offset;
  }
  return std::nullopt;
}

bool operator==(const BtavnRowList& a, const BtavnRowList& b) {
  // Offsets are compared by contents, not by the shared pointer.
  if (a.size_hint_.index() != b.size_hint_.index() || a.rows_data_ != b.rows_data_) return false;
  if (a.size_hint_.index() == 0) return std::get<0>(a.size_hint_) == std::get<0>(b.size_hint_);
  return *std::get<1>(a.size_hint_) == *std::get<1>(b.size_hint_);
}

BtavnRowListBuilder BtavnRowListBuilder::fixed_size(std::uint16_t row_size) {
  return BtavnRowListBuilder(row_size);
}

BtavnRowListBuilder BtavnRowListBuilder::with_offsets() {
  return BtavnRowListBuilder(std::nullopt);
}

void BtavnRowListBuilder::push_encoded(std::span<const std::uint8_t> row) {
  const std::size_t start = data_.size();
  data_.insert(data_.end(), row.begin(), row.end());
  end_row(start);
}

void BtavnRowListBuilder::end_row(std::size_t start) {
  if (row_size_) {
    // Only fixed-size builders check length; offset builders record where the row began instead.
    if (data_.size() - start != *row_size_) {
      support::panic(fmt::format("row of {} bytes in a row list of fixed row size {}", data_.size() - start,
                                 *row_size_));
    }
  } else {
    offsets_.push_back(start);
  }
}

BtavnRowList BtavnRowListBuilder::finish() && {
  // Moves the collected offsets into a shared vector, leaving the builder spent.
  RowSizeHint hint =
      row_size_ ? RowSizeHint(std::in_place_index<0>, *row_size_)
                : RowSizeHint(std::in_place_index<1>,
                              std::make_shared<const std::vector<std::uint64_t>>(std::move(offsets_)));
  return BtavnRowList(std::move(hint), support::Bytes(std::move(data_)));
}

}  // namespace client_api_messages
