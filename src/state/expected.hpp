/*
 * Carries either a result or an error as one return value. The general form keeps the two in a
 * variant, where index 0 means success and index 1 failure. The void form has no result to keep,
 * so it stores an error beside a flag. Unexpected marks a value as an error, which lets a function
 * return either kind directly.
 */
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvel {

// A value or an error. C++20 has no std::expected; this keeps the same shape
// (has_value, value, error, operator*) so call sites read the same.
template <class E>
struct Unexpected {
  E error;
};

// decay_t strips references and const, so an lvalue is copied into the result instead of being
// referred to.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : storage_(std::in_place_index<0>) {}
  Expected(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // Choosing the alternative by index keeps this clear even when T and E are the same type.
  template <class G>
  Expected(Unexpected<G> e) : storage_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool has_value() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // std::get throws bad_variant_access when an error is held; operator* and operator-> go through
  // here and behave alike.
  T& value() & { return std::get<0>(storage_); }
  const T& value() const& { return std::get<0>(storage_); }
  T&& value() && { return std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(storage_); }
  const E& error() const& { return std::get<1>(storage_); }
  E&& error() && { return std::get<1>(std::move(storage_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  // A default-built status is a success, which is why "return {};" reports one.
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : error_(std::move(e.error)), failed_(true) {}  // NOLINT

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  // Needs a default-constructible E, and holds that default value on success.
  E error_{};
  bool failed_ = false;
};

}  // namespace norvel
