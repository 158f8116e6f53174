#pragma once

// The decoder side of the serialization framework: how each kind of value rebuilds itself from a format.
// A format `D` offers deserialize_<kind> operations returning std::expected<X, D::Error> (see btavn_de.hpp);
// its error type offers custom(text), invalid_product_length(i, name, count) and unknown_variant_tag(tag, name).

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

template <class T, class Enable = void>
struct Deserialize;

namespace de {

template <class D, class T>
using Result = std::expected<T, typename D::Error>;

template <class T, class D>
Result<D, T> deserialize(D& d) {
  return Deserialize<T>::deserialize(d);
}

// A decoder error that is only a text.
struct TextError {
  std::string message;
  static TextError custom(std::string message) { return {std::move(message)}; }
  static TextError invalid_product_length(std::size_t length, const char* product_name, std::size_t field_count);
  static TextError unknown_variant_tag(std::uint8_t tag, const char* sum_name);
  friend bool operator==(const TextError&, const TextError&) = default;
};

}  // namespace de

// The fewest bytes a value of T takes in the compact binary form; bounds what an untrusted element count
// may reserve.
template <class T>
constexpr std::size_t min_encoded_size() {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, u128> || std::is_same_v<T, i128>) {
    return 16;
  } else if constexpr (std::is_same_v<T, u256> || std::is_same_v<T, i256>) {
    return 32;
  } else if constexpr (std::is_same_v<T, std::string> || detail::ByteBlock<T> || detail::List<T>) {
    return 4;
  } else if constexpr (detail::IsOptional<T>::value || Sum<T> || Enum<T>) {
    return 1;
  } else if constexpr (detail::Pointer<T>) {
    return min_encoded_size<std::remove_cv_t<typename T::element_type>>();
  } else if constexpr (Newtype<T>) {
    return min_encoded_size<typename NewtypeTraits<T>::Inner>();
  } else if constexpr (Product<T>) {
    return []<template <class...> class L, class... Ds>(L<Ds...>) {
      return (std::size_t{0} + ... +
              min_encoded_size<std::remove_cvref_t<decltype(std::declval<T&>().*Ds::pointer)>>());
    }(product_fields_t<T>{});
  } else {
    return 0;
  }
}

#define TAVR_DESERIALIZE_NUMBER(Type, op)        \
  template <>                                    \
  struct Deserialize<Type> {                     \
    template <class D>                           \
    static de::Result<D, Type> deserialize(D& d) { \
      return d.op();                             \
    }                                            \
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

// Strings are checked by the format and copied out of the input.
template <>
struct Deserialize<std::string> {
  template <class D>
  static de::Result<D, std::string> deserialize(D& d) {
    auto text = d.deserialize_str();
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string(*text);
  }
};

template <detail::ByteBlock T>
struct Deserialize<T> {
  template <class D>
  static de::Result<D, T> deserialize(D& d) {
    auto bytes = d.deserialize_bytes();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if constexpr (std::is_same_v<T, support::Bytes>) {
      return support::Bytes::copy_from(*bytes);
    } else {
      return T(bytes->begin(), bytes->end());
    }
  }
};

template <detail::List T>
struct Deserialize<T> {
  using Element = typename T::value_type;
  template <class D>
  static de::Result<D, T> deserialize(D& d) {
    auto array = d.deserialize_array();
    if (!array) return std::unexpected(std::move(array.error()));
    T out;
    // Never trust the announced count further than the remaining input could hold.
    constexpr std::size_t min_size = std::max<std::size_t>(1, min_encoded_size<Element>());
    out.reserve(std::min(array->size_hint(), array->input_left() / min_size));
    for (;;) {
      auto element = array->template next_element<Element>();
      if (!element) return std::unexpected(std::move(element.error()));
      if (!*element) break;
      out.push_back(std::move(**element));
    }
    return out;
  }
};

template <class T>
struct Deserialize<std::optional<T>> {
  template <class D>
  static de::Result<D, std::optional<T>> deserialize(D& d) {
    auto tag = d.deserialize_sum_tag();
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
      case 0: {
        auto value = de::deserialize<T>(d);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional<T>(std::move(*value));
      }
      case 1:
        return std::optional<T>();
      default:
        return std::unexpected(D::Error::unknown_variant_tag(*tag, "option"));
    }
  }
};

