/*
 * Carries a value or a failure text through return values and hands failures up the call chain. A
 * failure starts as err(text), whose Err converts implicitly to a Result of whatever type the
 * function returns. The macros evaluate an expression once, test ok(), and on failure move the
 * text into the enclosing function's own Result, so value types may differ between caller and
 * callee. Test ok() before value() or error(), since asking for the wrong side trips an assert.
 */
#pragma once
// Errors are values: a function that can fail returns Result<T>, holding either its value or
// a failure text (usually a coded error text, "code: message").
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace otl {

struct Err {
  std::string text;
};

inline Err err(std::string text) { return Err{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.text)) {}
  // Lets a function return whatever T can be built from, such as a string literal for
  // Result<std::string>. Err and Result are excluded so that a T constructible from them cannot
  // turn a failure into a value.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Err> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // By value, so "for (x : *f())" does not dangle.
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const& { assert(!ok()); return std::get<1>(v_); }
  std::string&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }
  // Moves the text out but leaves the failure alternative active, so ok() stays false afterwards.
  Err take_err() { return Err{std::move(std::get<1>(v_))}; }

 private:
  // Chosen by index, not type, because with T = std::string both alternatives are the same type.
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e.text)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const& { assert(!ok_); return error_; }
  std::string&& error() && { assert(!ok_); return std::move(error_); }
  Err take_err() { return Err{std::move(error_)}; }

 private:
  std::string error_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace otl

// Propagate a failure from an expression returning Result<...>.
#define OTL_TRY(expr)                                  \
  do {                                                 \
    auto otl_try_r_ = (expr);                          \
    if (!otl_try_r_.ok()) return otl_try_r_.take_err(); \
  } while (0)

#define OTL_CAT_(a, b) a##b
#define OTL_CAT(a, b) OTL_CAT_(a, b)
// Not wrapped in do/while, so a variable declared in lhs outlives the macro; being several
// statements, it needs braces under an if.
#define OTL_ASSIGN_IMPL_(tmp, lhs, expr)   \
  auto tmp = (expr);                       \
  if (!tmp.ok()) return tmp.take_err();    \
  lhs = std::move(tmp).value()
// Declare-or-assign from a Result, returning its failure.
#define OTL_ASSIGN(lhs, expr) OTL_ASSIGN_IMPL_(OTL_CAT(otl_assign_r_, __LINE__), lhs, expr)

// The same two for coroutines returning awaitable<Result<...>>.
#define OTL_CO_TRY(expr)                                         \
  do {                                                           \
    auto otl_co_try_r_ = (expr);                                 \
    if (!otl_co_try_r_.ok()) co_return otl_co_try_r_.take_err(); \
  } while (0)

#define OTL_CO_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                        \
  if (!tmp.ok()) co_return tmp.take_err();  \
  lhs = std::move(tmp).value()
#define OTL_CO_ASSIGN(lhs, expr) OTL_CO_ASSIGN_IMPL_(OTL_CAT(otl_co_assign_r_, __LINE__), lhs, expr)
