/*
 * Unwraps a result inside a coroutine, or ends that coroutine by co_returning the error taken from
 * it.
 */
#pragma once
// OTL_CO_TRY and OTL_CO_ASSIGN for coroutines returning awaitable<Result<...>>, until core
// carries them.
#include "otl/core/result.hpp"

#ifndef OTL_CO_TRY
#define OTL_CO_TRY(expr)                                         \
  do {                                                           \
    auto otl_co_try_r_ = (expr);                                 \
    if (!otl_co_try_r_.ok()) co_return otl_co_try_r_.take_err(); \
  } while (0)
#endif

#ifndef OTL_CO_ASSIGN
#define OTL_CO_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                        \
  if (!tmp.ok()) co_return tmp.take_err();  \
  lhs = std::move(tmp).value()
// The line number goes into the temporary's name, so one scope can hold several uses on separate
// lines.
#define OTL_CO_ASSIGN(lhs, expr) OTL_CO_ASSIGN_IMPL_(OTL_CAT(otl_co_assign_r_, __LINE__), lhs, expr)
#endif