template <>
struct Deserialize<Unit> {
  template <class D>
  static de::Result<D, Unit> deserialize(D& d) {
    (void)d.deserialize_product();
    return Unit{};
  }
};

template <detail::Pointer P>
struct Deserialize<P> {
  using Element = std::remove_cv_t<typename P::element_type>;
  template <class D>
  static de::Result<D, P> deserialize(D& d) {
    auto value = de::deserialize<Element>(d);
    if (!value) return std::unexpected(std::move(value.error()));
    if constexpr (std::is_same_v<P, std::unique_ptr<Element>>) {
      return std::make_unique<Element>(std::move(*value));
    } else {
      return std::make_shared<Element>(std::move(*value));
    }
  }
};

template <Product T>
struct Deserialize<T> {
  template <class D>
  static de::Result<D, T> deserialize(D& d) {
    auto fields = d.deserialize_product();
    T out{};
    std::optional<typename D::Error> error;
    std::size_t index = 0;
    [&]<template <class...> class L, class... Ds>(L<Ds...>) {
      (void)(read_field<Ds>(fields, out, index++, error) && ...);
    }(product_fields_t<T>{});
    if (error) return std::unexpected(std::move(*error));
    return out;
  }

 private:
  template <class Desc, class Access, class E>
  static bool read_field(Access& fields, T& out, std::size_t index, std::optional<E>& error) {
    using Field = std::remove_cvref_t<decltype(out.*Desc::pointer)>;
    auto value = fields.template next_element<Field>();
    if (!value) {
      error.emplace(std::move(value.error()));
      return false;
    }
    if (!*value) {
      error.emplace(E::invalid_product_length(index, product_name<T>(), product_field_count<T>));
      return false;
    }
    out.*Desc::pointer = std::move(**value);
    return true;
  }
};

template <Newtype T>
struct Deserialize<T> {
  using Traits = NewtypeTraits<T>;
  template <class D>
  static de::Result<D, T> deserialize(D& d) {
    auto fields = d.deserialize_product();
    auto value = fields.template next_element<typename Traits::Inner>();
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(D::Error::invalid_product_length(0, Traits::name, 1));
    return Traits::make(std::move(**value));
  }
};

template <Sum T>
struct Deserialize<T> {
  using Variant = sum_variant_t<T>;
  static constexpr std::size_t N = std::variant_size_v<Variant>;

  template <class D>
  static de::Result<D, T> deserialize(D& d) {
    auto tag = d.deserialize_sum_tag();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag >= N) return std::unexpected(D::Error::unknown_variant_tag(*tag, T::tavr_sum_name));
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<de::Result<D, T> (*)(D&), N>{&variant_payload<I, D>...};
    }(std::make_index_sequence<N>{});
    return table[*tag](d);
  }

 private:
  template <std::size_t I, class D>
  static de::Result<D, T> variant_payload(D& d) {
    auto payload = de::deserialize<std::variant_alternative_t<I, Variant>>(d);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return T(std::in_place_index<I>, std::move(*payload));
  }
};

template <Enum T>
struct Deserialize<T> {
  template <class D>
  static de::Result<D, T> deserialize(D& d) {
    auto tag = d.deserialize_sum_tag();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag >= enum_variant_count<T>) return std::unexpected(D::Error::unknown_variant_tag(*tag, enum_name<T>()));
    (void)d.deserialize_product();  // the unit payload
    return static_cast<T>(*tag);
  }
};

}  // namespace tavr
