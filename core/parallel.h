// The library's own threads: one small pool shared by every evaluation, for the few loops large
// enough to repay a hand-off to another core.
//
//   kestrel::parallel_for(2, [&](int64_t task) { ... });  // tasks 0 and 1, perhaps at once
//   kestrel::pool_threads();                               // how many threads may run them
//
// The pool holds pool_threads() - 1 workers; the calling thread runs tasks too, so a call never
// waits for a worker to be free (with every worker busy, or a single thread allowed, the caller
// runs every task itself, in order). The host calls from many threads at once: each call is its
// own job, and the workers take tasks from any of them. A hand-off costs some tens of
// microseconds (a wake-up of a sleeping worker); split only work well above that, per task.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace kestrel {

// Threads an evaluation may use at once, the caller's included: POLARS_MAX_THREADS when it is set
// to a positive integer (the host's own limit), else the machine's cores. Read once, when first
// asked.
int pool_threads();

namespace detail {
using TaskFn = void (*)(void* context, int64_t task);
void run_tasks(int64_t n_tasks, TaskFn fn, void* context);
}  // namespace detail

// Calls fn(0), ..., fn(n_tasks - 1), each once and in any order or at once, and returns when all
// have returned. The first exception a task throws is rethrown here once every task has ended.
template <class Fn>
void parallel_for(int64_t n_tasks, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  detail::run_tasks(
      n_tasks, [](void* context, int64_t task) { (*static_cast<F*>(context))(task); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace kestrel
