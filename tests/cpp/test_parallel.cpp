// The library's pool: every task runs once, whoever runs it; a task's failure reaches the caller
// only once every task has ended; calls from many threads at once each get their own tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace kestrel {
namespace {

TEST(Parallel, EveryTaskOnceFromManyCallers) {
  EXPECT_GE(pool_threads(), 1);
  // Several callers at once, as the host evaluates several expressions: each call's tasks are its
  // own, however the workers share themselves between the calls.
  constexpr int kCallers = 4;
  std::vector<std::thread> callers;
  std::vector<int> failures(kCallers, 0);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &failures] {
      for (const int64_t n : {0, 1, 2, 3, 64}) {
        for (int round = 0; round < 50; ++round) {
          std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
          parallel_for(n, [&](int64_t task) { runs[static_cast<std::size_t>(task)].fetch_add(1 + c); });
          for (const std::atomic<int>& r : runs) failures[c] += r.load() != 1 + c;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures, std::vector<int>(kCallers, 0));
}

TEST(Parallel, AFailureReachesTheCallerAfterEveryTask) {
  std::atomic<int> ended{0};
  const auto run = [&] {
    parallel_for(8, [&](int64_t task) {
      ended.fetch_add(1);
      if (task % 3 == 1) throw std::runtime_error("task failed");
    });
  };
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(ended.load(), 8);
  // The pool still works after a failure.
  std::atomic<int64_t> sum{0};
  parallel_for(10, [&](int64_t task) { sum.fetch_add(task); });
  EXPECT_EQ(sum.load(), 45);
}

}  // namespace
}  // namespace kestrel
