// The library's pool: every task runs once, whoever runs it; a task's failure reaches the caller
// only once every task has ended; calls from many threads at once each get their own tasks; a
// forked child still runs its calls.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A forked child has none of its parent's workers: its calls run every task themselves, and none
// waits for a worker that does not exist (the alarm ends a child that would).
TEST(Parallel, AForkedChildRunsItsTasksItself) {
  std::atomic<int> before{0};
  parallel_for(4, [&](int64_t) { before.fetch_add(1); });  // the pool exists before the fork
  ASSERT_EQ(before.load(), 4);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(10);
    std::atomic<int> runs{0};
    for (int round = 0; round < 100; ++round) parallel_for(3, [&](int64_t) { runs.fetch_add(1); });
    _exit(runs.load() == 300 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace kestrel
