#pragma once

// How a type tells the serialization framework its shape: records (products), sums, plain enumerations and
// single-value wrappers. Encoding and decoding (ser.hpp, de.hpp) are generated from these descriptions.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

namespace tavr {

// The empty product.
struct Unit {
  friend constexpr bool operator==(Unit, Unit) noexcept { return true; }
};

// Declares a record after its definition, in its namespace: TAVR_PRODUCT(Message, sender, sent, text).
// Fields encode in the order listed, which must be the declaration order.
#define TAVR_PRODUCT(Type, ...)                                                    \
  BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__))                                   \
  [[maybe_unused]] constexpr const char* tavr_product_name(const Type*) noexcept { \
    return #Type;                                                                  \
  }

// Inside a struct deriving from std::variant<...>: TAVR_SUM(UpdateStatus, "Committed", "Failed", ...).
// The tag of a variant is its index; names are listed in the same order.
#define TAVR_SUM(Type, ...)                                                                   \
  using variant::variant;                                                                     \
  static constexpr const char* tavr_sum_name = #Type;                                         \
  static constexpr std::array<const char*, std::variant_size_v<variant>> tavr_variant_names { \
    __VA_ARGS__                                                                               \
  }

// After an enum whose enumerators are 0, 1, 2, ... in order; it encodes as a sum of unit variants.
#define TAVR_ENUM(Type, ...)                                                    \
  BOOST_DESCRIBE_ENUM(Type, __VA_ARGS__)                                        \
  [[maybe_unused]] constexpr const char* tavr_enum_name(const Type*) noexcept { \
    return #Type;                                                               \
  }

// A record with exactly one field, whose wire form is that field alone (identifiers, time values).
// Specialize with: name, field_name, `using Inner`, `static Inner get(const T&)`, `static T make(Inner)`.
template <class T>
struct NewtypeTraits;

template <class T>
concept Newtype = requires {
  { NewtypeTraits<T>::name } -> std::convertible_to<const char*>;
  { NewtypeTraits<T>::field_name } -> std::convertible_to<const char*>;
  typename NewtypeTraits<T>::Inner;
};

template <class T>
concept Product = boost::describe::has_describe_members<T>::value && requires(const T* p) {
  { tavr_product_name(p) } -> std::convertible_to<const char*>;
};

namespace detail {
template <class... Ts>
std::variant<Ts...> as_variant(const std::variant<Ts...>&);
}

template <class T>
concept Sum = requires(const T& v) {
  detail::as_variant(v);
  { T::tavr_sum_name } -> std::convertible_to<const char*>;
  T::tavr_variant_names;
};

template <class T>
concept Enum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value &&
    requires(const T* p) {
  { tavr_enum_name(p) } -> std::convertible_to<const char*>;
};

template <Sum T>
using sum_variant_t = decltype(detail::as_variant(std::declval<const T&>()));

template <Product T>
using product_fields_t = boost::describe::describe_members<T, boost::describe::mod_public>;

template <Product T>
constexpr const char* product_name() noexcept {
  return tavr_product_name(static_cast<const T*>(nullptr));
}

template <Product T>
inline constexpr std::size_t product_field_count = boost::mp11::mp_size<product_fields_t<T>>::value;

template <Enum T>
constexpr const char* enum_name() noexcept {
  return tavr_enum_name(static_cast<const T*>(nullptr));
}

template <Enum T>
inline constexpr std::size_t enum_variant_count =
    boost::mp11::mp_size<boost::describe::describe_enumerators<T>>::value;

// Field names in declaration order, for formats and tools that show them.
template <class T>
constexpr auto field_names() {
  if constexpr (Newtype<T>) {
    return std::array<std::string_view, 1>{NewtypeTraits<T>::field_name};
  } else {
    return []<template <class...> class L, class... Ds>(L<Ds...>) {
      return std::array<std::string_view, sizeof...(Ds)>{Ds::name...};
    }(product_fields_t<T>{});
  }
}

// Variant names in tag order.
template <class T>
constexpr auto variant_names() {
  if constexpr (Enum<T>) {
    return []<template <class...> class L, class... Ds>(L<Ds...>) {
      return std::array<std::string_view, sizeof...(Ds)>{Ds::name...};
    }(boost::describe::describe_enumerators<T>{});
  } else {
    std::array<std::string_view, T::tavr_variant_names.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = T::tavr_variant_names[i];
    return out;
  }
}

}  // namespace tavr
