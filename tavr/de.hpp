/*
 * Maps each described value kind to a Deserialize specialization that fills an existing object
 * from a decoder D. Numbers and text forward straight to D. Lists, products and newtypes instead
 * get an access object from D and pull values through next_element, which reports whether another
 * element was present. Sums, optionals and enums read a one-byte tag first and then pick the
 * payload. deserialize_into and deserialize are the entry points, and nested fields recurse
 * through Deserialize<T>.
 */
#pragma once

// The decoder side of the serialization framework: how each kind of value rebuilds itself from a format.
// Values are decoded in place, into their final location: no intermediate copies on the hot path.
// A format `D` offers deserialize_<kind>(out) operations returning std::expected<void, D::Error>
// (see btavn_de.hpp); its error type offers custom(text), invalid_product_length(i, name, count) and
// unknown_variant_tag(tag, name).

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavr/ser.hpp"

namespace tavr {

// Only specializations are defined, so decoding a type that matches none of them fails to compile.
template <class T, class Enable = void>
struct Deserialize;

namespace de {

template <class D>
using Status = std::expected<void, typename D::Error>;

// Decodes into `out`; after a failure `out` is valid but unspecified.
template <class T, class D>
Status<D> deserialize_into(D& d, T& out) {
  return Deserialize<T>::deserialize(d, out);
}

template <class T, class D>
std::expected<T, typename D::Error> deserialize(D& d) {
  // T must be default-constructible, because it is built empty and then decoded in place.
  T out{};
  if (auto r = Deserialize<T>::deserialize(d, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// A decoder error that is only a text.
struct TextError {
  std::string message;
  static TextError custom(std::string message) { return {std::move(message)}; }
  static TextError invalid_product_length(std::size_t length, const char* product_name,
                                          std::size_t field_count);
  static TextError unknown_variant_tag(std::uint8_t tag, const char* sum_name);
  friend bool operator==(const TextError&, const TextError&) = default;
};

}  // namespace de

// The fewest bytes a value of T takes in the compact binary form; bounds what an untrusted element count
// may reserve.
template <class T>
constexpr std::size_t min_encoded_size() {
  // Arithmetic types take their in-memory size, for example 4 for std::uint32_t.
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, u128> || std::is_same_v<T, i128>) {
    return 16;
  } else if constexpr (std::is_same_v<T, u256> || std::is_same_v<T, i256>) {
    return 32;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       detail::ByteBlock<T> || detail::List<T>) {
    // Text, byte blocks and lists take at least their 4-byte count.
    return 4;
  } else if constexpr (detail::IsOptional<T>::value || Sum<T> || Enum<T>) {
    // Optionals, sums and enums take at least their one-byte tag.
    return 1;
  } else if constexpr (detail::Pointer<T>) {
    return min_encoded_size<std::remove_cv_t<typename T::element_type>>();
  } else if constexpr (Newtype<T>) {
    return min_encoded_size<typename NewtypeTraits<T>::Inner>();
  } else if constexpr (Product<T>) {
    // A product's minimum is the sum over its fields: a record of a std::uint32_t and a
    // std::string gives 4 + 4 = 8.
    return []<template <class...> class L, class... Ds>(L<Ds...>) {
      return (std::size_t{0} + ... +
              min_encoded_size<std::remove_cvref_t<decltype(std::declval<T&>().*Ds::pointer)>>());
    }(product_fields_t<T>{});
  } else {
    // Unknown kinds count as 0; the list decoder raises that to 1 before dividing by it.
    return 0;
  }
}

// Each number type forwards to the decoder operation of the same name and adds no checks.
#define TAVR_DESERIALIZE_NUMBER(Type, op)               \
  template <>                                           \
  struct Deserialize<Type> {                            \
    template <class D>                                  \
    static de::Status<D> deserialize(D& d, Type& out) { \
      return d.op(out);                                 \
    }                                                   \
  };
TAVR_DESERIALIZE_NUMBER(bool, deserialize_bool)
TAVR_DESERIALIZE_NUMBER(std::uint8_t, deserialize_u8)
TAVR_DESERIALIZE_NUMBER(std::uint16_t, deserialize_u16)
TAVR_DESERIALIZE_NUMBER(std::uint32_t, deserialize_u32)
TAVR_DESERIALIZE_NUMBER(std::uint64_t, deserialize_u64)
TAVR_DESERIALIZE_NUMBER(u128, deserialize_u128)
TAVR_DESERIALIZE_NUMBER(u256, deserialize_u256)
TAVR_DESERIALIZE_NUMBER(std::int8_t, deserialize_i8)
TAVR_DESERIALIZE_NUMBER(std::int16_t, deserialize_i16)
TAVR_DESERIALIZE_NUMBER(std::int32_t, deserialize_i32)
TAVR_DESERIALIZE_NUMBER(std::int64_t, deserialize_i64)
TAVR_DESERIALIZE_NUMBER(i128, deserialize_i128)
TAVR_DESERIALIZE_NUMBER(i256, deserialize_i256)
TAVR_DESERIALIZE_NUMBER(float, deserialize_f32)
TAVR_DESERIALIZE_NUMBER(double, deserialize_f64)
#undef TAVR_DESERIALIZE_NUMBER

// Borrowed text: a view into the input, valid while the input is. Decoding it allocates nothing.
template <>
struct Deserialize<std::string_view> {
  template <class D>
  static de::Status<D> deserialize(D& d, std::string_view& out) {
    // The view points into the decoder's input, so it must not outlive that buffer.
    return d.deserialize_str(out);
  }
};

// Owned text is checked by the format and copied out of the input.
template <>
struct Deserialize<std::string> {
  template <class D>
  static de::Status<D> deserialize(D& d, std::string& out) {
    std::string_view text;
    if (auto r = d.deserialize_str(text); !r) return r;
    // The text is copied only after the decoder accepts it; on failure out is left as it was.
    out.assign(text);
    return {};
  }
};

template <detail::ByteBlock T>
struct Deserialize<T> {
  template <class D>
  static de::Status<D> deserialize(D& d, T& out) {
    std::span<const std::uint8_t> bytes;
    if (auto r = d.deserialize_bytes(bytes); !r) return r;
    if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
      out = bytes;  // borrowed, like std::string_view
    } else if constexpr (std::is_same_v<T, support::Bytes>) {
      if constexpr (requires { d.share(bytes); }) {
        out = d.share(bytes);  // a slice of the decoded buffer when the format can give one
      } else {
        // Without share, the bytes are copied into new owned storage.
        out = support::Bytes::copy_from(bytes);
      }
    } else {
      // Any other byte container copies the bytes with assign.
      out.assign(bytes.begin(), bytes.end());
    }
    return {};
  }
};

template <detail::List T>
struct Deserialize<T> {
  using Element = typename T::value_type;
  template <class D>
  static de::Status<D> deserialize(D& d, T& out) {
    // The array access carries the announced count and the input still left; both are used below
    // to size the reservation.
    auto array = d.deserialize_array();
    if (!array) return std::unexpected(std::move(array.error()));
    // Lists of fixed-width numbers (row offsets) can be read as one block where the format allows it.
    if constexpr (requires { array->read_number_block(out); }) {
      // When this fast path exists, the element loop below is never reached.
      return array->read_number_block(out);
    }
    // Old contents are dropped, so decoding into a reused list replaces it and does not append.
    out.clear();
    // Never trust the announced count further than the remaining input could hold.
    constexpr std::size_t min_size = std::max<std::size_t>(1, min_encoded_size<Element>());
    // For example, an announced 1000000 std::uint64_t elements with 80 bytes left reserves only 80
    // / 8 = 10 slots, and later elements grow the list as they arrive.
    out.reserve(std::min(array->size_hint(), array->input_left() / min_size));
    // The loop ends only when next_element reports an error or that no element is left.
    for (;;) {
      if constexpr (std::is_same_v<Element, bool>) {  // std::vector<bool> has no element to decode into
        bool element;
        auto present = array->next_element(element);
        if (!present) return std::unexpected(std::move(present.error()));
        if (!*present) return {};
        out.push_back(element);
      } else {
        // Each element decodes directly into a new slot at the back of the list.
        auto present = array->next_element(out.emplace_back());
        if (!present) return std::unexpected(std::move(present.error()));
        if (!*present) {
          // The extra slot is removed, so the list holds exactly the decoded elements.
          out.pop_back();
          return {};
        }
      }
    }
  }
};

template <class T>
struct Deserialize<std::optional<T>> {
  template <class D>
  static de::Status<D> deserialize(D& d, std::optional<T>& out) {
    // Tag 0 means a value follows and tag 1 means empty; any other tag is an error naming
    // "option".
    std::uint8_t tag = 0;
    if (auto r = d.deserialize_sum_tag(tag); !r) return r;
    switch (tag) {
      case 0:
        // emplace value-initializes the payload so that it can be decoded in place.
        return de::deserialize_into(d, out.emplace());
      case 1:
        out.reset();
        return {};
      default:
        return std::unexpected(D::Error::unknown_variant_tag(tag, "option"));
    }
  }
};

template <>
struct Deserialize<Unit> {
  template <class D>
  static de::Status<D> deserialize(D& d, Unit&) {
    (void)d.deserialize_product();
    return {};
  }
};

template <detail::Pointer P>
struct Deserialize<P> {
  using Element = std::remove_cv_t<typename P::element_type>;
  template <class D>
  static de::Status<D> deserialize(D& d, P& out) {
    // The pointee is decoded in a fresh allocation and moved into out only on success, so a
    // failure leaves out as it was.
    auto value = std::make_unique<Element>();
    if (auto r = de::deserialize_into(d, *value); !r) return r;
    out = std::move(value);
    return {};
  }
};

template <Product T>
struct Deserialize<T> {
  template <class D>
  static de::Status<D> deserialize(D& d, T& out) {
    auto fields = d.deserialize_product();
    // status starts as success and keeps the first failure.
    de::Status<D> status;
    std::size_t index = 0;
    // The && fold stops at the first field whose read returns false, so no later field is touched
    // after an error.
    [&]<template <class...> class L, class... Ds>(L<Ds...>) {
      (void)(read_field<Ds>(fields, out, index++, status) && ...);
    }(product_fields_t<T>{});
    return status;
  }

