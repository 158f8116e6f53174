/*
 * Maps each C++ value kind onto the calls a format offers. Numbers and strings go to one call
 * each, byte blocks to serialize_bytes, and vectors go element by element through the object
 * serialize_array returns. Optionals, sums and enums become serialize_variant calls with a
 * one-byte tag and a name, while described structs and newtypes open a named product and write
 * their fields in order before end(). Nested values go back through ser::serialize, so encoding
 * recurses through the value's type and returns the format's error at the first failure.
 */
#pragma once

// The encoder side of the serialization framework: how each kind of value describes itself to a format.
// A format `S` offers serialize_<kind> operations returning std::expected<void, S::Error> (see
// btavn_ser.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/bytes.hpp"
#include "support/panic.hpp"
#include "tavr/describe.hpp"
#include "tavr/int256.hpp"

namespace tavr {

// Specialize for a type that is neither a standard kind nor described in describe.hpp.
template <class T, class Enable = void>
struct Serialize;

namespace ser {

template <class S>
using Result = std::expected<void, typename S::Error>;

// Picks the Serialize specialization for the exact type T; the primary template is only declared,
// so a type with no matching specialization fails to compile here.
template <class S, class T>
Result<S> serialize(S& s, const T& value) {
  return Serialize<T>::serialize(s, value);
}

// Offers named fields over a format without field names by dropping the names.
template <class SeqProduct>
class ForwardNamedToSeqProduct {
 public:
  explicit ForwardNamedToSeqProduct(SeqProduct seq) : seq_(std::move(seq)) {}
  template <class T>
  auto serialize_element(const char* /*name*/, const T& value) {
    // The name is ignored, so only the field order tells the fields apart in this form.
    return seq_.serialize_element(value);
  }
  auto end() { return seq_.end(); }

