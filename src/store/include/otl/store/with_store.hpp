#pragma once
// The one way a task works on the configuration store: the work runs on the blocking pool with
// the store acquired (its document brought up to date with the file first).
//
//   auto find_profile = [id](store::ConfigStore& s) { return store::find_connection_profile(s, id); };
//   auto profile = co_await store::with_config_store(*ctx.config_store, std::move(find_profile));
//
// As with runtime().run_blocking, a capturing lambda is a named local (see the note there); a
// plain function such as store::list_connection_profiles is passed as it is. The work answers Result<T>, a plain T, or nothing; the awaitable answers Result<T> (Result<void>
// for nothing), or the acquire's own failure text.
#include <type_traits>
#include <utility>

#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/store/config_store.hpp"

namespace otl::store {

namespace with_store_detail {
template <class R>
struct AsResult {
  using type = Result<R>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace with_store_detail

template <class F>
auto with_config_store(ConfigStoreSlot& slot, F&& work) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&, ConfigStore&>;
  using Out = typename with_store_detail::AsResult<std::conditional_t<std::is_void_v<R>, Result<void>, R>>::type;
  return runtime().run_blocking([slot = &slot, work = Fn(std::forward<F>(work))]() mutable -> Out {
    auto store = acquire_config_store(*slot);
    if (!store) return store.take_err();
    if constexpr (std::is_void_v<R>) {
      work(**store);
      return ok();
    } else {
      return work(**store);
    }
  });
}

}  // namespace otl::store