 private:
  template <class Desc, class Access, class Status>
  static bool read_field(Access& fields, T& out, std::size_t index, Status& status) {
    using E = typename Status::error_type;
    // Each field decodes straight into the member through its member pointer.
    auto present = fields.next_element(out.*Desc::pointer);
    if (!present) {
      status = std::unexpected(std::move(present.error()));
      return false;
    }
    if (!*present) {
      // Running short reports how many fields were read: for example, a 3-field record that yields
      // only 2 reports length 2.
      status = std::unexpected(E::invalid_product_length(index, product_name<T>(), product_field_count<T>));
      return false;
    }
    return true;
  }
};

template <Newtype T>
struct Deserialize<T> {
  using Traits = NewtypeTraits<T>;
  template <class D>
  static de::Status<D> deserialize(D& d, T& out) {
    auto fields = d.deserialize_product();
    // The value is decoded into a local Inner and then wrapped with make, since the wrapper's
    // field is reached only through its traits.
    typename Traits::Inner inner{};
    auto present = fields.next_element(inner);
    if (!present) return std::unexpected(std::move(present.error()));
    // A missing single field reports length 0 out of 1 field.
    if (!*present) return std::unexpected(D::Error::invalid_product_length(0, Traits::name, 1));
    out = Traits::make(std::move(inner));
    return {};
  }
};

template <Sum T>
struct Deserialize<T> {
  using Variant = sum_variant_t<T>;
  static constexpr std::size_t N = std::variant_size_v<Variant>;

