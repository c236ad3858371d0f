#include "core/parallel.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel {

namespace {

int threads_from_environment() {
  if (const char* text = std::getenv("POLARS_MAX_THREADS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return static_cast<int>(std::min<long>(value, 1024));
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// One call of parallel_for. It lives on the caller's stack: the caller takes it out of the queue
// and waits until no worker is inside it before returning.
struct Job {
  Job(detail::TaskFn f, void* c, int64_t n) : fn(f), context(c), n_tasks(n) {}
  detail::TaskFn fn;
  void* context;
  int64_t n_tasks;
  std::atomic<int64_t> next{0};  // the next task to claim
  int workers_inside = 0;        // guarded by the pool's mutex
  std::exception_ptr error;      // the first failure, guarded by the pool's mutex
};

class Pool {
 public:
  explicit Pool(int threads) : owner_(getpid()) {
    for (int i = 1; i < threads; ++i) std::thread([this] { work(); }).detach();
  }

  void run(Job& job) {
    // A forked child has none of the parent's workers (and the parent's lock may have been held
    // at the fork): it runs every task itself, touching nothing of the pool.
    if (getpid() != owner_) {
      run_claimed(job);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    wake_.notify_all();
    run_claimed(job);
    std::unique_lock lock(mutex_);
    std::erase(jobs_, &job);  // a worker that found it exhausted may have taken it out already
    done_.wait(lock, [&] { return job.workers_inside == 0; });
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  // Runs tasks of `job` until none is left to claim.
  void run_claimed(Job& job) {
    for (int64_t task; (task = job.next.fetch_add(1, std::memory_order_relaxed)) < job.n_tasks;) {
      try {
        job.fn(job.context, task);
      } catch (...) {
        const std::lock_guard lock(mutex_);
        if (!job.error) job.error = std::current_exception();
      }
    }
  }

  [[noreturn]] void work() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "kestrel-pool");  // how a profiler or top names it
#endif
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job& job = *jobs_.front();
      ++job.workers_inside;
      lock.unlock();
      run_claimed(job);
      lock.lock();
      std::erase(jobs_, &job);  // every task is claimed: no other worker should enter it
      if (--job.workers_inside == 0) done_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<Job*> jobs_;
};

// Created on first use, when its size is first needed, and never destroyed: its workers sleep on
// its lock until the process ends, so no exit handler waits for them, and none runs a destructor
// under a worker's feet. The library is linked never to be unloaded (-z nodelete), so the code
// they sleep in stays mapped.
Pool& pool() {
  static Pool* const instance = new Pool(pool_threads());
  return *instance;
}

}  // namespace

int pool_threads() {
  static const int threads = threads_from_environment();
  return threads;
}

namespace detail {

void run_tasks(int64_t n_tasks, TaskFn fn, void* context) {
  if (n_tasks <= 0) return;
  if (n_tasks == 1) {
    fn(context, 0);
    return;
  }
  if (pool_threads() == 1) {  // every task still runs when one fails, as on several threads
    std::exception_ptr error;
    for (int64_t task = 0; task < n_tasks; ++task) {
      try {
        fn(context, task);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
    return;
  }
  Job job(fn, context, n_tasks);
  pool().run(job);
}

}  // namespace detail

}  // namespace kestrel
