#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "sdk/erased_ref.hpp"
#include "sdk/error.hpp"
#include "support/panic.hpp"
#include "support/type_name.hpp"

namespace sdk {

// A unique index over the rows of one table, with its column type erased so a table can own several.
template <class R>
class UniqueIndexDyn {
 public:
  virtual ~UniqueIndexDyn() = default;

  // Records the row under its column value; a value already present is a broken invariant.
  virtual void add_row(R row) = 0;
  // Removes the entry under the row's column value; a missing one is a broken invariant.
  virtual void remove_row(const R& row) = 0;
  // The row stored under `key`, or null. A key of another type than the column's is a broken invariant.
  virtual const R* find_row(ErasedRef key) const = 0;

  // Removes `removed`, then adds copies of `added`, as one step: when an added row's column value would be
  // held twice, nothing changes and the error names the value.
  virtual std::expected<void, InternalError> replace_rows(std::span<const R* const> removed,
                                                          std::span<const R* const> added) = 0;
};

namespace detail {
template <class C>
std::string debug_key(const C& value) {
  if constexpr (requires { debug(value); }) {
    return debug(value);
  } else {
    return fmt::format("{}", value);
  }
}
}  // namespace detail

// The index on the column of type C that `get_unique_field` picks out of a row.
template <class R, class C>
class UniqueIndexImpl final : public UniqueIndexDyn<R> {
 public:
  using GetUniqueField = const C& (*)(const R&);

  explicit UniqueIndexImpl(GetUniqueField get_unique_field) noexcept : get_unique_field_(get_unique_field) {}

  void add_row(R row) override {
    const C& key = get_unique_field_(row);
    auto [slot, fresh] = rows_.try_emplace(key, row);
    if (!fresh) {
      slot->second = std::move(row);
      support::panic(duplicate_text(key));
    }
  }

  void remove_row(const R& row) override {
    if (rows_.erase(get_unique_field_(row)) == 0)
      support::panic("UniqueIndexDyn::remove_row for non-present row");
  }

  const R* find_row(ErasedRef key) const override {
    const C* typed = key.get_if<C>();
    if (!typed) support::panic("UniqueIndexDyn::find_row with key of incorrect type");
    auto found = rows_.find(*typed);
    return found == rows_.end() ? nullptr : &found->second;
  }

  std::expected<void, InternalError> replace_rows(std::span<const R* const> removed,
                                                  std::span<const R* const> added) override {
    for (const R* row : removed)
      remove_row(*row);
    // Grow once for a large update (reserve() alone would also shrink).
    if (rows_.size() + added.size() > rows_.max_load()) rows_.reserve(rows_.size() + added.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
      const C& key = get_unique_field_(*added[i]);
      if (rows_.try_emplace(key, *added[i]).second) continue;
      // Undo, so the index matches the table's unchanged entries again.
      for (std::size_t j = 0; j < i; ++j)
        rows_.erase(get_unique_field_(*added[j]));
      for (const R* row : removed)
        rows_.try_emplace(get_unique_field_(*row), *row);
      return std::unexpected(InternalError(duplicate_text(key)));
    }
    return {};
  }

  std::size_t size() const noexcept { return rows_.size(); }

 private:
  static std::string duplicate_text(const C& key) {
    return fmt::format("Duplicated entry in unique index at key {}, for type {}", detail::debug_key(key),
                       support::type_name<R>());
  }

  boost::unordered_flat_map<C, R, std::hash<C>> rows_;
  GetUniqueField get_unique_field_;
};

}  // namespace sdk
