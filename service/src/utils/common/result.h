// Failures as values: a Result holds either the value or an Error (code and text).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace korvelServe {

// The default Error, with code 0 and an empty message, is what a successful Result<void> holds in
// error_.
struct Error {
  std::int32_t code = 0;
  std::string message;
};

template <class E>
struct Failure {
  E error;
};

// This deduction guide lets Failure{e} deduce its error type, so a Failure of any type converts to
// a Result whose E can be built from it.
template <class E>
Failure(E) -> Failure<E>;

inline Failure<Error> fail(std::int32_t code, std::string message) { return {Error{code, std::move(message)}}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Index 0 of state_ holds the value and index 1 the error, and ok() tests exactly that index.
  template <class F>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value and error accessors go through std::get, so calling one on the other alternative
  // throws std::bad_variant_access.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  // Moves the value out of an expiring Result, so std::move(r).value() does not copy.
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Failure<F> failure) : error_(std::move(failure.error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return error_; }

 private:
  // This stays default-built while ok_ is true, so error() on success returns that default instead
  // of failing.
  E error_{};
  bool ok_ = true;
};

}  // namespace korvelServe
