// The rolling maximum and minimum on a steadily falling column, where keeping only the current
// extreme costs a rescan of the whole window at every row (the maximum leaves the window at every
// row): the plain rescan against the monotonic queues, alone and inside auto_tangqian.
//
// Built with the tests (KESTREL_BUILD_TESTS=ON): <build>/cmake/kestrel_bench_extremes [rows] [window]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "kernels/rolling_extremes.h"
#include "strategy/strategies/auto_tangqian.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/rescan_extremes.h"

namespace {

// Best CPU seconds of `repeat` runs of fn.
template <class Fn>
double best_cpu(int repeat, Fn&& fn) {
  double best = 1e300;
  for (int k = 0; k < repeat; ++k) {
    const std::clock_t c0 = std::clock();
    fn();
    best = std::min(best, static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
  }
  return best;
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrel;
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  const uint64_t window = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 250;
  const std::optional<uint64_t> mp = window / 2;
  // A steady fall with a little noise that never lifts a price above the one before it.
  test::Values<double> values(static_cast<std::size_t>(rows));
  reference::Rows<double> rescan_rows(values.size());
  double x = 1e6;
  for (int64_t i = 0; i < rows; ++i) {
    x -= 0.01 + 0.001 * static_cast<double>(i % 7);
    values[i] = x;
    rescan_rows[i] = x;
  }
  const Column column = test::f64(values);
  const NumericView<double> view(column);

  std::vector<double> qmax, qmin, rmax, rmin;
  const double t_queue = best_cpu(3, [&] {
    qmax = rolling_max(view, window, mp);
    qmin = rolling_min(view, window, mp);
  });
  const double t_rescan = best_cpu(1, [&] {
    rmax = reference::rescan_extreme<true>(rescan_rows, window, mp);
    rmin = reference::rescan_extreme<false>(rescan_rows, window, mp);
  });
  if (!same(qmax, rmax) || !same(qmin, rmin)) {
    std::printf("the queue and the rescan disagree\n");
    return 1;
  }
  AutoTangqianParams p;
  p.window = window;
  p.open_width = 0.5;
  p.stop_width = 1.0;
  p.long_signal = 1.0;
  p.short_signal = -1.0;
  const double t_strategy = best_cpu(3, [&] { auto_tangqian(view, nullptr, p); });

  std::printf("falling column, %lld rows, window %llu (best CPU seconds)\n", static_cast<long long>(rows),
              static_cast<unsigned long long>(window));
  std::printf("  rolling max + min, rescan             %8.3f\n", t_rescan);
  std::printf("  rolling max + min, monotonic queues   %8.3f   (rescan / queues: %.1fx)\n", t_queue,
              t_rescan / t_queue);
  std::printf("  auto_tangqian (queues, whole pass)    %8.3f   (rescan extremes alone / whole pass: %.1fx)\n",
              t_strategy, t_rescan / t_strategy);
  return 0;
}
