#pragma once

#include <typeinfo>

#include "support/panic.hpp"

namespace sdk {

// A reference to a value of a type known only at run time; reading it back as another type is caught.
// Lets one registry hold the row callbacks of tables with different row types.
class ErasedRef {
 public:
  template <class T>
  static ErasedRef of(const T& value) noexcept {
    return ErasedRef(&value, typeid(T));
  }

  template <class T>
  const T* get_if() const noexcept {
    return *type_ == typeid(T) ? static_cast<const T*>(value_) : nullptr;
  }

  // The value as T; another type is a broken invariant of the caller.
  template <class T>
  const T& get(const char* what) const {
    const T* typed = get_if<T>();
    if (!typed) support::panic(what);
    return *typed;
  }

  const std::type_info& type() const noexcept { return *type_; }

 private:
  ErasedRef(const void* value, const std::type_info& type) noexcept : value_(value), type_(&type) {}

  const void* value_;
  const std::type_info* type_;
};

}  // namespace sdk
