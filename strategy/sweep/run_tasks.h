// The one place the sweep starts threads: tasks 0..n-1 spread over the threads Polars is allowed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel {

// POLARS_MAX_THREADS when set to a positive number, else the hardware's threads (at least 1).
inline int task_threads() {
  if (const char* text = std::getenv("POLARS_MAX_THREADS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return static_cast<int>(std::min<long>(value, 1024));
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Runs fn(task) for every task in [0, n), each exactly once, the calling thread taking its share;
// returns when all are done. The first exception a task throws is rethrown here (the tasks not
// yet started are then skipped).
template <class Fn>
void run_tasks(int64_t n, Fn&& fn) {
  const int64_t threads = std::min<int64_t>(n, task_threads());
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_lock;
  const auto work = [&] {
    for (int64_t task = next++; task < n && !failed.load(std::memory_order_relaxed); task = next++) {
      try {
        fn(task);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(error_lock);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int64_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& h : helpers) h.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace kestrel