 private:
  SeqProduct seq_;
};

}  // namespace ser

namespace detail {
template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

template <class T>
concept ByteBlock = std::is_same_v<T, std::vector<std::uint8_t>> || std::is_same_v<T, support::Bytes> ||
    std::is_same_v<T, std::span<const std::uint8_t>>;

// A std::vector<std::uint8_t> matches both IsList and ByteBlock; excluding byte blocks here keeps
// both Serialize specializations from matching it, so it takes the single-block path.
template <class T>
concept List = IsList<T>::value && !ByteBlock<T>;

template <class T>
struct IsPointer : std::false_type {};
template <class T>
struct IsPointer<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
concept Pointer = IsPointer<T>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Called on a null pointer; it never returns, so the dereference after it is reached only for
// non-null pointers.
[[noreturn]] void panic_null_pointer();
}  // namespace detail

// Fixed-width numbers.
#define TAVR_SERIALIZE_NUMBER(Type, op)             \
  template <>                                       \
  struct Serialize<Type> {                          \
    template <class S>                              \
    static ser::Result<S> serialize(S& s, Type v) { \
      return s.op(v);                               \
    }                                               \
  };
TAVR_SERIALIZE_NUMBER(bool, serialize_bool)
TAVR_SERIALIZE_NUMBER(std::uint8_t, serialize_u8)
TAVR_SERIALIZE_NUMBER(std::uint16_t, serialize_u16)
TAVR_SERIALIZE_NUMBER(std::uint32_t, serialize_u32)
TAVR_SERIALIZE_NUMBER(std::uint64_t, serialize_u64)
TAVR_SERIALIZE_NUMBER(u128, serialize_u128)
TAVR_SERIALIZE_NUMBER(u256, serialize_u256)
TAVR_SERIALIZE_NUMBER(std::int8_t, serialize_i8)
TAVR_SERIALIZE_NUMBER(std::int16_t, serialize_i16)
TAVR_SERIALIZE_NUMBER(std::int32_t, serialize_i32)
TAVR_SERIALIZE_NUMBER(std::int64_t, serialize_i64)
TAVR_SERIALIZE_NUMBER(i128, serialize_i128)
TAVR_SERIALIZE_NUMBER(i256, serialize_i256)
TAVR_SERIALIZE_NUMBER(float, serialize_f32)
TAVR_SERIALIZE_NUMBER(double, serialize_f64)
#undef TAVR_SERIALIZE_NUMBER

template <>
struct Serialize<std::string> {
  template <class S>
  static ser::Result<S> serialize(S& s, const std::string& v) {
    return s.serialize_str(v);
  }
};

template <>
struct Serialize<std::string_view> {
  template <class S>
  static ser::Result<S> serialize(S& s, std::string_view v) {
    return s.serialize_str(v);
  }
};

// Byte strings, and lists of u8, go out as one block.
template <detail::ByteBlock T>
struct Serialize<T> {
  template <class S>
  static ser::Result<S> serialize(S& s, const T& v) {
    return s.serialize_bytes(std::span<const std::uint8_t>(v.data(), v.size()));
  }
};

template <detail::List T>
struct Serialize<T> {
  template <class S>
  static ser::Result<S> serialize(S& s, const T& v) {
    // The element count goes first, so a format can write a length before the elements; an error
    // from opening the array is moved into the result.
    auto array = s.serialize_array(v.size());
    if (!array) return std::unexpected(std::move(array.error()));
    for (const auto& element : v) {
      // Stops at the first failing element and returns its error without calling end().
      if (auto r = array->serialize_element(element); !r) return r;
    }
    return array->end();
  }
};

template <class T>
struct Serialize<std::optional<T>> {
  template <class S>
  static ser::Result<S> serialize(S& s, const std::optional<T>& v) {
    // A present value is tag 0 with the value as payload, an absent one tag 1 with an empty Unit
    // payload, so optional<optional<int>> nests two variants.
    if (v) return s.serialize_variant(0, "some", *v);
    return s.serialize_variant(1, "none", Unit{});
  }
};

template <>
struct Serialize<Unit> {
  template <class S>
  static ser::Result<S> serialize(S& s, Unit) {
    // A product of zero fields, so nothing is written besides whatever the format writes to open
    // and close it.
    return s.serialize_seq_product(0).end();
  }
};

// Boxed and shared values encode as what they point to; a null pointer has no encoding.
template <detail::Pointer P>
struct Serialize<P> {
  template <class S>
  static ser::Result<S> serialize(S& s, const P& p) {
    if (!p) detail::panic_null_pointer();
    return ser::serialize(s, *p);
  }
};

template <Product T>
struct Serialize<T> {
  template <class S>
  static ser::Result<S> serialize(S& s, const T& v) {
    // A default-built expected<void> holds success, so a struct with no fields goes straight to
    // end().
    auto fields = s.serialize_named_product(product_field_count<T>);
    ser::Result<S> r;
    [&]<template <class...> class L, class... Ds>(L<Ds...>) {
      (void)((r = fields.serialize_element(Ds::name, v.*Ds::pointer)) && ...);
    }(product_fields_t<T>{});
    if (!r) return r;
    return fields.end();
  }
};

template <Newtype T>
struct Serialize<T> {
  template <class S>
  static ser::Result<S> serialize(S& s, const T& v) {
    auto fields = s.serialize_named_product(1);
    // A newtype is written as a one-field named product whose field name comes from NewtypeTraits.
    if (auto r = fields.serialize_element(NewtypeTraits<T>::field_name, NewtypeTraits<T>::get(v)); !r)
      return r;
    return fields.end();
  }
};

template <Sum T>
struct Serialize<T> {
  template <class S>
  static ser::Result<S> serialize(S& s, const T& v) {
    // Binding to the variant base lets index() and std::visit see the alternatives; the index
    // doubles as the tag and selects the name.
    const sum_variant_t<T>& base = v;
    const std::size_t tag = base.index();
    return std::visit(
        [&](const auto& payload) {
          return s.serialize_variant(static_cast<std::uint8_t>(tag), T::tavr_variant_names[tag], payload);
        },
        base);
  }
  static_assert(std::variant_size_v<sum_variant_t<T>> <= 256, "a sum tag is one byte");
};

template <Enum T>
struct Serialize<T> {
  template <class S>
  static ser::Result<S> serialize(S& s, T v) {
    const auto tag = static_cast<std::size_t>(v);
    // The enumerator's value serves both as the tag and as the index into its name list, which is
    // why the check below demands values 0, 1, 2, ... in order.
    return s.serialize_variant(static_cast<std::uint8_t>(tag), variant_names<T>()[tag].data(), Unit{});
  }
  static_assert(enum_variant_count<T> <= 256, "a sum tag is one byte");
  static_assert(
      [] {
        std::size_t i = 0;
        bool in_order = true;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>(
            [&](auto d) { in_order = in_order && static_cast<std::size_t>(d.value) == i++; });
        return in_order;
      }(),
      "enumerators must be numbered 0, 1, 2, ... in declaration order");
};

}  // namespace tavr