  template <class D>
  static de::Status<D> deserialize(D& d, T& out) {
    std::uint8_t tag = 0;
    if (auto r = d.deserialize_sum_tag(tag); !r) return r;
    // Tags at or past the alternative count are refused before the table is indexed; with 3
    // alternatives, tag 3 fails.
    if (tag >= N) return std::unexpected(D::Error::unknown_variant_tag(tag, T::tavr_sum_name));
    // A static table with one function per alternative turns the runtime tag into the compile-time
    // index that emplace needs.
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<de::Status<D> (*)(D&, T&), N>{&variant_payload<I, D>...};
    }
    (std::make_index_sequence<N>{});
    return table[tag](d, out);
  }

 private:
  template <std::size_t I, class D>
  static de::Status<D> variant_payload(D& d, T& out) {
    // T derives from its std::variant, so this base reference gives access to emplace.
    Variant& base = out;
    // emplace replaces any previous alternative with a value-initialized one, and the payload
    // decodes into it.
    return de::deserialize_into(d, base.template emplace<I>());
  }
};

template <Enum T>
struct Deserialize<T> {
  template <class D>
  static de::Status<D> deserialize(D& d, T& out) {
    std::uint8_t tag = 0;
    if (auto r = d.deserialize_sum_tag(tag); !r) return r;
    // The enumerators are 0 to count-1 in order, so once the tag is in range it is also the
    // enumerator's value.
    if (tag >= enum_variant_count<T>)
      return std::unexpected(D::Error::unknown_variant_tag(tag, enum_name<T>()));
    (void)d.deserialize_product();  // the unit payload
    out = static_cast<T>(tag);
    return {};
  }
};

}  // namespace tavr
