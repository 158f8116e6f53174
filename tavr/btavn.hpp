#pragma once

// Entry points of the compact binary encoding.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavr/btavn_de.hpp"
#include "tavr/btavn_ser.hpp"

namespace tavr::btavn {

// Appends the value's encoding; on failure, what was appended before the failing value stays.
template <class T>
std::expected<void, BtavnError> serialize_into_btavn(const T& value, std::vector<std::uint8_t>& out) {
  VecWriter writer(out);
  Serializer<VecWriter> ser(writer);
  return ser::serialize(ser, value);
}

template <class T>
std::expected<std::vector<std::uint8_t>, BtavnError> to_vec(const T& value) {
  std::vector<std::uint8_t> out;
  if (auto r = serialize_into_btavn(value, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The encoded size, measured without allocating.
template <class T>
std::expected<std::size_t, BtavnError> to_len(const T& value) {
  CountWriter counter;
  Serializer<CountWriter> ser(counter);
  if (auto r = ser::serialize(ser, value); !r) return std::unexpected(std::move(r.error()));
  return counter.count();
}

// Decodes one T and leaves the cursor just behind it.
template <class T>
std::expected<T, DecodeError> from_cursor(ReadCursor& cursor) {
  Deserializer de(cursor);
  return de::deserialize<T>(de);
}

// Decodes one T from the start of `bytes`; bytes after it are not an error.
template <class T>
std::expected<T, DecodeError> from_bytes(std::span<const std::uint8_t> bytes) {
  ReadCursor cursor(bytes);
  return from_cursor<T>(cursor);
}

// Decodes one T from the start of `buffer`; byte blocks inside it (row lists, arguments) become slices of
// `buffer` rather than copies.
template <class T>
std::expected<T, DecodeError> from_shared_bytes(const support::Bytes& buffer) {
  ReadCursor cursor(buffer.span());
  Deserializer de(cursor, buffer);
  return de::deserialize<T>(de);
}

}  // namespace tavr::btavn
