// Zero tests shared by default filling, omission when empty and the required checks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/time.h"

namespace corvane::tessary {

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsPointer : std::false_type {};
template <class T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<T*> : std::true_type {};

template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_convertible_v<const T&, const std::string&>) {
    return static_cast<const std::string&>(v).empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return v.IsZero();
  } else {
    return false;  // records and other composite values are never zero by themselves
  }
}
}  // namespace detail

// An absent reference or optional is zero; a present one is followed once. A list or map is
// zero when empty; any other value when it equals its type's zero (the zero time included).
template <class T>
bool IsZero(const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value() || detail::IsZeroValue(*v);
  } else if constexpr (detail::IsPointer<T>::value) {
    return v == nullptr || detail::IsZeroValue(*v);
  } else {
    return detail::IsZeroValue(v);
  }
}

}  // namespace corvane::tessary
