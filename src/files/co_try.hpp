#pragma once
// Early return of a failure from coroutines answering awaitable<Result<...>>.
#include "otl/core/result.hpp"

#define FILES_CO_TRY(expr)                                   \
  do {                                                       \
    auto files_co_try_r_ = (expr);                           \
    if (!files_co_try_r_.ok()) co_return files_co_try_r_.take_err(); \
  } while (0)
